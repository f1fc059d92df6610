// The menu-bar item's preferences and its visibility toggle.
#include "status_item.hpp"

#include <gtest/gtest.h>

#include "shell/context.hpp"
#include "shell/services.hpp"
#include "shell_headless/headless.hpp"
#include "test_app.hpp"
#include "tray.hpp"
#include "window.hpp"

namespace kestrelon_desktop_lib::status_item {
namespace {

shell::Application start_menu_bar_app() {
  auto context = std::make_shared<shell::AppContext>();
  context->config.identifier = "com.kestrelon.menu-bar-test";
  auto app = shell::build_application(shell::ShellBuilder{}, std::move(context));
  if (!app) ADD_FAILURE() << app.error().to_string();
  shell::headless::of(app->handle()).start(*app, [](const shell::ShellHandle&, const shell::RunEvent&) {});
  return std::move(*app);
}

class MenuBarPreferencesTest : public ::testing::Test {
 protected:
  // Resetting STATUS_ITEM before each test leaves no item installed, so toggle_shown only stores
  // the value and emits the event; its set_visible branch is skipped.
  void SetUp() override { STATUS_ITEM.reset(); }  // no item installed
  shell::Application app_ = start_menu_bar_app();
  const shell::ShellHandle& handle() const { return app_.handle(); }
  shell::headless::Headless& headless() const { return shell::headless::of(handle()); }
  std::vector<shell::headless::EmittedEvent> events() const { return headless().emitted("main"); }
};

// With nothing stored, both preferences read as shown. The two keys are independent: storing false
// under TITLE_SHOWN_KEY leaves is_shown true.
TEST_F(MenuBarPreferencesTest, AbsentMeansShownAndTheStoredValueCounts) {
  EXPECT_TRUE(is_shown(handle()));
  EXPECT_TRUE(is_title_shown(handle()));
  ASSERT_TRUE(shell::write_user_default(handle(), TITLE_SHOWN_KEY, shell::Json(false)));
  EXPECT_FALSE(is_title_shown(handle()));
  EXPECT_TRUE(is_shown(handle()));

  store_shown(handle(), false);
  EXPECT_FALSE(is_shown(handle()));
  EXPECT_EQ(shell::read_user_default(handle(), ITEM_SHOWN_KEY), shell::Json(false));
}

// A config dir under /dev/null cannot be created, so storing fails. The value still reads back
// false for this run, and exactly one error is logged under tray's log target.
TEST_F(MenuBarPreferencesTest, AValueThatCannotBeStoredHoldsForThisRun) {
  headless().services().set_user_config_dir("/dev/null/not-a-folder");
  store_title_shown(handle(), false);
  EXPECT_FALSE(is_title_shown(handle()));
  const auto errors = testing::logged(headless(), shell::LogLevel::Error, tray::LOG_TARGET);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Failed to store the preference MenuBarEventTitleShown: ")) << errors[0];
}

// Opening the main window first gives the "main" label a target for emitted events. Each toggle
// flips the stored value and emits the new one, so two toggles record false and then true, ending
// where they started.
TEST_F(MenuBarPreferencesTest, ToggleShownStoresAndTellsThePage) {
  ASSERT_TRUE(window::open_main_window(handle()));
  tray::toggle_shown(handle());
  EXPECT_FALSE(is_shown(handle()));
  EXPECT_EQ(shell::read_user_default(handle(), ITEM_SHOWN_KEY), shell::Json(false));
  tray::toggle_shown(handle());
  EXPECT_TRUE(is_shown(handle()));
  EXPECT_EQ(shell::read_user_default(handle(), ITEM_SHOWN_KEY), shell::Json(true));
  const auto emitted = events();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].event, "menu-bar-visibility-changed");
  EXPECT_EQ(emitted[0].payload, shell::Json(false));
  EXPECT_EQ(emitted[1].payload, shell::Json(true));
}

}  // namespace
}  // namespace kestrelon_desktop_lib::status_item
