// Kestrelon as the default calendar application: the menu item follows the desktop's answer, and requests, granted
// or refused, are followed by a sync.
#include "default_app.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrelon/context.hpp"
#include "lib.hpp"
#include "menu.hpp"
#include "shell/app_menu.hpp"
#include "shell_headless/default_apps.hpp"
#include "shell_headless/headless.hpp"
#include "test_app.hpp"

namespace kestrelon_desktop_lib::default_app {
namespace {

using testing::logged;

// OWN is the identifier the test application is configured with. OTHER is any identifier that
// differs from it.
constexpr const char* OWN = "com.kestrelon.default-app-test";
constexpr const char* OTHER = "org.example.calendar";
// These are the keys the headless registry uses for the link scheme and the calendar content type.
constexpr const char* WEBCAL = "x-scheme-handler/webcal";
constexpr const char* ICS = "text/calendar";

// Builds and starts a headless application whose context identifier is OWN. With with_menu false
// no menu builder is set, so there is no application menu to edit.
shell::Application start_menu_app(bool with_menu = true) {
  auto context = std::make_shared<shell::AppContext>(run_inner(embedded_assets()));
  context->config.identifier = OWN;
  shell::ShellBuilder builder = testing::builder_with_window_flags();
  if (with_menu) builder.set_menu_builder([](const shell::ShellHandle& app) { return menu::create_menu(app); });
  auto app = shell::build_application(std::move(builder), std::move(context));
  if (!app) ADD_FAILURE() << app.error().to_string();
  shell::headless::of(app->handle()).start(*app, handle_run_event);
  return std::move(*app);
}

class DefaultApp : public ::testing::Test {
 protected:
  shell::Application app_ = start_menu_app();
  const shell::ShellHandle& handle() const { return app_.handle(); }
  shell::headless::Headless& headless() const { return shell::headless::of(handle()); }
  shell::headless::DefaultAppsModel& registry() const { return shell::headless::default_apps(handle()); }
  // Replaces the whole handler table. A nullopt leaves that key absent, which the code reads as
  // having no default.
  void handlers(std::optional<std::string> link, std::optional<std::string> file) {
    registry().handlers.clear();
    if (link) registry().handlers[WEBCAL] = *link;
    if (file) registry().handlers[ICS] = *file;
  }
  // The texts of the application submenu.
  std::vector<std::string> app_menu() const {
    std::vector<std::string> out;
    auto menu = shell::application_menu(handle());
    const auto* submenu = menu ? shell::find_menu_item(*menu, APP_MENU_ID) : nullptr;
    if (submenu == nullptr || !submenu->submenu) return out;
    // Separators have an empty id and are listed as "-", so positions in the list match positions
    // in the menu.
    for (const auto& item : *submenu->submenu) out.push_back(item.id.empty() ? "-" : item.id);
    return out;
  }
  // Counts the entries with MENU_ITEM_ID. A count above one would expose a duplicate insertion.
  int items() const {
    int count = 0;
    for (const auto& id : app_menu()) count += id == MENU_ITEM_ID;
    return count;
  }
  std::vector<std::string> errors() const { return logged(headless(), shell::LogLevel::Error, LOG_TARGET); }
};

TEST_F(DefaultApp, TheItemShowsExactlyWhileKestrelonIsNotTheDefaultForBoth) {
  struct Row {
    std::optional<std::string> link;
    std::optional<std::string> file;
    bool item_before;
    bool item_after;
  };
  // Each row gives the item's starting state and the two handlers. The item should end up present
  // exactly when either handler is not OWN.
  const Row rows[] = {
      {OWN, OTHER, false, true},         {OWN, OTHER, true, true},
      {OTHER, OWN, false, true},         {std::nullopt, OWN, false, true},
      {OWN, std::nullopt, true, true},   {std::nullopt, std::nullopt, false, true},
      {OWN, OWN, true, false},           {OWN, OWN, false, false},
      {"com.kestrelon", OWN, false, true},  // a prefix of the identifier is another application
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.link.value_or("none") + " / " + row.file.value_or("none") + (row.item_before ? " with" : " without"));
    // OTHER/OTHER plus a sync makes the item present. When the row wants it absent, OWN/OWN plus a
    // second sync removes it before the assertion.
    handlers(OTHER, OTHER);
    sync_menu_item(handle());
    if (!row.item_before) {
      handlers(OWN, OWN);
      sync_menu_item(handle());
    }
    ASSERT_EQ(items(), row.item_before ? 1 : 0);
    handlers(row.link, row.file);
    sync_menu_item(handle());
    EXPECT_EQ(items(), row.item_after ? 1 : 0);
    sync_menu_item(handle());  // a further sync changes nothing
    EXPECT_EQ(items(), row.item_after ? 1 : 0);
  }
  EXPECT_TRUE(errors().empty());
}

// The fresh submenu has 13 entries with a separator at index 3. Inserting at MENU_ITEM_INDEX puts
// the item after check-for-updates and shifts the separator to index 4.
TEST_F(DefaultApp, TheItemGoesAtIndexThreeOfTheApplicationSubmenu) {
  const auto before = app_menu();
  ASSERT_EQ(before.size(), 13u);
  EXPECT_EQ(before[3], "-");
  sync_menu_item(handle());
  auto after = app_menu();
  ASSERT_EQ(after.size(), 14u);
  EXPECT_EQ(after[2], "check-for-updates");
  EXPECT_EQ(after[3], MENU_ITEM_ID);
  EXPECT_EQ(after[4], "-");
  auto menu = shell::application_menu(handle());
  const auto* item = shell::find_menu_item(*menu, MENU_ITEM_ID);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->text, "Set as Default Calendar App");
  EXPECT_TRUE(item->enabled);
  EXPECT_FALSE(item->accelerator);
  EXPECT_FALSE(item->checked);
  EXPECT_FALSE(item->role);
}

// Two requests, link then file, produce two completions, and each posts one sync. The item goes
// only after pump runs both.
TEST_F(DefaultApp, GrantedRequestsForBothAreEachFollowedByASync) {
  sync_menu_item(handle());
  ASSERT_EQ(items(), 1);
  set_as_default_calendar_app(handle());
  EXPECT_EQ(registry().requests, (std::vector<std::string>{WEBCAL, ICS}));
  EXPECT_EQ(items(), 1);  // the syncs run on the main thread, after the request returned
  EXPECT_EQ(headless().pump(), 2u);
  EXPECT_EQ(items(), 0);
  EXPECT_TRUE(errors().empty());
}

// Choosing the item sends the same two requests as set_as_default_calendar_app, in the same order.
TEST_F(DefaultApp, ChoosingTheMenuItemMakesKestrelonTheDefaultAndTheItemGoes) {
  sync_menu_item(handle());
  ASSERT_EQ(items(), 1);
  handle_menu_event(handle(), MENU_ITEM_ID);
  EXPECT_EQ(registry().requests, (std::vector<std::string>{WEBCAL, ICS}));
  headless().pump();
  EXPECT_EQ(items(), 0);
}

// Each of the two completions logs REFUSED once. The registry is unchanged, so the posted sync
// finds the app is not the default and the item appears.
TEST_F(DefaultApp, ARefusalIsLoggedAndTheSyncStillRuns) {
  registry().refusal = "the desktop entry com.kestrelon.default-app-test.desktop is not installed";
  set_as_default_calendar_app(handle());
  EXPECT_EQ(errors(), std::vector<std::string>(2, std::string(REFUSED)));
  headless().pump();
  EXPECT_EQ(items(), 1);
  // The refusal's own text stays out of the log.
  for (const auto& record : headless().log_records()) EXPECT_EQ(record.text.find("not installed"), std::string::npos);
}

// Startup does not sync. Each focus gain re-reads the handlers, and losing focus leaves the menu
// untouched.
TEST_F(DefaultApp, FocusGainedSyncsAndFocusLostDoesNot) {
  ASSERT_EQ(items(), 0);
  headless().simulate_focus("main", false);
  EXPECT_EQ(items(), 0);
  headless().simulate_focus("main", true);
  EXPECT_EQ(items(), 1);
  handlers(OWN, OWN);
  headless().simulate_focus("main", true);
  EXPECT_EQ(items(), 0);
}

// The injected failure makes the menu edit fail. sync_menu_item logs a single error carrying the
// failure's text, and the item stays absent.
TEST_F(DefaultApp, AFailedMenuEditIsLoggedAndTheMenuStays) {
  headless().set_failure(shell::headless::Operation::SetApplicationMenu, "the menu is busy");
  sync_menu_item(handle());
  EXPECT_EQ(items(), 0);
  const auto logged_errors = errors();
  ASSERT_EQ(logged_errors.size(), 1u);
  EXPECT_TRUE(logged_errors[0].starts_with("Failed to update the default calendar app menu item: "));
  EXPECT_NE(logged_errors[0].find("the menu is busy"), std::string::npos);
}

// With no application menu, sync_menu_item returns at the menu lookup without editing or logging
// anything.
TEST(DefaultAppWithoutMenu, NothingHappensAndNothingIsLogged) {
  auto app = start_menu_app(false);
  sync_menu_item(app.handle());
  EXPECT_FALSE(shell::application_menu(app.handle()));
  EXPECT_TRUE(logged(shell::headless::of(app.handle()), shell::LogLevel::Error, LOG_TARGET).empty());
}

// A match needs identical bytes. A difference in case, an empty string or nullopt never matches.
TEST(IsDefaultCalendarApp, ComparesIdentifiersByteForByte) {
  EXPECT_TRUE(is_default_calendar_app(OWN, std::string(OWN)));
  EXPECT_FALSE(is_default_calendar_app(OWN, std::nullopt));
  EXPECT_FALSE(is_default_calendar_app(OWN, std::string("COM.kestrelon.default-app-test")));
  EXPECT_FALSE(is_default_calendar_app(OWN, std::string("")));
}

}  // namespace
}  // namespace kestrelon_desktop_lib::default_app
