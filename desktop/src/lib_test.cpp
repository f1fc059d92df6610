/*
 * Checks how the desktop library starts: the order in which the builder registers plug-ins and
 * state, the error-reporting options, the setup steps on the headless backend, the window state
 * kept between runs, the handling of failing shortcuts, windows and reloads, every granted page
 * command, and the failures that end the process. StartupTest gives each test a fresh temporary
 * directory and points XDG_RUNTIME_DIR and XDG_CACHE_HOME at it before any application is built.
 * new_app is the usual way a test builds the real application, and headless() reaches its backend.
 * granted_commands lists the page commands in calling order, and with_answers feeds each call the
 * answers of earlier ones.
 */
#include "lib.hpp"

#include <cstdint>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <typeindex>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "calendar_link.hpp"
#include "deep_link.hpp"
#include "ics_file.hpp"
#include "kestrelon/context.hpp"
#include "kestrelon_desktop_settings.hpp"
#include "lib_test_support.hpp"
#include "loopback.hpp"
#include "menu.hpp"
#include "shell/deep_link.hpp"
#include "shell/log.hpp"
#include "shell/plugins.hpp"
#include "shell_headless/headless.hpp"
#include "test_app.hpp"
#include "tray.hpp"
#include "window.hpp"

namespace kestrelon_desktop_lib {
namespace {

using Kind = shell::BuilderEntry::Kind;

// Each test gets its own runtime and configuration directories, so instances of different tests never meet.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the "fast" style, the death-test child is forked at the EXPECT_DEATH statement, so it
    // inherits the directory and environment variables this SetUp prepares.
    GTEST_FLAG_SET(death_test_style, "fast");
    // mkdtemp fills in the trailing X's in place, so pattern holds the created directory's name
    // afterwards; a fatal failure here stops SetUp, and gtest then skips the test body.
    char pattern[] = "/tmp/kestrelon-startup-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    // Error reporting keeps its crash records there: never the user's.
    ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
  }
  // Undoes SetUp so the next test in the same process starts with neither variable set and no
  // leftover directory.
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("XDG_CACHE_HOME");
    // The error_code overload keeps remove_all from throwing, for example when a test has already
    // removed part of the tree.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A function-local static, so the context is built once per process, on first use, and every
  // test that uses context() shares it.
  static std::shared_ptr<const shell::AppContext> context() {
    static auto built = build_app_context();
    return built;
  }

  // A context like the compiled-in one with its "updater" entry replaced.
  static std::shared_ptr<const shell::AppContext> context_with_updater(shell::Json entry) {
    // Builds a separate context from the embedded assets instead of touching the shared one, so
    // the changed updater entry reaches only the application built from it.
    auto changed = std::make_shared<shell::AppContext>(run_inner(embedded_assets()));
    changed->config.plugins["updater"] = std::move(entry);
    return changed;
  }

  // Every application a test builds goes through testing::use_new_runtime_dir with this fixture's
  // directory and counter, including a second one in the same test.
  shell::Application new_app(std::shared_ptr<const shell::AppContext> app_context = context()) {
    testing::use_new_runtime_dir(dir_, apps_);
    return build_app(make_builder(testing::test_reporting()), std::move(app_context));
  }


  // The headless backend behind an application, reached through its handle; tests use it to start
  // the loop, simulate events and read logs.
  static shell::headless::Headless& headless(const shell::Application& app) {
    return shell::headless::of(app.handle());
  }

  // The test's temporary directory; it also serves as XDG_RUNTIME_DIR, and its "cache" folder
  // serves as XDG_CACHE_HOME.
  std::filesystem::path dir_;
  // Handed to use_new_runtime_dir along with dir_ each time new_app builds an application.
  int apps_ = 0;
};

TEST_F(StartupTest, ReleaseIsPackageNameAtVersionFormattedOnce) {
  EXPECT_EQ(error_report_release(), "kestrelon-desktop@2.0.32");
  // Comparing data() pointers shows that both calls hand back the same stored characters, so the
  // string is formatted once and then kept.
  EXPECT_EQ(error_report_release().data(), error_report_release().data());
}

TEST_F(StartupTest, TheContextIsBuiltOnTheStartUpThread) {
  auto built = build_app_context();
  ASSERT_NE(built, nullptr);
  // A freshly built context carries the production bundle identifier, the same one the
  // window-state path uses further down.
  EXPECT_EQ(built->config.identifier, build::PRODUCTION_IDENTIFIER);
}

TEST_F(StartupTest, BuilderGetsEverythingInStartUpOrder) {
  auto builder = make_builder(testing::test_reporting());
  std::vector<std::pair<Kind, std::string>> got;
  // Only kind and name are compared here; the managed-state entries have no name, so their types
  // are checked separately below.
  for (const auto& entry : builder.entries()) got.emplace_back(entry.kind, entry.name);
  const std::vector<std::pair<Kind, std::string>> expected = {
      {Kind::Plugin, "single-instance"}, {Kind::WebviewHook, ""},   {Kind::Plugin, "sentry"},
      {Kind::Plugin, "log"},             {Kind::Plugin, "deep-link"}, {Kind::Plugin, "process"},
      {Kind::Plugin, "notification"},    {Kind::Plugin, "clipboard-manager"}, {Kind::Plugin, "autostart"},
      {Kind::Plugin, "opener"},          {Kind::Plugin, "dialog"},    {Kind::Plugin, "fs"},
      {Kind::ManagedState, ""},          {Kind::ManagedState, ""},
      {Kind::ManagedState, ""},          {Kind::ManagedState, ""},
      {Kind::MenuBuilder, ""},
      {Kind::SetupHook, ""},             {Kind::CommandHandler, ""},
  };
  EXPECT_EQ(got, expected);
  // Only entries that carry a type are collected; the expected list holds four types, in the order
  // of the four ManagedState entries above.
  std::vector<std::type_index> states;
  for (const auto& entry : builder.entries())
    if (entry.type) states.push_back(*entry.type);
  EXPECT_EQ(states, (std::vector<std::type_index>{typeid(window::StartupFinished), typeid(window::HideAfterFullScreen),
                                                  typeid(ics_file::PendingIcsFile),
                                                  typeid(calendar_link::PendingCalendarLink)}));
}

TEST_F(StartupTest, ErrorReportsCarryTheReleaseAndTheEnvironment) {
  // The DSN and the environment name are the inputs; the release, session tracking and the
  // crash-reporter setting are expected to come from reporting_options itself.
  auto options = reporting_options({settings::ERROR_REPORTING_DSN}, "staging");
  EXPECT_EQ(options.dsn.text, settings::ERROR_REPORTING_DSN);
  EXPECT_EQ(options.release, "kestrelon-desktop@2.0.32");
  EXPECT_EQ(options.environment, "staging");
  EXPECT_TRUE(options.session_tracking);
  EXPECT_TRUE(options.crash_reporter);
  EXPECT_FALSE(options.debug);
  EXPECT_FALSE(options.allow_plain_http_loopback);
  // The companion would be this test program started again: the program's own tests cover it.
  options.crash_reporter = false;
  // Error reporting is started for real, but without the crash reporter; a null client would mean
  // the options were refused.
  auto client = shell::start_error_reporting(options);
  ASSERT_NE(client, nullptr);

  // An application with an empty builder and no context exists only to reach the headless backend,
  // which collects the reports.
  auto app = shell::build_application(shell::ShellBuilder(), nullptr);
  ASSERT_TRUE(app);
  shell::report_message("dock menu not installed");
  shell::report_error(shell::ShellError("window failed"));
  auto reports = headless(*app).error_reports();
  // One report from report_message and one from report_error; both must carry the release and
  // environment from the options above.
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& report : reports) {
    EXPECT_EQ(report.release, "kestrelon-desktop@2.0.32");
    EXPECT_EQ(report.environment, "staging");
  }
}

TEST_F(StartupTest, BuildsAndRunsSetupOnTheHeadlessBackend) {
  auto app = new_app();
  // Both flags begin false at build time; StartupFinished turns true only once setup has shown the
  // main window.
  EXPECT_FALSE(shell::managed_state<window::StartupFinished>(app.handle())->value);
  EXPECT_FALSE(shell::managed_state<window::HideAfterFullScreen>(app.handle())->value);
  // An empty run-event handler is enough here, because everything checked below is done by setup
  // itself.
  headless(app).start(app, {});
  EXPECT_NE(shell::managed_state<shell::plugins::UpdaterSettings>(app.handle()), nullptr);
  // The parse must succeed, since its result is dereferenced; the backend should then hold exactly
  // this one chord.
  auto chord = *shell::parse_hotkey("super+alt+KeyD");
  EXPECT_EQ(headless(app).registered_hotkeys(), std::vector<shell::Hotkey>{chord});
  auto pending = shell::managed_state<PendingNewEvent>(app.handle());
  ASSERT_NE(pending, nullptr);
  EXPECT_FALSE(pending->value);
  ASSERT_NE(shell::managed_state<loopback::LoopbackServers>(app.handle()), nullptr);
  // The main window is shown at the end of setup, and from then on start-up counts as finished.
  EXPECT_EQ(headless(app).window_labels(), std::vector<std::string>{"main"});
  EXPECT_TRUE(headless(app).window("main")->geometry.visible);
  EXPECT_TRUE(shell::managed_state<window::StartupFinished>(app.handle())->value);
}

TEST_F(StartupTest, LinksThatArriveBeforeSetupAreHeldAndHandledOnceItRuns) {
  auto app = new_app();
  // Calendar files and links can arrive before setup: their state exists from the build on.
  EXPECT_NE(shell::managed_state<ics_file::PendingIcsFile>(app.handle()), nullptr);
  EXPECT_NE(shell::managed_state<calendar_link::PendingCalendarLink>(app.handle()), nullptr);
  // Deep-link state is absent until setup runs, unlike the calendar states above, so the links
  // delivered next can only be held by the plug-in.
  EXPECT_EQ(shell::managed_state<deep_link::PendingDeepLinks>(app.handle()), nullptr);
  // Delivered before start, with one OAuth callback and one settings link; setup must pick up
  // both.
  ASSERT_TRUE(shell::deliver_opened_urls(app.handle(), {"kestrelon://connect?code=1", "kestrelon://settings/a"}));
  headless(app).start(app, {});
  auto links = shell::managed_state<deep_link::PendingDeepLinks>(app.handle());
  ASSERT_NE(links, nullptr);
  // peek leaves the callback queued, while take_settings_link removes the link; that is why the
  // queue holds two entries after the next delivery.
  EXPECT_EQ(links->peek_oauth_callback(), "/connect?code=1");
  EXPECT_EQ(links->take_settings_link(), "kestrelon://settings/a");
  // The listener stays registered: a later delivery is handled at once.
  ASSERT_TRUE(shell::deliver_opened_urls(app.handle(), {"kestrelon://connect?code=2"}));
  // Two entries: "code=1", which was peeked and never acknowledged, and "code=2", handled at once
  // by the listener that stayed registered.
  EXPECT_EQ(links->oauth_callbacks().size(), 2u);
}

TEST_F(StartupTest, TheDeepLinkListenerIsInPlaceBeforeTheMenuBarItem) {
  auto app = new_app();
  // A link that came before setup reaches the listener the moment it is registered.
  ASSERT_TRUE(shell::deliver_opened_urls(app.handle(), {"kestrelon://connect?code=early"}));
  // The menu-bar item says while it installs that it will not hear the computer wake: by then the link is queued.
  headless(app).set_failure(shell::headless::Operation::ObserveSystemWake, "no wake notifications here");
  // The outer optional records whether the tray spoke at all; the inner one records whether a
  // callback was queued at that moment.
  std::optional<std::optional<std::string>> queued_at_install;
  const int sink = shell::add_log_sink(shell::LogLevel::Warn, [&](const shell::LogRecord& record) {
    // Only the first tray record counts; records from other targets, and any later tray record,
    // are ignored.
    if (record.target != tray::LOG_TARGET || queued_at_install) return;
    auto links = shell::managed_state<deep_link::PendingDeepLinks>(app.handle());
    // If deep-link state does not exist yet, nullopt is stored, so the check at the end fails
    // rather than reading a missing queue.
    queued_at_install = links ? links->peek_oauth_callback() : std::nullopt;
  });
  headless(app).start(app, {});
  // The sink captures locals by reference, so it is removed before they go out of scope.
  shell::remove_log_sink(sink);
  ASSERT_TRUE(queued_at_install) << "the menu-bar item said nothing";
  EXPECT_EQ(*queued_at_install, "/connect?code=early");
}

TEST_F(StartupTest, AWindowThatCannotBeShownStillFinishesStartUp) {
  auto app = new_app();
  // With the window build failing, setup must still finish start-up and log the failure once, with
  // the target checked below.
  headless(app).set_failure(shell::headless::Operation::BuildWindow, "no display");
  headless(app).start(app, {});
  EXPECT_TRUE(headless(app).window_labels().empty());
  EXPECT_TRUE(shell::managed_state<window::StartupFinished>(app.handle())->value);
  std::vector<std::string> errors;
  for (const auto& record : headless(app).log_records())
    if (record.level == shell::LogLevel::Error && record.target == "kestrelon_desktop_lib::window")
      errors.push_back(record.text);
  EXPECT_EQ(errors, std::vector<std::string>{"Failed to show the window: no display"});
  // Later openers try again.
  headless(app).clear_failure(shell::headless::Operation::BuildWindow);
  // Once the failure is cleared, a later opener builds the main window, so the earlier failure
  // left nothing that blocks a retry.
  window::open_main_window_after_startup(app.handle());
  EXPECT_EQ(headless(app).window_labels(), std::vector<std::string>{"main"});
}

TEST_F(StartupTest, TheMainWindowComesBackWithTheStateOfThePreviousRun) {
  const auto config = dir_ / "config";
  // The size is 1111 × 777 and the position is (12, 34), followed by the four flags of
  // WindowGeometry; the second run must restore all of them as they are.
  const shell::WindowGeometry left{{1111, 777}, {12, 34}, false, true, true, false};
  {
    // The block ends this first application at its closing brace; the state file is checked only
    // after that.
    auto first = new_app();
    headless(first).services().set_user_config_dir(config);
    headless(first).start(first, {});
    // The geometry is set on the backend's window directly, and the resize event that follows is
    // what reports the change to the application.
    headless(first).window("main")->geometry = left;
    headless(first).simulate_window_event("main", shell::ResizedEvent{left.size});
  }
  ASSERT_TRUE(std::filesystem::exists(config / build::PRODUCTION_IDENTIFIER / ".window-state.json"));
  auto second = new_app();
  headless(second).services().set_user_config_dir(config);
  headless(second).start(second, {});
  ASSERT_NE(headless(second).window("main"), nullptr);
  EXPECT_EQ(headless(second).window("main")->geometry, left);
}

TEST_F(StartupTest, StoredWindowStateOfAnyShapeStillStartsWithAVisibleWindowOnScreen) {
  const auto config = dir_ / "config";
  const auto file = config / build::PRODUCTION_IDENTIFIER / ".window-state.json";
  struct Case {
    const char* what;
    std::function<void()> prepare;
  };
  // ofstream truncates by default, so each case writes its text over whatever the previous case
  // left.
  auto write = [&](const std::string& text) { std::ofstream(file, std::ios::binary) << text; };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file); }},
      {"over the bound", [&] { write(R"({"main": {"width": 900, "pad": ")" + std::string(1 << 20, 'x') + "\"}}"); }},
      {"truncated", [&] { write(R"({"main": {"width": 900, "hei)"); }},
      {"nested 20,000 deep", [&] { write(std::string(20000, '[') + std::string(20000, ']')); }},
      {"off every monitor", [&] { write(R"({"main": {"x": -100000, "y": -100000, "width": 1200, "height": 800}})"); }},
      {"huge and negative numbers", [&] { write(R"({"main": {"x": 1e300, "y": -1e300, "width": 1e300, "height": -1e300}})"); }},
      {"NaN as text", [&] { write(R"({"main": {"x": NaN, "y": "NaN", "width": "NaN", "height": 800}})"); }},
      {"hidden", [&] { write(R"({"main": {"x": 100, "y": 100, "width": 1000, "height": 700, "visible": false}})"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing the whole configuration folder first means each case starts with nothing but what
    // its prepare step makes.
    std::filesystem::remove_all(config);
    std::filesystem::create_directories(file.parent_path());
    // Runs after the parent folder is created, because mkfifo, create_symlink and the write lambda
    // all expect it to exist.
    c.prepare();
    auto app = new_app();
    headless(app).services().set_user_config_dir(config);
    headless(app).start(app, {});
    auto window = headless(app).window("main");
    ASSERT_NE(window, nullptr);
    const auto& geometry = window->geometry;
    EXPECT_TRUE(geometry.visible);
    // The one headless monitor is 1920 × 1080; the window's minimum is 800 × 600.
    EXPECT_GE(geometry.size.width, 800);
    EXPECT_LE(geometry.size.width, 1920);
    EXPECT_GE(geometry.size.height, 600);
    EXPECT_LE(geometry.size.height, 1080);
    // At least 64 pixels of the window must stay on the monitor horizontally; for a width of 1200,
    // x may range from -1136 to 1856.
    EXPECT_GE(geometry.position.x, -geometry.size.width + 64);
    EXPECT_LE(geometry.position.x, 1920 - 64);
    // The top edge stays on screen with at least 32 pixels below it: y lies between 0 and 1048.
    EXPECT_GE(geometry.position.y, 0);
    EXPECT_LE(geometry.position.y, 1080 - 32);
  }
}

TEST_F(StartupTest, AShortcutThatCannotBeRegisteredNeverEndsStartUpAndIsSaidOnce) {
  struct Row {
    const char* name;
    std::function<void(shell::headless::Headless&)> prepare;
    std::optional<std::string> said;  // logged and reported, once
  };
  const Row rows[] = {
      {"registered", [](auto&) {}, std::nullopt},
      {"taken by another program",
       [](auto& backend) {
         // The registration itself fails; the next row makes shortcuts unavailable across the
         // whole session instead.
         backend.set_failure(shell::headless::Operation::RegisterHotkey,
                             "the hot key <Super><Alt>d is taken by another program");
       },
       "global shortcut unavailable: the hot key <Super><Alt>d is taken by another program"},
      {"not offered by the session",
       [](auto& backend) { backend.set_hotkeys_unavailable("the desktop portal offers no global shortcuts"); },
       "global shortcut unavailable: the desktop portal offers no global shortcuts"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto app = new_app();
    row.prepare(headless(app));
    headless(app).start(app, {});
    // A row with text expects no registered chord, and the first row expects exactly the one
    // chord.
    EXPECT_EQ(headless(app).registered_hotkeys().size(), row.said ? 0u : 1u);
    // Everything after the shortcut ran: the window is up and start-up has finished.
    ASSERT_NE(headless(app).window("main"), nullptr);
    EXPECT_TRUE(headless(app).window("main")->geometry.visible);
    EXPECT_TRUE(shell::managed_state<window::StartupFinished>(app.handle())->value);
    EXPECT_NE(shell::managed_state<deep_link::PendingDeepLinks>(app.handle()), nullptr);
    const auto expected = row.said ? std::vector<std::string>{*row.said} : std::vector<std::string>{};
    // The same text is expected once in the warning log and once among the error reports; the
    // first row expects neither.
    EXPECT_EQ(testing::logged(headless(app), shell::LogLevel::Warn, "kestrelon_desktop_lib::global_shortcut"),
              expected);
    std::vector<std::string> reports;
    for (const auto& report : headless(app).error_reports()) reports.push_back(report.message);
    EXPECT_EQ(reports, expected);
  }
}

// One granted command: what it does on the GTK desktop, and how the main window's page calls it. Arguments may name
// what an earlier call answered ("@fs|open": the resource id it gave).
struct GrantedCommand {
  // The key as it appears after "plugin:" in the granted list; with_answers also stores each
  // answer under this key.
  std::string_view key;  // without "plugin:"
  std::string_view on_gtk;
  // Most commands act on the main window, so its label is the default argument.
  shell::Json args = shell::Json{{"label", "main"}};
  std::string_view refusal = {};  // set: refused with exactly this text, on any desktop
  bool called = true;             // false: it reaches beyond the machine; its own tests run it against 127.0.0.1
};

// The same text fills on_gtk and refusal, and called stays true, so each refused command is still
// sent and its rejection text compared exactly.
GrantedCommand refused(std::string_view key, std::string_view text, shell::Json args = shell::Json{{"label", "main"}}) {
  return {.key = key, .on_gtk = text, .args = std::move(args), .refusal = text};
}

// In the order they are called: what a call uses is made by an earlier one, and the process ends last.
std::vector<GrantedCommand> granted_commands() {
  using shell::Json;
  const Json main{{"label", "main"}};
  // The about icon's bytes, used wherever a command in the table needs image data.
  const Json png(std::vector<std::uint8_t>(menu::PRODUCTION_ABOUT_ICON.begin(), menu::PRODUCTION_ABOUT_ICON.end()));
  // "@menu|new" is replaced with the rid that the table's menu|new call answered, so every row
  // using this comes after that row.
  const Json menu{{"rid", "@menu|new"}, {"kind", "Menu"}};
  // "@item" and "@check" name the menu items that the test's start step makes through menu|new,
  // not rows of this table.
  const Json item{{"rid", "@item"}, {"kind", "MenuItem"}};
  const Json check{{"rid", "@check"}, {"kind", "Check"}};
  // One text, shared by every tray row, because no tray plug-in answers these keys.
  constexpr std::string_view tray = "plugin tray not found";
  return {
      {"app|bundle_type", "null: the program is installed from its build, not from a package"},
      {"app|identifier", "the bundle identifier of the configuration"},
      {"app|name", "the package name"},
      refused("app|register_listener", "application events (the back button) exist only on Android, not on Linux",
              {{"event", "back-button"}, {"handler", {{"__channel__", 1}}}}),
      refused("app|remove_listener", "application events (the back button) exist only on Android, not on Linux",
              {{"event", "back-button"}, {"channelId", 1}}),
      {"app|set_app_theme", "GTK's dark-theme preference for every window; null gives the desktop's back",
       {{"theme", nullptr}}},
      {"app|shell_version", "the framework's version"},
      {"app|supports_multiple_windows", "true"},
      {"app|version", "the configured version"},
      {"autostart|enable", "writes the XDG autostart entry"},
      {"autostart|is_enabled", "whether the XDG autostart entry is there"},
      {"autostart|disable", "removes the XDG autostart entry"},
      {"clipboard-manager|write_text", "GTK's clipboard", {{"text", "copied"}}},
      {"clipboard-manager|read_text", "GTK's clipboard"},
      {"clipboard-manager|write_image", "GTK's clipboard", {{"image", png}}},
      {"clipboard-manager|read_image", "GTK's clipboard, as an image resource"},
      {"clipboard-manager|clear", "GTK's clipboard"},
      {"deep-link|get_current", "the links the program was started with"},
      {"dialog|save", "GTK's file chooser; the chosen path becomes reachable through fs",
       {{"options", Json::object()}}},
      {"event|emit", "every web view's listeners", {{"event", "probe"}, {"payload", 1}}},
      {"event|emit_to", "that web view's listeners", {{"target", "main"}, {"event", "probe"}}},
      {"event|listen", "a listener of the page", {{"event", "probe"}, {"handler", {{"__channel__", 2}}}}},
      {"event|unlisten", "a listener of the page", {{"event", "probe"}, {"eventId", 2}}},
      {"fs|open", "opens a file the save dialog allowed",
       {{"path", "@dialog|save"}, {"options", {{"write", true}, {"create", true}}}}},
      {"fs|write", "writes to the open file", {{"rid", "@fs|open"}, {"data", png}}},
      {"image|from_bytes", "decodes a PNG", {{"bytes", png}}},
      {"image|from_path", "decodes a PNG file that fs may reach", {{"path", "@dialog|save"}}},
      {"image|new", "an image of RGBA pixels", {{"rgba", Json::array({0, 0, 0, 0})}, {"width", 1}, {"height", 1}}},
      {"image|rgba", "the image's pixels", {{"rid", "@image|new"}}},
      {"image|size", "the image's size", {{"rid", "@image|new"}}},
      {"log|log", "a record of the program's log", {{"level", 3}, {"message", "from the page"}}},
      {"menu|new", "a menu the page holds",
       {{"kind", "Menu"}, {"options", {{"items", Json::array({Json::array({"@check", "Check"}),
                                                              Json::array({"@icon", "Icon"})})}}}}},
      {"menu|create_default", "the framework's default menu"},
      {"menu|append", "", {{"rid", "@menu|new"}, {"kind", "Menu"}, {"items", Json::array({"@item", "MenuItem"})}}},
      {"menu|prepend", "", {{"rid", "@menu|new"}, {"kind", "Menu"}, {"items", Json::array({"@item", "MenuItem"})}}},
      {"menu|insert", "",
       {{"rid", "@menu|new"}, {"kind", "Menu"}, {"items", Json::array({"@item", "MenuItem"})}, {"position", 1}}},
      {"menu|items", "", menu},
      {"menu|get", "", {{"rid", "@menu|new"}, {"kind", "Menu"}, {"id", "probe-item"}}},
      {"menu|remove", "", {{"rid", "@menu|new"}, {"kind", "Menu"}, {"item", Json::array({"@item", "MenuItem"})}}},
      {"menu|remove_at", "", {{"rid", "@menu|new"}, {"kind", "Menu"}, {"position", 0}}},
      {"menu|text", "", item},
      {"menu|set_text", "redrawn where the menu is shown", {{"rid", "@item"}, {"kind", "MenuItem"}, {"text", "Go"}}},
      {"menu|is_enabled", "", item},
      {"menu|set_enabled", "redrawn where the menu is shown",
       {{"rid", "@item"}, {"kind", "MenuItem"}, {"enabled", false}}},
      {"menu|is_checked", "", check},
      {"menu|set_checked", "redrawn where the menu is shown",
       {{"rid", "@check"}, {"kind", "Check"}, {"checked", true}}},
      {"menu|set_accelerator", "a GTK accelerator where the menu is shown",
       {{"rid", "@item"}, {"kind", "MenuItem"}, {"accelerator", "CmdOrCtrl+K"}}},
      {"menu|set_icon", "an image beside the item's text (GtkImageMenuItem)",
       {{"rid", "@icon"}, {"kind", "Icon"}, {"icon", png}}},
      {"menu|popup", "a GtkMenu over the window", menu},
      {"menu|set_as_app_menu", "the menu bar above every window's web view", menu},
      {"menu|set_as_window_menu", "the menu bar above this window's web view", menu},
      refused("menu|set_as_help_menu_for_nsapp", "the application's Help menu exists only on macOS, not on Linux",
              menu),
      refused("menu|set_as_windows_menu_for_nsapp", "the application's Window menu exists only on macOS, not on Linux",
              menu),
      {"notification|is_permission_granted", "whether a notification server is on the session bus"},
      {"notification|request_permission", "granted when a notification server is on the session bus"},
      {"notification|permission_state", "granted when a notification server is on the session bus"},
      {"notification|check_permissions", "granted when a notification server is on the session bus"},
      {"notification|register_action_types", "the buttons of later notifications",
       {{"types", Json::array({{{"id", "reply"}, {"actions", Json::array({{{"id", "ok"}, {"title", "OK"}}})}}})}}},
      {"notification|register_listener", "hears the buttons the user chooses",
       {{"event", "actionPerformed"}, {"handler", {{"__channel__", 3}}}}},
      {"notification|remove_listener", "", {{"event", "actionPerformed"}, {"channelId", 3}}},
      {"notification|notify", "Notify to org.freedesktop.Notifications",
       {{"options", {{"id", 1}, {"title", "Kestrelon"}}}}},
      {"notification|show", "Notify to org.freedesktop.Notifications", {{"options", {{"title", "Kestrelon"}}}}},
      {"notification|batch", "Notify to org.freedesktop.Notifications, one each",
       {{"notifications", Json::array({{{"title", "Kestrelon"}}})}}},
      {"notification|get_active", "the notifications shown that the server has not closed"},
      {"notification|remove_active", "CloseNotification for those the server still shows",
       {{"notifications", Json::array({{{"id", 1}}})}}},
      {"notification|get_pending", "[]: scheduling is refused, so nothing waits"},
      {"notification|cancel", "nothing: nothing waits", {{"notifications", Json::array({1})}}},
      refused("notification|create_channel", "notification channels exist only on Android, not on Linux",
              {{"id", "alerts"}, {"name", "Alerts"}}),
      refused("notification|delete_channel", "notification channels exist only on Android, not on Linux",
              {{"id", "alerts"}}),
      {"notification|list_channels", "[]: a Linux desktop has no channels"},
      {"opener|open_url", "GIO's default handler, within the opener's scope", {{"url", "https://example.com/"}}},
      {"opener|reveal_item_in_dir", "the file manager (org.freedesktop.FileManager1), else the folder opened",
       {{"path", "/"}}},
      {"path|basename", "", {{"path", "/a/b.ics"}}},
      {"path|dirname", "", {{"path", "/a/b.ics"}}},
      {"path|extname", "", {{"path", "/a/b.ics"}}},
      {"path|is_absolute", "", {{"path", "/a/b.ics"}}},
      {"path|join", "", {{"paths", Json::array({"a", "b"})}}},
      {"path|normalize", "", {{"path", "/a/./b/../c"}}},
      {"path|resolve", "", {{"paths", Json::array({"/a", "b"})}}},
      {"path|resolve_directory", "the XDG folders", {{"directory", 21}}},
      {"resources|close", "releases what the page holds", {{"rid", "@image|from_bytes"}}},
      {"sentry|breadcrumb", "kept for the next error report", {{"breadcrumb", {{"message", "from the page"}}}}},
      {.key = "sentry|envelope", .on_gtk = "sent to the error-reporting service", .called = false},
      {"sentry|scope", "what the native side adds to every report"},
      refused("tray|get_by_id", tray), refused("tray|new", tray), refused("tray|remove_by_id", tray),
      refused("tray|set_icon", tray), refused("tray|set_icon_as_template", tray),
      refused("tray|set_icon_with_as_template", tray), refused("tray|set_menu", tray),
      refused("tray|set_show_menu_on_left_click", tray), refused("tray|set_temp_dir_path", tray),
      refused("tray|set_title", tray), refused("tray|set_tooltip", tray), refused("tray|set_visible", tray),
      {.key = "updater|check", .on_gtk = "asks the update feed", .called = false},
      {.key = "updater|download", .on_gtk = "downloads and checks the signed update", .called = false},
      {.key = "updater|install", .on_gtk = "unpacks beside the installed version and switches to it", .called = false},
      {.key = "updater|download_and_install", .on_gtk = "both", .called = false},
      {"webview|get_all_webviews", "the window's one web view"},
      {"webview|webview_position", "the web view's allocation in the window: below the menu bar"},
      {"webview|webview_size", "the web view's allocation: the window less the menu bar"},
      refused("webview|internal_toggle_devtools", "the developer tools are not available in this build"),
      {"window|title", "the GtkWindow's title"},
      {"window|theme", "the dark or light variant GTK draws"},
      {"window|set_theme", "GTK's dark-theme preference (GTK 3 has one for all windows); null: the application's",
       {{"label", "main"}, {"value", "dark"}}},
      {"window|scale_factor", "GDK's scale factor"},
      {"window|is_visible", ""}, {"window|is_focused", ""}, {"window|is_fullscreen", ""},
      {"window|is_maximized", ""}, {"window|is_minimized", "GDK's iconified state"}, {"window|is_decorated", ""},
      {"window|is_resizable", ""}, {"window|is_maximizable", "as resizable: GTK maximises what it resizes"},
      {"window|is_minimizable", "true"}, {"window|is_closable", "deletable"},
      {"window|is_always_on_top", "GDK's above state"}, {"window|is_enabled", "sensitive"},
      {"window|inner_position", "the GDK window's origin"}, {"window|outer_position", "the frame's origin"},
      {"window|inner_size", ""}, {"window|outer_size", "the frame's size"},
      {"window|show", ""}, {"window|set_focus", "presents the window"},
      {"window|start_dragging", "a move with the pointer, from the page's own press (refused without one)"},
      {"window|internal_toggle_maximize", ""},
      {"window|get_all_windows", ""}, {"window|available_monitors", "GDK's monitors"},
      {"window|primary_monitor", ""}, {"window|current_monitor", ""},
      {"window|monitor_from_point", "", {{"x", 10}, {"y", 10}}}, {"window|cursor_position", "the pointer, from GDK"},
      refused("window|activity_name", "activity names exist only on Android, not on Linux"),
      refused("window|scene_identifier", "scene identifiers exist only on iOS, not on Linux"),
      {"process|restart", "starts the program again, then ends this one"},
      {"process|exit", "ends the process with the code", {{"code", 0}}},
  };
}

// What an earlier call answered, in place of each "@name" in the arguments: a resource id, or the first element
// (the id) of an answer such as [rid, id].
shell::Json with_answers(const shell::Json& args, const std::map<std::string, shell::Json>& answers) {
  // A string beginning with '@' names an earlier answer; answers.at throws std::out_of_range when
  // no call has stored that name yet.
  if (args.is_string() && args.get_ref<const std::string&>().starts_with('@')) {
    const auto& answer = answers.at(args.get<std::string>().substr(1));
    // For example, an answer [7, "probe-item"] stands in as 7, while an answer that is a plain id
    // stands in as it is.
    return answer.is_array() ? answer.at(0) : answer;
  }
  shell::Json resolved = args;
  // Objects and arrays are walked value by value, so a reference nested anywhere in the arguments
  // is resolved; any other value is copied unchanged.
  if (resolved.is_structured())
    for (auto& value : resolved) value = with_answers(value, answers);
  return resolved;
}

// Every granted key once, called from the main window's page: a command that cannot work on Linux is refused with a
// text that names the platform; "tray" has no plug-in (the menu-bar item is native); every other command answers.
TEST_F(StartupTest, EveryGrantedCommandDoesItsJobOrSaysWhyItCannot) {
  ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);  // launch at login writes its entry here
  const auto table = granted_commands();
  std::vector<std::string> keys;
  for (const auto& row : table) keys.push_back("plugin:" + std::string(row.key));
  // Only the table's keys are sorted, so the comparison holds only if the grants iterate in key
  // order.
  std::ranges::sort(keys);
  std::vector<std::string> granted;
  for (const auto& [key, grants] : context()->grants.granted_commands) granted.push_back(key);
  ASSERT_EQ(keys, granted);

  std::optional<shell::Application> app;
  std::map<std::string, shell::Json> answers;
  // Each command is sent as the page at the app's own origin would send it; an empty reply means
  // it went unanswered within five seconds.
  auto call = [&](const std::string& key, shell::Json body) -> std::optional<shell::Reply> {
    auto& backend = headless(*app);
    auto pending = backend.send_command("main", "kestrelon-app://localhost/index.html", "plugin:" + key,
                                        with_answers(body, answers));
    backend.pump_until([&] { return pending->answered(); }, std::chrono::milliseconds(5000));
    return pending->reply();
  };
  // Restarting replaces the application in place, so answers from before a restart stay in the
  // map.
  auto start = [&] {
    app.emplace(new_app());
    headless(*app).start(*app, {});
    // Scripts the file chooser, so dialog|save answers with saved.png in the test directory, which
    // fs|open and image|from_path use next.
    headless(*app).services().script_file_dialog(dir_ / "saved.png");
    // Menu items the menu commands work on.
    for (const auto& [name, kind, options] :
         {std::tuple{"item", "MenuItem", shell::Json{{"id", "probe-item"}, {"text", "Probe"}}},
          std::tuple{"check", "Check", shell::Json{{"text", "Probe"}, {"checked", false}}},
          std::tuple{"icon", "Icon", shell::Json{{"text", "Probe"}}}}) {
      // Makes the three items that the table's menu rows refer to as "@item", "@check" and
      // "@icon", storing each answer under that name.
      auto made = call("menu|new", shell::Json{{"kind", kind}, {"options", options}});
      ASSERT_TRUE(made && std::holds_alternative<shell::Json>(*made)) << name;
      answers[name] = std::get<shell::Json>(*made);
    }
  };
  start();
  for (const auto& row : table) {
    SCOPED_TRACE(row.key);
    // Rows that reach beyond the machine are skipped here; their own tests run them.
    if (!row.called) continue;
    // Each end of the process is a process of its own.
    if (row.key.starts_with("process|") && headless(*app).loop_ended()) start();
    auto reply = call(std::string(row.key), row.args);
    ASSERT_TRUE(reply) << "not answered";
    const auto* rejection = std::get_if<shell::Rejection>(&*reply);
    if (!row.refusal.empty()) {
      // A refused row must answer with a rejection carrying exactly this text; any other answer is
      // shown as "answered".
      EXPECT_EQ(rejection ? rejection->text : "answered", row.refusal);
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, which is exactly when
    // rejection is non-null.
    ASSERT_EQ(rejection, nullptr) << rejection->text;
    // Stored under the row's key, so a later "@key" argument can use the answer, for example
    // "@fs|open" in fs|write.
    if (const auto* json = std::get_if<shell::Json>(&*reply)) answers[std::string(row.key)] = *json;
  }
  // The last row, process|exit, must leave the loop ended.
  EXPECT_TRUE(headless(*app).loop_ended());
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(StartupTest, InfoRecordsReachTheWebViewDebugOnesDoNotAndNothingReachesStandardOutput) {
  auto app = new_app();
  shell::WindowSettings window;
  window.label = "main";
  // The window is built directly, without start, so the records below are the only log traffic
  // that reaches it.
  ASSERT_TRUE(shell::build_window(app.handle(), window));
  shell::log_message(shell::LogLevel::Info, "kestrelon_desktop_lib::tray", "agenda updated");
  shell::log_message(shell::LogLevel::Debug, "kestrelon_desktop_lib::tray", "agenda unchanged");
  std::vector<shell::Json> forwarded;
  for (const auto& event : headless(app).emitted("main"))
    if (event.event == shell::plugins::LOG_EVENT) forwarded.push_back(event.payload);
  // The Info record reaches the page with level 3; the Debug record is missing from the forwarded
  // events.
  EXPECT_EQ(forwarded, (std::vector<shell::Json>{{{"level", 3}, {"message", "agenda updated"}}}));
  EXPECT_TRUE(headless(app).stdout_lines().empty());
}

TEST_F(StartupTest, AnEndedContentProcessReloadsThePageAndAFailedReloadLeavesNoTrace) {
  auto app = new_app();
  std::vector<std::size_t> run_events;
  headless(app).start(app, [&](const shell::ShellHandle&, const shell::RunEvent& event) {
    run_events.push_back(event.index());
  });
  // Setup has shown the main window.
  ASSERT_EQ(headless(app).window_labels(), std::vector<std::string>{"main"});
  auto webview = headless(app).webview("main");
  // Counted after start, so only run events caused by the two simulated endings would change the
  // count.
  auto seen_run_events = run_events.size();

  headless(app).simulate_content_process_ended("main");
  // The first ending reloads the page once.
  EXPECT_EQ(webview->reload_count(), 1);

  auto logs_before = headless(app).log_records().size();
  headless(app).set_failure(shell::headless::Operation::Reload, "content process gone");
  headless(app).simulate_content_process_ended("main");
  headless(app).pump();
  // With reloading failing, the count stays at 1, and the checks that follow require that the
  // failure leaves no log record, report, error line or run event.
  EXPECT_EQ(webview->reload_count(), 1);
  EXPECT_EQ(headless(app).log_records().size(), logs_before);
  EXPECT_TRUE(headless(app).error_reports().empty());
  EXPECT_TRUE(headless(app).stderr_lines().empty());
  EXPECT_EQ(run_events.size(), seen_run_events);
}

// setup_app called directly: a failing step returns its error and the later steps do not run.
TEST_F(StartupTest, SetupStepsRunInOrderAndTheFirstFailureEndsSetup) {
  {
    // An empty updater entry makes setup fail at the updater step; the shortcut registered later
    // must then be absent.
    auto app = new_app(context_with_updater(shell::Json::object()));
    auto result = setup_app(app.handle());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().to_string().find("updater") != std::string::npos) << result.error().to_string();
    EXPECT_TRUE(headless(app).registered_hotkeys().empty());
  }
  {
    // Without a bundle identifier the window state has no directory. (Nor would a single instance have a
    // socket, so this application is built without one.)
    auto nameless = std::make_shared<shell::AppContext>(run_inner(embedded_assets()));
    // With an empty identifier, the window-state step has no directory to use.
    nameless->config.identifier.clear();
    // An empty builder, so no single-instance plug-in needs a socket for the nameless identifier.
    auto app = shell::build_application(shell::ShellBuilder(), std::move(nameless));
    ASSERT_TRUE(app);
    auto result = setup_app(app->handle());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().to_string().find("window-state") != std::string::npos) << result.error().to_string();
    // Updater settings exist, so the updater step ran before the window-state step failed, and the
    // missing chord shows the later steps did not run.
    EXPECT_NE(shell::managed_state<shell::plugins::UpdaterSettings>(app->handle()), nullptr);
    EXPECT_TRUE(headless(*app).registered_hotkeys().empty());
  }
}

// ---- fatal paths -------------------------------------------------------------------------------------------

using StartupDeathTest = StartupTest;

TEST_F(StartupDeathTest, AStartUpThreadThatCannotStartIsFatal) {
  // The process must die with this message when the start-up thread cannot be created for the
  // given argument.
  EXPECT_DEATH(build_app_context(SIZE_MAX - 4095), "unable to create thread with 8MiB stack: .+\n");
}

TEST_F(StartupDeathTest, ADsnThatDoesNotParseIsFatal) {
  // Both a DSN that looks like a URL and plain text must end the process with the DSN message.
  EXPECT_DEATH(reporting_options({"https://o0.ingest.kestrelon.invalid/0"}, "production"), "invalid value for DSN: .+\n");
  EXPECT_DEATH(reporting_options({"not a dsn"}, "production"), "invalid value for DSN: .+\n");
}

TEST_F(StartupDeathTest, AFailingPluginOrMenuBuilderStopsStartUpBeforeAnyWindow) {
  // A plug-in whose initialize fails ends the process during build_app, and the message names the
  // plug-in and its error.
  EXPECT_DEATH(
      {
        auto builder = make_builder(testing::test_reporting());
        shell::Plugin broken;
        broken.name = "broken";
        broken.initialize = [](const shell::ShellHandle&) -> shell::Result<void> { return shell::fail("boom"); };
        builder.add_plugin(std::move(broken));
        build_app(std::move(builder), context());
      },
      "Error while starting Kestrelon: failed to initialize plugin `broken`: boom\n");
  // A failing menu builder ends start-up with its own error text after the common prefix.
  EXPECT_DEATH(
      {
        auto builder = make_builder(testing::test_reporting());
        builder.set_menu_builder([](const shell::ShellHandle&) -> shell::Result<shell::Menu> {
          return shell::fail("no menu today");
        });
        build_app(std::move(builder), context());
      },
      "Error while starting Kestrelon: no menu today\n");
}

}  // namespace
}  // namespace kestrelon_desktop_lib
