/*
 * Tests the window plug-in's commands by invoking them on a headless window "main", built in SetUp
 * at 1200×800 and centred. Each test edits the headless model, or the headless backend's monitors,
 * cursor and failures, directly. It then checks the JSON reply or the rejection text. call
 * prefixes the command with "plugin:window|" and sends the label "main" unless another body is
 * given.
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

class WindowPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WindowSettings settings;
    settings.label = "main";
    settings.title = "Kestrelon";
    settings.inner_size = {1200, 800};
    settings.center = true;
    ASSERT_TRUE(build_window(app.handle(), settings));
    model = app.headless().window("main");
  }
  Reply call(const std::string& command, Json body = Json{{"label", "main"}}) const {
    return app.invoke("plugin:window|" + command, std::move(body));
  }

  // Commands go through this app, and the window model is shared with it, so changes made to model
  // are seen by the next call.
  PluginApp app{{}};
  std::shared_ptr<headless::WindowModel> model;
};

TEST_F(WindowPluginTest, ReportsTheWindowsStateInPhysicalPixels) {
  // Changed after the window was built; replies read the model at each call, so every size and
  // position below is doubled.
  model->scale_factor = 2;
  model->resizable = false;
  EXPECT_EQ(json_of(call("get_all_windows", Json::object())), Json::array({"main"}));
  EXPECT_EQ(json_of(call("title")), Json("Kestrelon"));
  EXPECT_EQ(json_of(call("scale_factor")), Json(2.0));
  // The built 1200×800 times the scale factor 2.
  EXPECT_EQ(json_of(call("inner_size")), (Json{{"width", 2400}, {"height", 1600}}));
  EXPECT_EQ(json_of(call("inner_position")), (Json{{"x", 720}, {"y", 280}}));
  // The outer height 1656 is the inner 1600 plus 56 physical pixels, 28 logical, of frame above
  // the content. The width gains nothing, and outer y 224 is inner y 280 minus 56.
  EXPECT_EQ(json_of(call("outer_size")), (Json{{"width", 2400}, {"height", 1656}}));
  EXPECT_EQ(json_of(call("outer_position")), (Json{{"x", 720}, {"y", 224}}));
  // is_resizable is false while is_maximizable stays true, so the two flags are reported
  // separately.
  const std::pair<std::string, bool> flags[] = {
      {"is_visible", true},      {"is_focused", false},    {"is_fullscreen", false}, {"is_maximized", false},
      {"is_minimized", false},   {"is_decorated", true},   {"is_resizable", false},  {"is_maximizable", true},
      {"is_minimizable", true},  {"is_closable", true},    {"is_always_on_top", false}, {"is_enabled", true},
  };
  for (const auto& [command, value] : flags) EXPECT_EQ(json_of(call(command)), Json(value)) << command;
}

TEST_F(WindowPluginTest, ToggleMaximizeOnlyChangesAWindowThatMayBeMaximised) {
  // Each toggle replies null. The model flips between maximized and not, and is_maximized follows
  // it.
  EXPECT_EQ(json_of(call("internal_toggle_maximize")), Json(nullptr));
  EXPECT_TRUE(model->geometry.maximized);
  EXPECT_EQ(json_of(call("is_maximized")), Json(true));
  EXPECT_EQ(json_of(call("internal_toggle_maximize")), Json(nullptr));
  EXPECT_FALSE(model->geometry.maximized);
  model->resizable = false;
  // A window that cannot be resized is not maximized by the toggle, and the reply is still null
  // rather than a rejection.
  EXPECT_EQ(json_of(call("internal_toggle_maximize")), Json(nullptr));
  EXPECT_FALSE(model->geometry.maximized);
}

TEST_F(WindowPluginTest, ShowFocusDragAndTheme) {
  model->geometry.visible = false;
  EXPECT_EQ(json_of(call("show")), Json(nullptr));
  EXPECT_TRUE(model->geometry.visible);
  EXPECT_EQ(json_of(call("set_focus")), Json(nullptr));
  EXPECT_TRUE(model->focused);
  EXPECT_EQ(json_of(call("start_dragging")), Json(nullptr));
  EXPECT_EQ(model->drags, 1);

  EXPECT_EQ(json_of(call("theme")), Json("light"));
  // A window without a theme of its own follows the application's theme, so changing the latter
  // changes the reply.
  app.invoke("plugin:app|set_app_theme", Json{{"theme", "dark"}});
  EXPECT_EQ(json_of(call("theme")), Json("dark"));
  EXPECT_EQ(json_of(call("set_theme", Json{{"label", "main"}, {"value", "light"}})), Json(nullptr));
  EXPECT_EQ(json_of(call("theme")), Json("light"));
  // A null value drops the window's own theme, and the window goes back to the application's dark.
  EXPECT_EQ(json_of(call("set_theme", Json{{"label", "main"}, {"value", nullptr}})), Json(nullptr));
  EXPECT_EQ(json_of(call("theme")), Json("dark"));
  EXPECT_EQ(rejection_of(call("set_theme", Json{{"label", "main"}, {"value", "sepia"}})),
            "unknown theme: sepia (expected light or dark)");
}

TEST_F(WindowPluginTest, DisplaysAndPointer) {
  // The fields are the name, position, size, work-area position, work-area size, scale factor and
  // whether it is the primary display. DP-1 is the primary one and loses 32 pixels at its top to
  // the work area.
  Monitor left{"DP-1", {0, 0}, {2560, 1440}, {0, 32}, {2560, 1408}, 1, true};
  Monitor right{"HDMI-1", {2560, 0}, {3840, 2160}, {2560, 0}, {3840, 2160}, 2, false};
  app.headless().set_monitors({left, right});
  // At x 3000 the cursor is on HDMI-1, which spans x 2560 to 6400.
  app.headless().set_cursor_position({3000, 100});
  Json left_json{{"name", "DP-1"},
                 {"size", {{"width", 2560}, {"height", 1440}}},
                 {"position", {{"x", 0}, {"y", 0}}},
                 {"workArea", {{"position", {{"x", 0}, {"y", 32}}}, {"size", {{"width", 2560}, {"height", 1408}}}}},
                 {"scaleFactor", 1.0}};
  auto all = json_of(call("available_monitors", Json::object()));
  ASSERT_TRUE(all && all->size() == 2);
  EXPECT_EQ((*all)[0], left_json);
  EXPECT_EQ((*all)[1]["name"], "HDMI-1");
  EXPECT_EQ(json_of(call("primary_monitor", Json::object())), left_json);
  // The centred window lies on DP-1.
  EXPECT_EQ(json_of(call("current_monitor")), left_json);
  // A fractional point is accepted; x 2600.5 is past DP-1's right edge at 2560.
  EXPECT_EQ((*json_of(call("monitor_from_point", Json{{"x", 2600.5}, {"y", 10}})))["name"], "HDMI-1");
  // A point on no display gives null rather than a rejection.
  EXPECT_EQ(json_of(call("monitor_from_point", Json{{"x", -5}, {"y", 10}})), Json(nullptr));
  EXPECT_EQ(json_of(call("cursor_position", Json::object())), (Json{{"x", 3000}, {"y", 100}}));
  // Moving the window onto HDMI-1's span changes which display is current.
  model->geometry.position = {3000, 200};
  EXPECT_EQ((*json_of(call("current_monitor")))["name"], "HDMI-1");
}

TEST_F(WindowPluginTest, UnknownWindowsMobileOnlyCommandsAndFailures) {
  EXPECT_EQ(rejection_of(call("title", Json{{"label", "settings"}})), "window not found");
  // A missing label fails while the arguments are read, with the command's full name in the text.
  EXPECT_EQ(rejection_of(call("title", Json::object())),
            "invalid args `label` for command `plugin:window|title`: command plugin:window|title missing required key "
            "label");
  EXPECT_EQ(rejection_of(call("activity_name")), "activity names exist only on Android, not on Linux");
  EXPECT_EQ(rejection_of(call("scene_identifier")), "scene identifiers exist only on iOS, not on Linux");
  // set_failure makes the named headless operation fail; the plug-in passes its text through as
  // the rejection. is_maximized depends on DescribeWindow.
  app.headless().set_failure(headless::Operation::DescribeWindow, "the window is gone");
  EXPECT_EQ(rejection_of(call("is_maximized")), "the window is gone");
  app.headless().set_failure(headless::Operation::StartDragging, "no pointer grab");
  EXPECT_EQ(rejection_of(call("start_dragging")), "no pointer grab");
  app.headless().set_failure(headless::Operation::Monitors, "no display");
  EXPECT_EQ(rejection_of(call("available_monitors", Json::object())), "no display");
}

}  // namespace
}  // namespace shell
