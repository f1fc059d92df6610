/*
 * Tests the app plug-in by invoking its commands as "plugin:app|<command>" through a PluginApp,
 * which returns either a JSON reply or a rejection text. Commands that read the context are
 * checked against a context built by product_context. set_app_theme is checked against the
 * headless services' recorded theme and their count of theme changes. The two listener commands
 * are checked against their fixed Linux refusal.
 */
#include <gtest/gtest.h>

#include "plugins/plugin_test_support.hpp"
#include "plugins/built_in_plugins.hpp"
#include "shell/plugins.hpp"

namespace shell {
namespace {

using test_support::json_of;
using test_support::PluginApp;
using test_support::rejection_of;

// Only the package name and version are set here; the identifier the tests expect comes from
// granting_context. config.version is left empty, so the version command falls back to the package
// version.
std::shared_ptr<AppContext> product_context(const std::vector<Plugin>& plugins) {
  auto context = test_support::granting_context(plugins);
  context->package_info.name = "Kestrelon";
  context->package_info.version = SemVer::parse("2.0.32").value();
  return context;
}

TEST(AppPluginTest, TellsWhatTheContextHolds) {
  std::vector<Plugin> plugins{};
  PluginApp app(plugins, nullptr, product_context(plugins));
  // With no configured version, value_or falls back to package_info.version.to_string(), so the
  // "2.0.32" parsed above comes back unchanged.
  EXPECT_EQ(json_of(app.invoke("plugin:app|version")), Json("2.0.32"));
  EXPECT_EQ(json_of(app.invoke("plugin:app|name")), Json("Kestrelon"));
  EXPECT_EQ(json_of(app.invoke("plugin:app|identifier")), Json("com.kestrelon.test"));
  EXPECT_EQ(json_of(app.invoke("plugin:app|shell_version")), Json(plugins::SHELL_VERSION));
  EXPECT_EQ(json_of(app.invoke("plugin:app|supports_multiple_windows")), Json(true));
  EXPECT_EQ(json_of(app.invoke("plugin:app|bundle_type")), Json(nullptr));
}

TEST(AppPluginTest, AConfiguredVersionWinsOverThePackages) {
  std::vector<Plugin> plugins{};
  auto context = product_context(plugins);
  // The version command prefers config.version through value_or, so "2.1.0" wins over the
  // package's 2.0.32.
  context->config.version = "2.1.0";
  PluginApp app(plugins, nullptr, context);
  EXPECT_EQ(json_of(app.invoke("plugin:app|version")), Json("2.1.0"));
}

TEST(AppPluginTest, ThemeIsLightDarkOrTheSystems) {
  PluginApp app({});
  EXPECT_EQ(json_of(app.invoke("plugin:app|set_app_theme", Json{{"theme", "dark"}})), Json(nullptr));
  EXPECT_EQ(app.services().app_theme(), Theme::Dark);
  // A null theme arrives as an empty optional and clears the app theme, leaving the system's theme
  // in force.
  EXPECT_EQ(json_of(app.invoke("plugin:app|set_app_theme", Json{{"theme", nullptr}})), Json(nullptr));
  EXPECT_EQ(app.services().app_theme(), std::nullopt);
  // Theme names are matched case-sensitively. "Dark" is refused before the backend is called, so
  // it adds no theme change.
  EXPECT_EQ(rejection_of(app.invoke("plugin:app|set_app_theme", Json{{"theme", "Dark"}})),
            "unknown theme: Dark (expected light or dark)");
  // The injected SetTheme failure makes the backend call fail, and its error text becomes the
  // rejection unchanged.
  app.headless().set_failure(headless::Operation::SetTheme, "no settings");
  EXPECT_EQ(rejection_of(app.invoke("plugin:app|set_app_theme", Json{{"theme", "light"}})), "no settings");
  // Only "dark" and the null reset are counted. The refused "Dark" and the failing "light" add
  // nothing.
  EXPECT_EQ(app.services().app_theme_changes(), 2);
}

// The one application event is Android's back button: a Linux desktop says it has none.
TEST(AppPluginTest, ApplicationEventsAreRefusedAsAndroidOnly) {
  PluginApp app({});
  // The arguments are well formed, so the refusal cannot come from bad input; it is the fixed text
  // from not_on_linux.
  const Json handler{{"__channel__", 4}};
  const std::pair<const char*, Json> calls[] = {
      {"register_listener", Json{{"event", "back-button"}, {"handler", handler}}},
      {"remove_listener", Json{{"event", "back-button"}, {"channelId", 4}}},
  };
  // The streamed command name labels a failing expectation with the command that produced it.
  for (const auto& [command, body] : calls)
    EXPECT_EQ(rejection_of(app.invoke(std::string("plugin:app|") + command, body)),
              "application events (the back button) exist only on Android, not on Linux")
        << command;
}

}  // namespace
}  // namespace shell
