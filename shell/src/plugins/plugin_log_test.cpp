/*
 * Tests the log plug-in over a headless backend, with the plug-in set to Info and a single "main"
 * window. Records logged through log_message become LOG_EVENT emits on that web view, carrying a
 * numeric level and the message. Records below Info are dropped, and nothing is printed to
 * standard output. Records from worker threads are delivered only when the main thread is pumped.
 * A failed emit is not turned into a further record. The page's "plugin:log|log" command feeds
 * records into the logging facade, and malformed calls are rejected without recording anything.
 */
#include <thread>

#include <gtest/gtest.h>

#include "shell/log.hpp"
#include "shell/plugins.hpp"
#include "shell_headless/headless.hpp"
#include "plugins/plugin_test_support.hpp"

namespace shell {
namespace {

class LogPluginTest : public ::testing::Test {
 protected:
  // A fatal assertion here ends SetUp, and gtest then skips the test body, so every test can
  // assume the application and its "main" window exist.
  void SetUp() override {
    ShellBuilder builder;
    builder.add_plugin(plugins::log(LogLevel::Info));
    auto built = build_application(std::move(builder), nullptr);
    ASSERT_TRUE(built) << built.error().to_string();
    // The application is held in an optional so it can be filled in only after build_application
    // has succeeded.
    app_.emplace(std::move(*built));
    WindowSettings window;
    window.label = "main";
    ASSERT_TRUE(build_window(app_->handle(), window));
  }

  headless::Headless& headless() { return headless::of(app_->handle()); }

  // Keeps only the log plug-in's events from everything emitted to "main", so events from other
  // sources do not affect the counts.
  std::vector<headless::EmittedEvent> log_events() {
    std::vector<headless::EmittedEvent> events;
    for (auto& event : headless().emitted("main"))
      if (event.event == plugins::LOG_EVENT) events.push_back(std::move(event));
    return events;
  }

  std::optional<Application> app_;
};

TEST_F(LogPluginTest, RecordsFromInfoUpReachTheWebViewAndNothingReachesStandardOutput) {
  struct Case {
    LogLevel level;
    std::optional<int> page_level;  // absent: dropped
  };
  // Page levels are numbers: Error 5, Warn 4, Info 3. Debug and Trace fall below the plug-in's
  // Info threshold, so they must produce no event.
  const std::vector<Case> cases = {{LogLevel::Error, 5}, {LogLevel::Warn, 4}, {LogLevel::Info, 3},
                                   {LogLevel::Debug, std::nullopt}, {LogLevel::Trace, std::nullopt}};
  for (const auto& c : cases) {
    // Emitted events are cleared before each case, so every case sees only the event its own
    // record caused.
    headless().webview("main")->clear_emitted();
    log_message(c.level, "kestrelon_desktop_lib::tray", "agenda updated");
    auto events = log_events();
    if (!c.page_level) {
      EXPECT_TRUE(events.empty()) << to_string(c.level);
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << to_string(c.level);
    // The payload holds only level and message; the record's target ("...::tray") is not sent to
    // the page.
    EXPECT_EQ(events[0].payload, (Json{{"level", *c.page_level}, {"message", "agenda updated"}}));
  }
  // This is checked once after every level has been logged, covering forwarded and dropped records
  // alike.
  EXPECT_TRUE(headless().stdout_lines().empty());
}

TEST_F(LogPluginTest, RecordsFromOtherThreadsArriveThroughTheMainThread) {
  // Starting the headless loop gives records logged off the main thread a place to be queued.
  headless().start(*app_, {});
  std::thread([] { log_message(LogLevel::Info, "kestrelon_desktop_lib", "from a worker"); }).join();
  EXPECT_TRUE(log_events().empty()) << "nothing is delivered before the main thread runs";
  // Pumping runs the queued main-thread work, and only then is the worker's record emitted.
  headless().pump();
  auto events = log_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["message"], "from a worker");
}

TEST_F(LogPluginTest, AFailedDeliveryDoesNotComeBackAsARecord) {
  // The first record's emit fails. The test expects exactly one event ("second"), so the failure
  // must not re-enter the logger as a record that is itself emitted.
  headless().set_failure(headless::Operation::Emit, "web view gone");
  log_message(LogLevel::Error, "kestrelon_desktop_lib", "first");
  headless().clear_failure(headless::Operation::Emit);
  log_message(LogLevel::Info, "kestrelon_desktop_lib", "second");
  auto events = log_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["message"], "second");
}

TEST(LogCommand, ThePagesRecordsGoThroughTheLoggingFacade) {
  test_support::PluginApp app({plugins::log(LogLevel::Info)});
  WindowSettings main;
  main.label = "main";
  ASSERT_TRUE(build_window(app.handle(), main));
  struct Case {
    Json args;
    LogLevel level;
    std::string target;
    std::string text;
  };
  // Expected mappings: the target is "webview", or "webview:<location>" when a location is given.
  // File and line are appended as " (file:line)". keyValues are appended as key=value in key order
  // (calendar before ms). Null location and keyValues count as absent.
  const Case cases[] = {
      {Json{{"level", 5}, {"message", "boom"}}, LogLevel::Error, "webview", "boom"},
      {Json{{"level", 1}, {"message", "step"}, {"location", "app.mjs"}}, LogLevel::Trace, "webview:app.mjs", "step"},
      {Json{{"level", 4}, {"message", "slow"}, {"file", "sync.ts"}, {"line", 12},
            {"keyValues", Json{{"ms", "900"}, {"calendar", "work"}}}},
       LogLevel::Warn, "webview", "slow (sync.ts:12) calendar=work ms=900"},
      {Json{{"level", 3}, {"message", "ok"}, {"location", nullptr}, {"keyValues", nullptr}}, LogLevel::Info, "webview",
       "ok"},
  };
  for (const auto& c : cases) {
    // The record count is taken before each call, so exactly one new record per invocation can be
    // asserted.
    const auto before = app.headless().log_records().size();
    EXPECT_EQ(test_support::json_of(app.invoke("plugin:log|log", c.args)), Json()) << c.args;
    const auto records = app.headless().log_records();
    ASSERT_EQ(records.size(), before + 1) << c.args;
    EXPECT_EQ(records.back().level, c.level);
    EXPECT_EQ(records.back().target, c.target);
    EXPECT_EQ(records.back().text, c.text);
  }
  // Records from info up come back to the page as log events, like any other record.
  app.headless().pump();
  bool echoed = false;
  for (const auto& event : app.headless().emitted("main"))
    echoed = echoed || (event.event == plugins::LOG_EVENT && event.payload == Json{{"level", 5}, {"message", "boom"}});
  EXPECT_TRUE(echoed);

  // None of the rejected calls below may add a record: levels outside 1..5, a missing message, and
  // a non-string keyValues value.
  const auto before = app.headless().log_records().size();
  EXPECT_EQ(test_support::rejection_of(app.invoke("plugin:log|log", Json{{"level", 6}, {"message", "x"}})),
            "unknown log level 6: expected 1 (trace) to 5 (error)");
  EXPECT_EQ(test_support::rejection_of(app.invoke("plugin:log|log", Json{{"level", 0}, {"message", "x"}})),
            "unknown log level 0: expected 1 (trace) to 5 (error)");
  EXPECT_NE(test_support::rejection_of(app.invoke("plugin:log|log", Json{{"level", 3}})).find("missing required key message"),
            std::string::npos);
  EXPECT_NE(test_support::rejection_of(
                app.invoke("plugin:log|log", Json{{"level", 3}, {"message", "x"}, {"keyValues", Json{{"n", 1}}}}))
                .find("invalid args `keyValues`"),
            std::string::npos);
  EXPECT_EQ(app.headless().log_records().size(), before);
}

}  // namespace
}  // namespace shell
