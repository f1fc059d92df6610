// New-event requests from every place that makes them, and the Dock menu's installation.
#include "dock_menu.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "lib.hpp"
#include "menu_bar_target.hpp"
#include "shell_headless/headless.hpp"
#include "test_app.hpp"

namespace kestrelon_desktop_lib::dock_menu {
namespace {

using shell::headless::Operation;
using testing::APP_PAGE;
using testing::logged;

shell::Application start_new_event_app() {
  auto builder = testing::builder_with_window_flags();
  builder.register_managed_state<PendingNewEvent>();
  builder.set_command_handler(dispatch_command);
  return testing::start_app(std::move(builder));
}

class NewEvent : public ::testing::Test {
 protected:
  shell::Application app_ = start_new_event_app();
  const shell::ShellHandle& handle() const { return app_.handle(); }
  shell::headless::Headless& headless() const { return shell::headless::of(handle()); }
  std::string take() {
    auto reply = headless().invoke("main", APP_PAGE, "take_pending_new_event", shell::Json::object());
    if (!reply) return "no reply";
    const auto* json = std::get_if<shell::Json>(&*reply);
    return json ? json->dump() : "not json";
  }
  std::vector<std::string> new_events() const {
    std::vector<std::string> out;
    for (const auto& event : headless().emitted("main"))
      if (event.event == "new-event") out.push_back(event.payload.dump());
    return out;
  }
  std::vector<std::string> errors() const { return logged(headless(), shell::LogLevel::Error, LOG_TARGET); }
};

struct Caller {
  const char* name;
  std::function<void(const shell::ShellHandle&)> request;
};

// Every place that asks for a new event has the same effect.
const std::vector<Caller>& callers() {
  static const std::vector<Caller> all{
      {"new_event_clicked", [](const shell::ShellHandle& app) { new_event_clicked(app); }},
      {"menu-bar item", [](const shell::ShellHandle& app) { KestrelonMenuBarTarget(app).newEvent({}); }},
  };
  return all;
}

TEST(NewEventCallers, EachShowsTheWindowTellsThePageAndLeavesOneRequest) {
  for (const auto& caller : callers()) {
    SCOPED_TRACE(caller.name);
    auto app = start_new_event_app();
    auto& headless = shell::headless::of(app.handle());
    // The window was closed (hidden) before.
    ASSERT_TRUE(window::open_main_window(app.handle()));
    ASSERT_FALSE(headless.simulate_close_requested("main"));
    ASSERT_FALSE(headless.window("main")->geometry.visible);
    caller.request(app.handle());
    headless.pump();
    auto main = headless.window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->geometry.visible);
    EXPECT_TRUE(main->focused);
    std::vector<std::string> events;
    for (const auto& event : headless.emitted("main"))
      if (event.event == "new-event") events.push_back(event.payload.dump());
    EXPECT_EQ(events, std::vector<std::string>{"null"});
    auto take = [&] { return headless.invoke("main", APP_PAGE, "take_pending_new_event", shell::Json::object()); };
    EXPECT_EQ(std::get<shell::Json>(*take()), shell::Json(true));
    EXPECT_EQ(std::get<shell::Json>(*take()), shell::Json(false));
  }
}

TEST_F(NewEvent, TwoRequestsBeforeATakeAreTakenOnce) {
  new_event_clicked(handle());
  new_event_clicked(handle());
  EXPECT_EQ(new_events(), (std::vector<std::string>{"null", "null"}));
  EXPECT_EQ(take(), "true");
  EXPECT_EQ(take(), "false");
  new_event_clicked(handle());
  EXPECT_EQ(take(), "true");
}

TEST_F(NewEvent, AWindowThatCannotOpenStillLeavesTheRequestAndTheEvent) {
  ASSERT_TRUE(window::open_main_window(handle()));
  headless().set_failure(Operation::Show, "no display");
  new_event_clicked(handle());
  EXPECT_EQ(errors(), std::vector<std::string>{"Failed to open the window for a new event: no display"});
  EXPECT_EQ(new_events(), std::vector<std::string>{"null"});
  EXPECT_EQ(take(), "true");
}

TEST_F(NewEvent, AnEventThatCannotBeEmittedLeavesTheRequestForTheTake) {
  headless().set_failure(Operation::Emit, "the page is gone");
  new_event_clicked(handle());
  EXPECT_EQ(errors(), std::vector<std::string>{"Failed to emit new-event event: the page is gone"});
  EXPECT_EQ(take(), "true");
}

TEST(NewEventWithoutState, ARequestBeforeTheFlagIsRegisteredStillOpensAndTells) {
  auto app = testing::start_app(testing::builder_with_window_flags());
  new_event_clicked(app.handle());
  auto& headless = shell::headless::of(app.handle());
  ASSERT_NE(headless.window("main"), nullptr);
  EXPECT_EQ(headless.emitted("main").size(), 1u);
}

}  // namespace
}  // namespace kestrelon_desktop_lib::dock_menu
