#include <gtest/gtest.h>

#include "plugins/plugin_test_support.hpp"
#include "plugins/built_in_plugins.hpp"
#include "shell/plugins.hpp"

namespace shell {
namespace {

using test_support::json_of;
using test_support::PluginApp;
using test_support::rejection_of;

// The web view sits below the window's menu bar when the window shows one, and fills the rest of its inner area;
// both in the physical pixels of the window commands.
TEST(WebviewPluginTest, TheWebViewIsPlacedBelowTheMenuBarAndFollowsTheWindowsSize) {
  PluginApp app({});
  WindowSettings settings;
  settings.label = "main";
  settings.inner_size = {1000, 700};
  ASSERT_TRUE(build_window(app.handle(), settings));
  auto model = app.headless().window("main");
  model->scale_factor = 1.5;
  EXPECT_EQ(json_of(app.invoke("plugin:webview|get_all_webviews")),
            Json::array({Json{{"windowLabel", "main"}, {"label", "main"}}}));
  auto place = [&] {
    const Json main{{"label", "main"}};
    return std::pair{json_of(app.invoke("plugin:webview|webview_position", main)).value_or(Json()),
                     json_of(app.invoke("plugin:webview|webview_size", main)).value_or(Json())};
  };
  using Placed = std::pair<Json, Json>;
  EXPECT_EQ(place(), (Placed{{{"x", 0}, {"y", 0}}, {{"width", 1500}, {"height", 1050}}}));

  // A menu of its own above the page, as the page sets it.
  const auto item = json_of(app.invoke("plugin:menu|new", Json{{"kind", "Submenu"}, {"options", {{"text", "File"}}}}));
  ASSERT_TRUE(item);
  const Json items = Json::array({Json::array({(*item)[0], "Submenu"})});
  const auto menu = json_of(app.invoke("plugin:menu|new", Json{{"kind", "Menu"}, {"options", {{"items", items}}}}));
  ASSERT_TRUE(menu);
  ASSERT_TRUE(json_of(app.invoke("plugin:menu|set_as_window_menu", Json{{"rid", (*menu)[0]}, {"kind", "Menu"}})));
  EXPECT_EQ(place(), (Placed{{{"x", 0}, {"y", 36}}, {{"width", 1500}, {"height", 1014}}}));
  model->geometry.size = {800, 600};
  EXPECT_EQ(place(), (Placed{{{"x", 0}, {"y", 36}}, {{"width", 1200}, {"height", 864}}}));

  EXPECT_EQ(rejection_of(app.invoke("plugin:webview|webview_size", Json{{"label", "other"}})), "webview not found");
  app.headless().set_failure(headless::Operation::DescribeWindow, "the window is gone");
  EXPECT_EQ(rejection_of(app.invoke("plugin:webview|webview_position", Json{{"label", "main"}})), "the window is gone");
  EXPECT_EQ(rejection_of(app.invoke("plugin:webview|internal_toggle_devtools", Json{{"label", "main"}})),
            "the developer tools are not available in this build");
}

}  // namespace
}  // namespace shell
