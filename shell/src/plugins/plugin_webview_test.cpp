#include <gtest/gtest.h>

#include "plugins/plugin_test_support.hpp"
#include "plugins/built_in_plugins.hpp"
#include "shell/plugins.hpp"

namespace shell {
namespace {

using test_support::json_of;
using test_support::PluginApp;
using test_support::rejection_of;

TEST(WebviewPluginTest, EachWindowsWebViewFillsItsInnerArea) {
  PluginApp app({});
  WindowSettings settings;
  settings.label = "main";
  settings.inner_size = {1000, 700};
  ASSERT_TRUE(build_window(app.handle(), settings));
  app.headless().window("main")->scale_factor = 1.5;
  EXPECT_EQ(json_of(app.invoke("plugin:webview|get_all_webviews")),
            Json::array({Json{{"windowLabel", "main"}, {"label", "main"}}}));
  EXPECT_EQ(json_of(app.invoke("plugin:webview|webview_position", Json{{"label", "main"}})),
            (Json{{"x", 0}, {"y", 0}}));
  EXPECT_EQ(json_of(app.invoke("plugin:webview|webview_size", Json{{"label", "main"}})),
            (Json{{"width", 1500}, {"height", 1050}}));
  EXPECT_EQ(rejection_of(app.invoke("plugin:webview|webview_size", Json{{"label", "other"}})), "webview not found");
  EXPECT_EQ(rejection_of(app.invoke("plugin:webview|internal_toggle_devtools", Json{{"label", "main"}})),
            "the developer tools are not available in this build");
}

}  // namespace
}  // namespace shell
