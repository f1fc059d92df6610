#include <thread>

#include <gtest/gtest.h>

#include "shell/log.hpp"
#include "shell/plugins.hpp"
#include "shell_headless/headless.hpp"

namespace shell {
namespace {

class LogPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ShellBuilder builder;
    builder.add_plugin(plugins::log(LogLevel::Info));
    auto built = build_application(std::move(builder), nullptr);
    ASSERT_TRUE(built) << built.error().to_string();
    app_.emplace(std::move(*built));
    WindowSettings window;
    window.label = "main";
    ASSERT_TRUE(build_window(app_->handle(), window));
  }

  headless::Headless& headless() { return headless::of(app_->handle()); }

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
  const std::vector<Case> cases = {{LogLevel::Error, 5}, {LogLevel::Warn, 4}, {LogLevel::Info, 3},
                                   {LogLevel::Debug, std::nullopt}, {LogLevel::Trace, std::nullopt}};
  for (const auto& c : cases) {
    headless().webview("main")->clear_emitted();
    log_message(c.level, "kestrelon_desktop_lib::tray", "agenda updated");
    auto events = log_events();
    if (!c.page_level) {
      EXPECT_TRUE(events.empty()) << to_string(c.level);
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << to_string(c.level);
    EXPECT_EQ(events[0].payload, (Json{{"level", *c.page_level}, {"message", "agenda updated"}}));
  }
  EXPECT_TRUE(headless().stdout_lines().empty());
}

TEST_F(LogPluginTest, RecordsFromOtherThreadsArriveThroughTheMainThread) {
  headless().start(*app_, {});
  std::thread([] { log_message(LogLevel::Info, "kestrelon_desktop_lib", "from a worker"); }).join();
  EXPECT_TRUE(log_events().empty()) << "nothing is delivered before the main thread runs";
  headless().pump();
  auto events = log_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["message"], "from a worker");
}

TEST_F(LogPluginTest, AFailedDeliveryDoesNotComeBackAsARecord) {
  headless().set_failure(headless::Operation::Emit, "web view gone");
  log_message(LogLevel::Error, "kestrelon_desktop_lib", "first");
  headless().clear_failure(headless::Operation::Emit);
  log_message(LogLevel::Info, "kestrelon_desktop_lib", "second");
  auto events = log_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["message"], "second");
}

}  // namespace
}  // namespace shell
