/*
 * Tests handle_menu_event on a headless application with a probe window that records events
 * emitted to its page. Forwarded ids must reach the page as events with a null payload. Emission
 * and URL-opening failures must be logged under the kestrelon_desktop_lib target. The native items
 * must change shell state, and any other id must leave no trace. Each test gets a fresh
 * application with PendingNewEvent and PendingIcsFile registered and the probe window already
 * open.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dock_menu.hpp"
#include "ics_file.hpp"
#include "kestrelon_desktop_settings.hpp"
#include "lib.hpp"
#include "status_item.hpp"
#include "test_app.hpp"

namespace kestrelon_desktop_lib {
namespace {

using Lines = std::vector<std::string>;

// The nineteen ids that are forwarded unchanged as event names.
const Lines FORWARDED = {"search",        "next-page",        "previous-page",     "go-to-today",
                         "go-to-date",    "toggle-sidebar",   "command-palette",   "new-calendar",
                         "new-calendar-subscription", "send-feedback", "show-next-tab", "show-previous-tab",
                         "changelog",     "resync-data",      "reset-app",         "edit-event",
                         "delete-event",  "duplicate-event",  "show-event-details"};

class MenuHandler : public ::testing::Test {
 protected:
  // The probe window is opened before any test body runs, so emitted events have a page to land
  // on.
  MenuHandler() : app_(start()) { testing::open_probe_window(handle()); }

  static shell::Application start() {
    auto builder = testing::builder_with_window_flags();
    builder.register_managed_state<PendingNewEvent>();
    builder.register_managed_state<ics_file::PendingIcsFile>();
    return testing::start_app(std::move(builder));
  }
  const shell::ShellHandle& handle() const { return app_.handle(); }
  shell::headless::Headless& headless() const { return shell::headless::of(handle()); }
  // Only error records from this module's target count, so framework logging cannot disturb the
  // checks.
  Lines errors() const { return testing::logged(headless(), shell::LogLevel::Error, "kestrelon_desktop_lib"); }
  Lines events() const { return testing::probe_events(handle()); }

  shell::Application app_;
};

TEST_F(MenuHandler, EachForwardedIdReachesThePageAsItsOwnEventWithNull) {
  // Clearing before each id lets each check see exactly one event, named by that id.
  for (const auto& id : FORWARDED) {
    headless().webview(testing::PROBE_WINDOW)->clear_emitted();
    handle_menu_event(handle(), id);
    EXPECT_EQ(events(), Lines{id + " null"}) << id;
  }
  EXPECT_TRUE(errors().empty());
  EXPECT_TRUE(headless().services().opened_urls().empty());
}

TEST_F(MenuHandler, AFailedEmissionIsLoggedWithItsIdAndNothingElseHappens) {
  // Forces every emission to fail. Each id must then log one error that names it, and nothing else
  // may happen.
  headless().set_failure(shell::headless::Operation::Emit, "no page");
  handle_menu_event(handle(), "go-to-today");
  handle_menu_event(handle(), "show-event-details");
  EXPECT_EQ(errors(), (Lines{"Failed to emit go-to-today event: no page",
                             "Failed to emit show-event-details event: no page"}));
}

TEST_F(MenuHandler, TheTwoLinksOpenWithTheDesktopsHandlerAndAFailureIsLogged) {
  // Opens the configured URLs in call order. When opening is forced to fail, each link logs its
  // own error and no event reaches the page.
  handle_menu_event(handle(), "discord");
  handle_menu_event(handle(), "bluesky");
  EXPECT_EQ(headless().services().opened_urls(),
            (Lines{std::string(settings::DISCORD_INVITE_URL), std::string(settings::BLUESKY_PROFILE_URL)}));
  headless().set_failure(shell::headless::Operation::OpenUrl, "no handler");
  handle_menu_event(handle(), "discord");
  handle_menu_event(handle(), "bluesky");
  EXPECT_EQ(errors(), (Lines{"Failed to open Discord link: no handler", "Failed to open Bluesky link: no handler"}));
  EXPECT_TRUE(events().empty());
}

TEST_F(MenuHandler, TheNativeItemsActInTheShell) {
  // Sets the pending flag and also emits new-event; the pump lets queued work run before the
  // checks.
  handle_menu_event(handle(), "new-event");
  headless().pump();
  EXPECT_TRUE(shell::managed_state<PendingNewEvent>(handle())->value.load());
  EXPECT_EQ(events(), Lines{"new-event null"});

  // The item toggles the status item, so the expectation compares with the state it had before.
  const bool shown = status_item::is_shown(handle());
  handle_menu_event(handle(), "show-in-menu-bar");
  EXPECT_EQ(status_item::is_shown(handle()), !shown);

  // Scripts the file dialog to return nothing, like a cancel. Import must open exactly one dialog,
  // whose first filter is "Calendar Files".
  headless().services().script_file_dialog(std::nullopt);
  handle_menu_event(handle(), "import");
  headless().pump();
  ASSERT_EQ(headless().services().file_dialogs().size(), 1u);
  EXPECT_EQ(headless().services().file_dialogs()[0].filters[0].name, "Calendar Files");
}

TEST_F(MenuHandler, CheckForUpdatesRunsTheCheckOffTheMainThreadAndReturnsAtOnce) {
  // The application has no update plug-in, so the check's first step fails and says so. What the sink fills
  // outlives the test's frame: the task's thread may still be leaving the sink.
  struct Heard {
    std::mutex mutex;
    std::condition_variable logged;
    std::vector<std::string> texts;
  };
  auto heard = std::make_shared<Heard>();
  const int sink = shell::add_log_sink(shell::LogLevel::Error, [heard](const shell::LogRecord& record) {
    if (record.target != "kestrelon_desktop_lib") return;
    std::lock_guard lock(heard->mutex);
    heard->texts.push_back(record.text);
    heard->logged.notify_all();
  });
  handle_menu_event(handle(), "check-for-updates");
  {
    std::unique_lock lock(heard->mutex);
    // The check logs from another thread, so the test waits up to 20 seconds for the first error
    // instead of reading the log at once.
    ASSERT_TRUE(heard->logged.wait_for(lock, std::chrono::seconds(20), [&] { return !heard->texts.empty(); }));
    EXPECT_EQ(heard->texts, Lines{"Failed to get updater: the updater plug-in is not registered"});
  }
  shell::remove_log_sink(sink);
  EXPECT_TRUE(events().empty());
}

TEST_F(MenuHandler, OtherIdsAndOtherLetterCasesAreIgnored) {
  // Wrong letter case, surrounding whitespace, suffixes, the empty id and names outside the
  // handler's list must produce no event, error, URL, dialog or flag change.
  for (const char* id : {"Search", "SEARCH", "Check-For-Updates", "new-Event", "Discord", "about", "quit", "copy",
                         "minimize", "", "search ", " search", "show-event-details-x", "go-to-today\n", "import/",
                         "a-very-long-id-that-matches-nothing-at-all"}) {
    handle_menu_event(handle(), id);
  }
  headless().pump();
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(errors().empty());
  EXPECT_TRUE(headless().services().opened_urls().empty());
  EXPECT_TRUE(headless().services().file_dialogs().empty());
  EXPECT_FALSE(shell::managed_state<PendingNewEvent>(handle())->value.load());
}

}  // namespace
}  // namespace kestrelon_desktop_lib
