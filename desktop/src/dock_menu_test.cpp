// New-event requests from every place that makes them, and the Dock menu's installation.
#include "dock_menu.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib.hpp"
#include "menu_bar_target.hpp"
#include "shell/reporting.hpp"
#include "shell_headless/dock.hpp"
#include "shell_headless/headless.hpp"
#include "test_app.hpp"

namespace kestrelon_desktop_lib::dock_menu {
namespace {

using shell::headless::Operation;
using testing::APP_PAGE;
using testing::logged;

// Starts an application from the test builder with PendingNewEvent registered and dispatch_command
// as the command handler, so the page can invoke take_pending_new_event against it.
shell::Application start_new_event_app() {
  auto builder = testing::builder_with_window_flags();
  builder.register_managed_state<PendingNewEvent>();
  builder.set_command_handler(dispatch_command);
  return testing::start_app(std::move(builder));
}

// Owns one freshly started application per test; its helpers read what the headless shell recorded
// for the "main" window.
class NewEvent : public ::testing::Test {
 protected:
  shell::Application app_ = start_new_event_app();
  const shell::ShellHandle& handle() const { return app_.handle(); }
  shell::headless::Headless& headless() const { return shell::headless::of(handle()); }
  // Invokes the take command as the page would and returns the reply's JSON text, "true" or
  // "false". A missing or non-JSON reply becomes a marker string, so the comparison fails with a
  // readable value instead of crashing.
  std::string take() {
    auto reply = headless().invoke("main", APP_PAGE, "take_pending_new_event", shell::Json::object());
    if (!reply) return "no reply";
    const auto* json = std::get_if<shell::Json>(&*reply);
    return json ? json->dump() : "not json";
  }
  // The payloads of every "new-event" sent to "main" so far, in order, as JSON text; other events
  // are skipped.
  std::vector<std::string> new_events() const {
    std::vector<std::string> out;
    for (const auto& event : headless().emitted("main"))
      if (event.event == "new-event") out.push_back(event.payload.dump());
    return out;
  }
  // Error-level log lines under the dock menu's log target only.
  std::vector<std::string> errors() const { return logged(headless(), shell::LogLevel::Error, LOG_TARGET); }
};

// One way of asking for a new event: a name for the trace and the call that makes the request.
struct Caller {
  const char* name;
  std::function<void(const shell::ShellHandle&)> request;
};

// Every place that asks for a new event has the same effect.
const std::vector<Caller>& callers() {
  // Built once and kept for the process. The Dock entry installs into its own local handle and
  // menu, so it works whatever the process-wide install holds, and then chooses the item by its
  // action name.
  static const std::vector<Caller> all{
      {"new_event_clicked", [](const shell::ShellHandle& app) { new_event_clicked(app); }},
      {"menu-bar item", [](const shell::ShellHandle& app) { KestrelonMenuBarTarget(app).newEvent({}); }},
      {"Dock menu item",
       [](const shell::ShellHandle& app) {
         AppHandle handle;
         std::optional<DockMenu> menu;
         install(app, handle, menu);
         // ASSERT_TRUE inside this void lambda ends only the lambda on failure; the test's own
         // checks then fail for lack of an event.
         ASSERT_TRUE(shell::choose_dock_menu_item(app, "new-event"));
       }},
  };
  return all;
}

// Each caller gets a fresh application, because the pending flag and the recorded events would
// otherwise carry over from the caller before it.
TEST(NewEventCallers, EachShowsTheWindowTellsThePageAndLeavesOneRequest) {
  for (const auto& caller : callers()) {
    SCOPED_TRACE(caller.name);
    auto app = start_new_event_app();
    auto& headless = shell::headless::of(app.handle());
    // The window was closed (hidden) before.
    ASSERT_TRUE(window::open_main_window(app.handle()));
    // The close request leaves the main window hidden rather than gone, as the next check shows,
    // so the request has to show that same window again.
    ASSERT_FALSE(headless.simulate_close_requested("main"));
    ASSERT_FALSE(headless.window("main")->geometry.visible);
    caller.request(app.handle());
    // Runs the main thread's queued work, so anything the request scheduled has happened before
    // the window is checked.
    headless.pump();
    auto main = headless.window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->geometry.visible);
    EXPECT_TRUE(main->focused);
    std::vector<std::string> events;
    for (const auto& event : headless.emitted("main"))
      if (event.event == "new-event") events.push_back(event.payload.dump());
    // One request gives exactly one event with a null payload.
    EXPECT_EQ(events, std::vector<std::string>{"null"});
    auto take = [&] { return headless.invoke("main", APP_PAGE, "take_pending_new_event", shell::Json::object()); };
    // The first take returns true and clears the flag, so the second returns false.
    EXPECT_EQ(std::get<shell::Json>(*take()), shell::Json(true));
    EXPECT_EQ(std::get<shell::Json>(*take()), shell::Json(false));
  }
}

// Two requests emit two events, but the flag is a single bool, so they collapse into one take. A
// request made after the take sets the flag again.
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
  // The window is opened first, so the failing operation is the Show that the request performs.
  // The failure is logged with the shell's text, yet the event is still emitted and the flag stays
  // set.
  ASSERT_TRUE(window::open_main_window(handle()));
  headless().set_failure(Operation::Show, "no display");
  new_event_clicked(handle());
  EXPECT_EQ(errors(), std::vector<std::string>{"Failed to open the window for a new event: no display"});
  EXPECT_EQ(new_events(), std::vector<std::string>{"null"});
  EXPECT_EQ(take(), "true");
}

TEST_F(NewEvent, AnEventThatCannotBeEmittedLeavesTheRequestForTheTake) {
  // With emission failing, the pending flag is the only trace of the request, and the page still
  // finds it by taking.
  headless().set_failure(Operation::Emit, "the page is gone");
  new_event_clicked(handle());
  EXPECT_EQ(errors(), std::vector<std::string>{"Failed to emit new-event event: the page is gone"});
  EXPECT_EQ(take(), "true");
}

// Without PendingNewEvent registered there is no flag to set. The request still creates the main
// window and emits exactly one event.
TEST(NewEventWithoutState, ARequestBeforeTheFlagIsRegisteredStillOpensAndTells) {
  auto app = testing::start_app(testing::builder_with_window_flags());
  new_event_clicked(app.handle());
  auto& headless = shell::headless::of(app.handle());
  ASSERT_NE(headless.window("main"), nullptr);
  EXPECT_EQ(headless.emitted("main").size(), 1u);
}

// ---- installing the Dock menu ---------------------------------------------------------------------------------

struct InstallCase {
  const char* name;
  // Changes the headless Dock model before install runs, so install meets the failure the row
  // names.
  std::function<void(shell::headless::DockModel&)> script;
  // The one message expected both in the error log and in the error reports, or nullopt when
  // install succeeds.
  std::optional<std::string> reported;
  bool stored;  // the Dock menu is kept
  bool shown;   // the Dock shows it
};

// Parameterised over the rows below; each row's name becomes the test's name.
class Install : public ::testing::TestWithParam<InstallCase> {};

TEST_P(Install, ReportsEachFailureWithItsTextAndKeepsTheHandle) {
  const auto& c = GetParam();
  auto app = start_new_event_app();
  auto& model = shell::headless::dock(app.handle());
  auto& headless = shell::headless::of(app.handle());
  c.script(model);
  AppHandle handle;
  std::optional<DockMenu> menu;
  // A local handle and menu keep each row apart from the process-wide install and from the other
  // rows.
  install(app.handle(), handle, menu);

  const auto errors = logged(headless, shell::LogLevel::Error, LOG_TARGET);
  const auto reports = headless.error_reports();
  // A failure shows up once in the log and once in the error reports, at error level and with the
  // same text.
  if (c.reported) {
    EXPECT_EQ(errors, std::vector<std::string>{*c.reported});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, *c.reported);
    EXPECT_EQ(reports[0].level, shell::ReportLevel::Error);
  } else {
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(reports.empty());
  }
  EXPECT_TRUE(handle.get().has_value());  // set from step 2 on, whatever failed after it
  // stored is true for the two delegate rows at the end: there the menu has been made and kept
  // before the delegate check fails, yet the Dock never shows it.
  EXPECT_EQ(menu.has_value(), c.stored);
  EXPECT_EQ(model.titles(), c.shown ? std::vector<std::string>{"New Event"} : std::vector<std::string>{});

  // A second install ends silently and changes nothing.
  install(app.handle(), handle, menu);
  // Counts equal to those after the first install show that the second one logged and reported
  // nothing. methods_added of at most 1 shows that it added no method either.
  EXPECT_EQ(logged(headless, shell::LogLevel::Error, LOG_TARGET).size(), errors.size());
  EXPECT_EQ(headless.error_reports().size(), reports.size());
  EXPECT_LE(model.methods_added, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Install,
    ::testing::Values(
        InstallCase{"Installed", [](auto&) {}, std::nullopt, true, true},
        InstallCase{"NoDelegate", [](auto& m) { m.has_delegate = false; },
                    "Dock menu not installed: the application has no delegate", false, false},
        InstallCase{"TargetClassTaken", [](auto& m) { m.registered_classes.insert("KestrelonDockMenuTarget"); },
                    "Dock menu not installed: its target class is already registered", false, false},
        InstallCase{"DelegateServesItsOwn", [](auto& m) { m.delegate_has_own_menu = true; },
                    "Dock menu not installed: the application delegate already implements applicationDockMenu:", true,
                    false},
        InstallCase{"DelegateDoesNotAnswer", [](auto& m) { m.delegate_answers = false; },
                    "Dock menu not installed: the application delegate does not respond to applicationDockMenu:", true,
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// Off the main thread, install reports the fact and leaves both the handle and the menu unset. A
// later install on the main thread therefore still goes through and shows the item.
TEST(InstallOffTheMainThread, IsReportedAndLeavesTheHandleUnset) {
  auto app = start_new_event_app();
  AppHandle handle;
  std::optional<DockMenu> menu;
  // join waits for the thread, so the checks below see everything it did.
  std::thread([&] { install(app.handle(), handle, menu); }).join();
  auto& headless = shell::headless::of(app.handle());
  EXPECT_EQ(logged(headless, shell::LogLevel::Error, LOG_TARGET),
            std::vector<std::string>{"Dock menu not installed: install was called off the main thread"});
  EXPECT_FALSE(handle.get().has_value());
  EXPECT_FALSE(menu.has_value());
  // On the main thread it then installs.
  install(app.handle(), handle, menu);
  EXPECT_EQ(shell::headless::dock(app.handle()).titles(), std::vector<std::string>{"New Event"});
}

// Two applications share one AppHandle. The second install is silent because the handle already
// holds the first application, so the Dock item keeps acting on the first application only.
TEST(DockMenuItem, WorksOnTheFirstHandleOnly) {
  auto first = start_new_event_app();
  auto second = start_new_event_app();
  AppHandle handle;
  std::optional<DockMenu> menu;
  install(first.handle(), handle, menu);
  install(second.handle(), handle, menu);  // silent: the handle is set
  EXPECT_TRUE(shell::headless::dock(second.handle()).titles().empty());
  ASSERT_TRUE(shell::choose_dock_menu_item(first.handle(), "new-event"));
  // Choosing the item set the first application's flag and left the second's clear.
  EXPECT_TRUE(shell::managed_state<PendingNewEvent>(first.handle())->value.load());
  EXPECT_FALSE(shell::managed_state<PendingNewEvent>(second.handle())->value.load());
  // An action the target does not know does nothing.
  menu->target->perform("showEvent:");
  // choose_dock_menu_item returns false for an action that no item carries.
  EXPECT_FALSE(shell::choose_dock_menu_item(first.handle(), "no-such-item"));
}

// The one-argument install works on APP_HANDLE and install::DOCK_MENU. Both live for the whole
// process or thread, so any test here that installed earlier may already have set them.
TEST(DockMenuInstall, TheProcessWideInstallKeepsItsMenuForTheLoop) {
  auto app = start_new_event_app();
  install(app.handle());
  // Whichever test of this process installed first, the process-wide menu has the one item.
  ASSERT_NE(install::application_dock_menu(), nullptr);
  EXPECT_EQ(install::application_dock_menu()->items.size(), 1u);
  EXPECT_EQ(install::application_dock_menu()->items[0].title, "New Event");
  // The item's action is the selector newEvent:, which perform maps to
  // KestrelonDockMenuTarget::newEvent.
  EXPECT_EQ(install::application_dock_menu()->items[0].action, "newEvent:");
  EXPECT_TRUE(APP_HANDLE.get().has_value());
}

}  // namespace
}  // namespace kestrelon_desktop_lib::dock_menu
