/*
 * Drives check_for_updates through scripted UpdateSteps whose open, check, install and restart
 * steps succeed or fail as a Script's fields say, and which count installs and restarts on that
 * Script. Each case starts its own app, runs the check, then compares the library's log records
 * with the expected list and the counters with the expected counts. A second test runs the check
 * with the real steps on an app built without the updater plug-in and expects only the failure to
 * get the updater.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib.hpp"
#include "shell/format.hpp"
#include "test_app.hpp"

namespace kestrelon_desktop_lib {
namespace {

struct Record {
  shell::LogLevel level;
  std::string text;
  friend bool operator==(const Record&, const Record&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Record& r) {
    return out << shell::to_string(r.level) << " " << r.text;
  }
};

// Keeps only records whose target is the library's own, in logged order, so messages from the
// shell do not upset the comparison.
std::vector<Record> records(const shell::ShellHandle& app) {
  std::vector<Record> out;
  for (const auto& record : shell::headless::of(app).log_records())
    if (record.target == "kestrelon_desktop_lib") out.push_back({record.level, record.text});
  return out;
}

// What the scripted updater does at each step, and what the check did with it.
struct Script {
  bool opens = true;
  enum class Feed { Fails, Nothing, Announces } feed = Feed::Announces;
  bool installs = true;
  int installed = 0;
  int restarted = 0;
  bool progress_callbacks_given = false;

  // Every lambda captures this, so the Script must outlive the returned steps; the counters and
  // the flag land in that same Script.
  UpdateSteps steps() {
    UpdateSteps steps;
    steps.open = [this](const shell::ShellHandle&) -> shell::Result<shell::Updater> {
      if (!opens) return shell::fail("the updater plug-in is not registered");
      return shell::Updater(nullptr);
    };
    steps.check = [this](const shell::Updater&) -> shell::Result<std::optional<shell::Update>> {
      if (feed == Feed::Fails) return shell::fail("cannot reach the update feed: Could not resolve host");
      if (feed == Feed::Nothing) return std::optional<shell::Update>();
      return std::optional<shell::Update>(shell::Update::named("2.0.33"));
    };
    steps.install = [this](const shell::Updater&, const shell::Update& update, const shell::DownloadChunk& chunk,
                           const shell::DownloadFinished& finished) -> shell::Result<void> {
      EXPECT_EQ(update.version(), "2.0.33");
      // Records whether both progress callbacks were passed; the test checks it only for cases
      // that reach install.
      progress_callbacks_given = chunk && finished;
      if (chunk) chunk(10, 100);  // callbacks that do nothing may be called
      if (finished) finished();
      // Counted before the failure below, so "the installation fails" expects one install and no
      // restart.
      ++installed;
      if (!installs) return shell::fail("the update's signature is not valid: the signature was made with another key");
      return {};
    };
    steps.restart = [this](const shell::ShellHandle&) -> shell::Result<void> {
      ++restarted;
      return {};
    };
    return steps;
  }
};

TEST(CheckForUpdates, EachOutcomeLeavesItsRecordsAndOnlyASuccessfulInstallRestarts) {
  using Level = shell::LogLevel;
  struct Case {
    const char* what;
    Script script;
    std::vector<Record> records;
    int installs;
    int restarts;
  };
  std::vector<Case> cases = {
      {"no updater", Script{.opens = false},
       {{Level::Error, "Failed to get updater: the updater plug-in is not registered"}}, 0, 0},
      {"the feed fails", Script{.feed = Script::Feed::Fails},
       {{Level::Error, "Failed to check for updates: cannot reach the update feed: Could not resolve host"}}, 0, 0},
      {"nothing newer", Script{.feed = Script::Feed::Nothing}, {{Level::Info, "No updates available"}}, 0, 0},
      {"the installation fails", Script{.installs = false},
       {{Level::Info, "Update available: 2.0.33"},
        {Level::Error,
         "Failed to install update: the update's signature is not valid: the signature was made with another key"}},
       1, 0},
      {"installed", Script{}, {{Level::Info, "Update available: 2.0.33"}}, 1, 1},
  };
  // By reference, so the counters written through the steps are the ones read back from this case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new app for each case, so records from earlier cases do not pile up in the comparison.
    auto app = testing::start_app(shell::ShellBuilder());
    check_for_updates(app.handle(), c.script.steps());
    EXPECT_EQ(records(app.handle()), c.records);
    EXPECT_EQ(c.script.installed, c.installs);
    EXPECT_EQ(c.script.restarted, c.restarts);
    if (c.installs > 0) {
      EXPECT_TRUE(c.script.progress_callbacks_given);
    }
  }
}

TEST(CheckForUpdates, WithoutTheUpdatePluginTheRealStepsFailAtTheFirst) {
  auto app = testing::start_app(shell::ShellBuilder());
  check_for_updates(app.handle());
  EXPECT_EQ(records(app.handle()),
            (std::vector<Record>{{shell::LogLevel::Error, "Failed to get updater: the updater plug-in is not registered"}}));
}

}  // namespace
}  // namespace kestrelon_desktop_lib
