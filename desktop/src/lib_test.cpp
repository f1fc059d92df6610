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
    GTEST_FLAG_SET(death_test_style, "fast");
    char pattern[] = "/tmp/kestrelon-startup-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  static std::shared_ptr<const shell::AppContext> context() {
    static auto built = build_app_context();
    return built;
  }

  // A context like the compiled-in one with its "updater" entry replaced.
  static std::shared_ptr<const shell::AppContext> context_with_updater(shell::Json entry) {
    auto changed = std::make_shared<shell::AppContext>(run_inner(embedded_assets()));
    changed->config.plugins["updater"] = std::move(entry);
    return changed;
  }

  shell::Application new_app(std::shared_ptr<const shell::AppContext> app_context = context()) {
    testing::use_new_runtime_dir(dir_, apps_);
    return build_app(make_builder(testing::test_reporting()), std::move(app_context));
  }


  static shell::headless::Headless& headless(const shell::Application& app) {
    return shell::headless::of(app.handle());
  }

  std::filesystem::path dir_;
  int apps_ = 0;
};

TEST_F(StartupTest, ReleaseIsPackageNameAtVersionFormattedOnce) {
  EXPECT_EQ(error_report_release(), "kestrelon-desktop@2.0.32");
  EXPECT_EQ(error_report_release().data(), error_report_release().data());
}

TEST_F(StartupTest, TheContextIsBuiltOnTheStartUpThread) {
  auto built = build_app_context();
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->config.identifier, build::PRODUCTION_IDENTIFIER);
}

TEST_F(StartupTest, BuilderGetsEverythingInStartUpOrder) {
  auto builder = make_builder(testing::test_reporting());
  std::vector<std::pair<Kind, std::string>> got;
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
  std::vector<std::type_index> states;
  for (const auto& entry : builder.entries())
    if (entry.type) states.push_back(*entry.type);
  EXPECT_EQ(states, (std::vector<std::type_index>{typeid(window::StartupFinished), typeid(window::HideAfterFullScreen),
                                                  typeid(ics_file::PendingIcsFile),
                                                  typeid(calendar_link::PendingCalendarLink)}));
}

TEST_F(StartupTest, ErrorReportsCarryTheReleaseAndTheEnvironment) {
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
  auto client = shell::start_error_reporting(options);
  ASSERT_NE(client, nullptr);

  auto app = shell::build_application(shell::ShellBuilder(), nullptr);
  ASSERT_TRUE(app);
  shell::report_message("dock menu not installed");
  shell::report_error(shell::ShellError("window failed"));
  auto reports = headless(*app).error_reports();
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& report : reports) {
    EXPECT_EQ(report.release, "kestrelon-desktop@2.0.32");
    EXPECT_EQ(report.environment, "staging");
  }
}

TEST_F(StartupTest, BuildsAndRunsSetupOnTheHeadlessBackend) {
  auto app = new_app();
  EXPECT_FALSE(shell::managed_state<window::StartupFinished>(app.handle())->value);
  EXPECT_FALSE(shell::managed_state<window::HideAfterFullScreen>(app.handle())->value);
  headless(app).start(app, {});
  EXPECT_NE(shell::managed_state<shell::plugins::UpdaterSettings>(app.handle()), nullptr);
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
  EXPECT_EQ(shell::managed_state<deep_link::PendingDeepLinks>(app.handle()), nullptr);
  ASSERT_TRUE(shell::deliver_opened_urls(app.handle(), {"kestrelon://connect?code=1", "kestrelon://settings/a"}));
  headless(app).start(app, {});
  auto links = shell::managed_state<deep_link::PendingDeepLinks>(app.handle());
  ASSERT_NE(links, nullptr);
  EXPECT_EQ(links->peek_oauth_callback(), "/connect?code=1");
  EXPECT_EQ(links->take_settings_link(), "kestrelon://settings/a");
  // The listener stays registered: a later delivery is handled at once.
  ASSERT_TRUE(shell::deliver_opened_urls(app.handle(), {"kestrelon://connect?code=2"}));
  EXPECT_EQ(links->oauth_callbacks().size(), 2u);
}

TEST_F(StartupTest, TheDeepLinkListenerIsInPlaceBeforeTheMenuBarItem) {
  auto app = new_app();
  // A link that came before setup reaches the listener the moment it is registered.
  ASSERT_TRUE(shell::deliver_opened_urls(app.handle(), {"kestrelon://connect?code=early"}));
  // The menu-bar item says while it installs that it will not hear the computer wake: by then the link is queued.
  headless(app).set_failure(shell::headless::Operation::ObserveSystemWake, "no wake notifications here");
  std::optional<std::optional<std::string>> queued_at_install;
  const int sink = shell::add_log_sink(shell::LogLevel::Warn, [&](const shell::LogRecord& record) {
    if (record.target != tray::LOG_TARGET || queued_at_install) return;
    auto links = shell::managed_state<deep_link::PendingDeepLinks>(app.handle());
    queued_at_install = links ? links->peek_oauth_callback() : std::nullopt;
  });
  headless(app).start(app, {});
  shell::remove_log_sink(sink);
  ASSERT_TRUE(queued_at_install) << "the menu-bar item said nothing";
  EXPECT_EQ(*queued_at_install, "/connect?code=early");
}

TEST_F(StartupTest, AWindowThatCannotBeShownStillFinishesStartUp) {
  auto app = new_app();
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
  window::open_main_window_after_startup(app.handle());
  EXPECT_EQ(headless(app).window_labels(), std::vector<std::string>{"main"});
}

TEST_F(StartupTest, TheMainWindowComesBackWithTheStateOfThePreviousRun) {
  const auto config = dir_ / "config";
  const shell::WindowGeometry left{{1111, 777}, {12, 34}, false, true, true, false};
  {
    auto first = new_app();
    headless(first).services().set_user_config_dir(config);
    headless(first).start(first, {});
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
    std::filesystem::remove_all(config);
    std::filesystem::create_directories(file.parent_path());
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
    EXPECT_GE(geometry.position.x, -geometry.size.width + 64);
    EXPECT_LE(geometry.position.x, 1920 - 64);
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
    EXPECT_EQ(headless(app).registered_hotkeys().size(), row.said ? 0u : 1u);
    // Everything after the shortcut ran: the window is up and start-up has finished.
    ASSERT_NE(headless(app).window("main"), nullptr);
    EXPECT_TRUE(headless(app).window("main")->geometry.visible);
    EXPECT_TRUE(shell::managed_state<window::StartupFinished>(app.handle())->value);
    EXPECT_NE(shell::managed_state<deep_link::PendingDeepLinks>(app.handle()), nullptr);
    const auto expected = row.said ? std::vector<std::string>{*row.said} : std::vector<std::string>{};
    EXPECT_EQ(testing::logged(headless(app), shell::LogLevel::Warn, "kestrelon_desktop_lib::global_shortcut"),
              expected);
    std::vector<std::string> reports;
    for (const auto& report : headless(app).error_reports()) reports.push_back(report.message);
    EXPECT_EQ(reports, expected);
  }
}

// Every granted key, called from the main window's page with valid arguments, reaches its plug-in. Only "tray" has
// no plug-in (the menu-bar item is native); the updater's commands are left uncalled here, since they reach out to
// the update feed.
TEST_F(StartupTest, EveryGrantedCommandReachesItsPlugin) {
  ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);  // launch at login writes its entry here
  auto app = new_app();
  auto& backend = headless(app);
  backend.start(app, {});
  backend.services().script_file_dialog(std::nullopt);  // the save dialog is cancelled

  const shell::Json channel{{"__channel__", 1}};
  const std::map<std::string, shell::Json> args = {
      {"plugin:app|register_listener", {{"event", "back-button"}, {"handler", channel}}},
      {"plugin:app|remove_listener", {{"event", "back-button"}, {"channelId", 1}}},
      {"plugin:app|set_app_theme", {{"theme", nullptr}}},
      {"plugin:clipboard-manager|write_text", {{"text", "copied"}}},
      {"plugin:dialog|save", {{"options", shell::Json::object()}}},
      {"plugin:event|emit", {{"event", "probe"}, {"payload", 1}}},
      {"plugin:event|emit_to", {{"target", "main"}, {"event", "probe"}}},
      {"plugin:event|listen", {{"event", "probe"}, {"handler", shell::Json{{"__channel__", 2}}}}},
      {"plugin:event|unlisten", {{"event", "probe"}, {"eventId", 2}}},
      {"plugin:fs|open", {{"path", "/nonexistent/file"}, {"options", shell::Json::object()}}},
      {"plugin:fs|write", {{"path", "/nonexistent/file"}, {"data", shell::Json::array()}}},
      {"plugin:image|new", {{"rgba", shell::Json::array({0, 0, 0, 0})}, {"width", 1}, {"height", 1}}},
      {"plugin:image|rgba", {{"rid", 1}}},
      {"plugin:image|size", {{"rid", 1}}},
      {"plugin:log|log", {{"level", 3}, {"message", "from the page"}}},
      {"plugin:menu|new", {{"kind", "Menu"}, {"options", shell::Json::object()}}},
      {"plugin:notification|notify", {{"options", {{"title", "Kestrelon"}}}}},
      {"plugin:notification|show", {{"options", {{"title", "Kestrelon"}}}}},
      {"plugin:notification|batch", {{"notifications", shell::Json::array({{{"title", "Kestrelon"}}})}}},
      {"plugin:opener|open_url", {{"url", "https://example.com/"}}},
      {"plugin:opener|reveal_item_in_dir", {{"path", "/"}}},
      {"plugin:path|join", {{"paths", shell::Json::array({"a", "b"})}}},
      {"plugin:process|exit", {{"code", 0}}},
      {"plugin:resources|close", {{"rid", 1}}},
  };
  std::vector<std::string> keys;
  for (const auto& [key, grants] : context()->grants.granted_commands)
    if (!key.starts_with("plugin:updater|")) keys.push_back(key);
  // Ending the process comes last.
  std::ranges::stable_partition(keys, [](const std::string& key) { return !key.starts_with("plugin:process|"); });
  ASSERT_EQ(keys.size(), 134u);

  std::size_t tray = 0;
  for (const auto& key : keys) {
    auto found = args.find(key);
    shell::Json body = found != args.end() ? found->second : shell::Json{{"label", "main"}};
    auto pending = backend.send_command("main", "kestrelon-app://localhost/index.html", key, std::move(body));
    backend.pump_until([&] { return pending->answered(); }, std::chrono::milliseconds(2000));
    auto reply = pending->reply();
    ASSERT_TRUE(reply) << key << " was not answered";
    const auto* rejection = std::get_if<shell::Rejection>(&*reply);
    if (key.starts_with("plugin:tray|")) {
      ++tray;
      EXPECT_TRUE(rejection && rejection->text == "plugin tray not found") << key;
      continue;
    }
    if (rejection == nullptr) continue;
    EXPECT_EQ(rejection->text.find("not found"), std::string::npos) << key << ": " << rejection->text;
    EXPECT_EQ(rejection->text.find("not allowed by ACL"), std::string::npos) << key << ": " << rejection->text;
  }
  EXPECT_EQ(tray, 12u);
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(StartupTest, InfoRecordsReachTheWebViewDebugOnesDoNotAndNothingReachesStandardOutput) {
  auto app = new_app();
  shell::WindowSettings window;
  window.label = "main";
  ASSERT_TRUE(shell::build_window(app.handle(), window));
  shell::log_message(shell::LogLevel::Info, "kestrelon_desktop_lib::tray", "agenda updated");
  shell::log_message(shell::LogLevel::Debug, "kestrelon_desktop_lib::tray", "agenda unchanged");
  std::vector<shell::Json> forwarded;
  for (const auto& event : headless(app).emitted("main"))
    if (event.event == shell::plugins::LOG_EVENT) forwarded.push_back(event.payload);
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
  auto seen_run_events = run_events.size();

  headless(app).simulate_content_process_ended("main");
  EXPECT_EQ(webview->reload_count(), 1);

  auto logs_before = headless(app).log_records().size();
  headless(app).set_failure(shell::headless::Operation::Reload, "content process gone");
  headless(app).simulate_content_process_ended("main");
  headless(app).pump();
  EXPECT_EQ(webview->reload_count(), 1);
  EXPECT_EQ(headless(app).log_records().size(), logs_before);
  EXPECT_TRUE(headless(app).error_reports().empty());
  EXPECT_TRUE(headless(app).stderr_lines().empty());
  EXPECT_EQ(run_events.size(), seen_run_events);
}

// setup_app called directly: a failing step returns its error and the later steps do not run.
TEST_F(StartupTest, SetupStepsRunInOrderAndTheFirstFailureEndsSetup) {
  {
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
    nameless->config.identifier.clear();
    auto app = shell::build_application(shell::ShellBuilder(), std::move(nameless));
    ASSERT_TRUE(app);
    auto result = setup_app(app->handle());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().to_string().find("window-state") != std::string::npos) << result.error().to_string();
    EXPECT_NE(shell::managed_state<shell::plugins::UpdaterSettings>(app->handle()), nullptr);
    EXPECT_TRUE(headless(*app).registered_hotkeys().empty());
  }
}

// ---- fatal paths -------------------------------------------------------------------------------------------

using StartupDeathTest = StartupTest;

TEST_F(StartupDeathTest, AStartUpThreadThatCannotStartIsFatal) {
  EXPECT_DEATH(build_app_context(SIZE_MAX - 4095), "unable to create thread with 8MiB stack: .+\n");
}

TEST_F(StartupDeathTest, ADsnThatDoesNotParseIsFatal) {
  EXPECT_DEATH(reporting_options({"https://o0.ingest.kestrelon.invalid/0"}, "production"), "invalid value for DSN: .+\n");
  EXPECT_DEATH(reporting_options({"not a dsn"}, "production"), "invalid value for DSN: .+\n");
}

TEST_F(StartupDeathTest, AFailingPluginOrMenuBuilderStopsStartUpBeforeAnyWindow) {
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
