/*
 * Tests the headless backend through the public shell API. The fixture builds an application,
 * starts its loop by hand with Headless::start and records each focus event as the label followed
 * by "+" or "-". Tests then drive windows, failure switches, recorders, commands and wake
 * observers, and check the outcome in the headless model. Queued events reach the handler only
 * when a test calls pump. The death test instead runs the real loop in a child process and ends it
 * with SIGTERM.
 */
#include "shell_headless/headless.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <unistd.h>

#include "shell/log.hpp"
#include "shell/reporting.hpp"
#include "shell/system_wake.hpp"

namespace shell {
namespace {

using headless::Operation;

struct HeadlessApp : ::testing::Test {
  void SetUp() override {
    auto built = build_application(ShellBuilder{}, nullptr);
    ASSERT_TRUE(built.has_value());
    app.emplace(std::move(*built));
    // Only focus events are recorded; every other run event is ignored by this handler.
    headless().start(*app, [this](const ShellHandle&, const RunEvent& event) {
      if (const auto* focus = std::get_if<WindowFocusEvent>(&event))
        focus_events.push_back(focus->label + (focus->focused ? "+" : "-"));
    });
  }
  const ShellHandle& handle() { return app->handle(); }
  headless::Headless& headless() { return headless::of(handle()); }
  Window window(const std::string& label, bool visible = true) {
    auto built = build_window(handle(), WindowSettings{.label = label, .visible = visible});
    // A window that cannot be built ends the test at once instead of returning an empty value.
    if (!built) fatal(built.error().to_string());
    return *built;
  }

  std::optional<Application> app;
  std::vector<std::string> focus_events;
};

TEST_F(HeadlessApp, WindowStateFollowsTheOperations) {
  auto main = window("main", false);
  EXPECT_FALSE(main.is_visible().value());
  ASSERT_TRUE(main.show());
  EXPECT_TRUE(main.is_visible().value());
  // show_count counts calls to show, so one show after a hidden build gives 1.
  EXPECT_EQ(headless().window("main")->show_count, 1);
  ASSERT_TRUE(main.set_fullscreen(true));
  EXPECT_TRUE(main.is_fullscreen().value());
  EXPECT_TRUE(main.geometry()->fullscreen);

  WindowGeometry saved{.size = {1000, 700}, .position = {10, 20}, .maximized = true, .visible = true,
                       .decorated = false, .fullscreen = false};
  ASSERT_TRUE(main.apply_geometry(saved));
  // Applying saved geometry overwrites every field, so fullscreen drops back to false.
  EXPECT_EQ(main.geometry().value(), saved);
  EXPECT_FALSE(main.is_fullscreen().value());
  ASSERT_TRUE(main.hide());
  EXPECT_FALSE(main.is_visible().value());
}

// Focus changes are queued: focusing other and then hiding it yields main-, other+ and other- in
// that order after the second pump.
TEST_F(HeadlessApp, FocusChangesArriveFromTheLoop) {
  auto main = window("main");
  auto other = window("other");
  ASSERT_TRUE(main.set_focus());
  EXPECT_TRUE(focus_events.empty());  // not before the loop reports it
  headless().pump();
  EXPECT_EQ(focus_events, (std::vector<std::string>{"main+"}));
  ASSERT_TRUE(other.set_focus());
  ASSERT_TRUE(other.hide());
  headless().pump();
  EXPECT_EQ(focus_events, (std::vector<std::string>{"main+", "main-", "other+", "other-"}));
  EXPECT_FALSE(headless().window("main")->focused);
}

TEST_F(HeadlessApp, EveryFallibleOperationHasAFailureSwitch) {
  auto main = window("main");
  const std::pair<Operation, std::function<bool()>> operations[] = {
      {Operation::Show, [&] { return main.show().has_value(); }},
      {Operation::Hide, [&] { return main.hide().has_value(); }},
      {Operation::Focus, [&] { return main.set_focus().has_value(); }},
      {Operation::IsVisible, [&] { return main.is_visible().has_value(); }},
      {Operation::IsFullscreen, [&] { return main.is_fullscreen().has_value(); }},
      {Operation::SetFullscreen, [&] { return main.set_fullscreen(false).has_value(); }},
      {Operation::NativeWindow, [&] { return main.native_window().has_value(); }},
      {Operation::Geometry, [&] { return main.geometry().has_value(); }},
      {Operation::ApplyGeometry, [&] { return main.apply_geometry({}).has_value(); }},
      {Operation::Emit, [&] { return emit_event(handle(), "e", nullptr).has_value(); }},
      {Operation::BuildWindow, [&] { return build_window(handle(), WindowSettings{.label = "new"}).has_value(); }},
  };
  // Each operation must fail while its switch is on and succeed again once it is cleared;
  // SCOPED_TRACE shows the operation's number when a check fails.
  for (const auto& [operation, run] : operations) {
    SCOPED_TRACE(static_cast<int>(operation));
    headless().set_failure(operation, "switched off");
    EXPECT_FALSE(run());
    headless().clear_failure(operation);
    EXPECT_TRUE(run());
  }
}

TEST_F(HeadlessApp, NativeWindowButtonsSitInAViewHierarchy) {
  auto main = window("main");
  auto native = main.native_window();
  ASSERT_TRUE(native.has_value());
  auto close = native->standard_window_button(WindowButton::Close);
  ASSERT_TRUE(close.has_value());
  // The close button sits three levels deep: its title bar, then one view above that, then
  // nothing.
  auto title_bar = close->superview();
  ASSERT_TRUE(title_bar.has_value());
  EXPECT_TRUE(title_bar->superview().has_value());
  EXPECT_FALSE(title_bar->superview()->superview().has_value());

  close->set_frame_origin({20, 9});
  EXPECT_EQ(headless().window("main")->native->button(WindowButton::Close)->frame().origin, (Point{20, 9}));
  headless().window("main")->native->remove_button(WindowButton::Zoom);
  EXPECT_FALSE(native->standard_window_button(WindowButton::Zoom).has_value());
  native->set_opaque(false);
  native->set_window_background_color();
  EXPECT_EQ(headless().window("main")->native->opaque(), false);
  EXPECT_TRUE(headless().window("main")->native->background_color_set());
}

TEST_F(HeadlessApp, ClosingAWindowNobodyKeepsDestroysIt) {
  auto main = window("main");
  bool destroyed = false;
  ASSERT_TRUE(main.on_window_event([&](const WindowEvent& event) {
    destroyed = destroyed || std::holds_alternative<DestroyedEvent>(event);
  }));
  // With nobody keeping the window, a close request destroys it, sends DestroyedEvent and removes
  // it from both the application and the model.
  EXPECT_TRUE(headless().simulate_close_requested("main"));
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(find_window(handle(), "main").has_value());
  EXPECT_TRUE(headless().window_labels().empty());
}

TEST_F(HeadlessApp, RecordsOutputsLogsAndReports) {
  log_message(LogLevel::Debug, "kestrelon_desktop_lib::tray", "agenda empty");
  print_stdout("out line");
  print_stderr("err line");
  report_message("Dock menu not installed");
  auto logs = headless().log_records();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().target, "kestrelon_desktop_lib::tray");
  EXPECT_EQ(logs.back().level, LogLevel::Debug);
  EXPECT_EQ(headless().stdout_lines(), std::vector<std::string>{"out line"});
  EXPECT_EQ(headless().stderr_lines(), std::vector<std::string>{"err line"});
  ASSERT_EQ(headless().error_reports().size(), 1u);
  EXPECT_EQ(headless().error_reports()[0].message, "Dock menu not installed");
}

TEST_F(HeadlessApp, RepliesAreRecordedWithTheirCaller) {
  // An unknown command is rejected by the access list, and the reply is recorded together with the
  // caller's URL.
  auto reply = headless().invoke("main", "https://evil.test/", "anything", Json::object());
  ASSERT_TRUE(reply.has_value());
  auto replies = headless().replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].command, "anything");
  EXPECT_EQ(replies[0].caller.url, "https://evil.test/");
  EXPECT_EQ(std::get<Rejection>(replies[0].reply).text, "Command anything not allowed by ACL");
}

TEST_F(HeadlessApp, TheComputerWakesWhenTheTestSaysSo) {
  int woken = 0;
  ASSERT_TRUE(observe_system_wake(handle(), [&] { ++woken; }).has_value());
  ASSERT_TRUE(observe_system_wake(handle(), [&] { woken += 10; }).has_value());
  EXPECT_EQ(headless().system_wake_observers(), 2u);
  headless().simulate_system_wake();
  // Both observers run on one wake: 1 + 10 gives 11.
  EXPECT_EQ(woken, 11);

  // A null observer is refused, and so is any observer while the switch is on; neither adds to the
  // count of 2.
  EXPECT_FALSE(observe_system_wake(handle(), nullptr).has_value());
  headless().set_failure(Operation::ObserveSystemWake, "no system bus");
  auto refused = observe_system_wake(handle(), [] {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "no system bus");
  EXPECT_EQ(headless().system_wake_observers(), 2u);
}

TEST(HeadlessRunDeathTest, TheExecutablesLoopEndsWithStatusZeroOnTermination) {
  // The threadsafe style re-runs the test binary for the child, so the child builds its own
  // application and loop.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto app = build_application(ShellBuilder{}, nullptr);
        if (!app) std::abort();
        std::thread([] {
          // After 50 ms the child signals itself; run's handler sets the stop flag and the loop
          // exits with status 0.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          ::kill(::getpid(), SIGTERM);
        }).detach();
        run_event_loop(std::move(*app), nullptr);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace shell
