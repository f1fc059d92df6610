/*
 * Tests the application menu that menu::create_menu builds from a shell handle. Most tests build
 * an application from the embedded assets with a chosen bundle identifier, build the menu and
 * inspect the result. The rows helper flattens the item tree into one text line per item, so the
 * whole tree can be compared with a single golden list. Other tests check the About panel's fields
 * and its icon choice, and the check mark that follows the stored preference and
 * tray::toggle_shown. They also check the menu installed at start-up, and that an About icon which
 * does not decode fails the build, and in a death test the start-up, with the same message prefix.
 */
#include "menu.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kestrelon/context.hpp"
#include "lib.hpp"
#include "tray.hpp"
#include "shell/app_menu.hpp"
#include "shell/services.hpp"
#include "shell_headless/headless.hpp"

namespace kestrelon_desktop_lib {
namespace {

// Each call builds a fresh context by running run_inner over the embedded assets and overrides
// only the identifier, so tests can vary the bundle identifier and keep the rest of the
// configuration. It is handed out as a pointer to const, so the application cannot change it
// afterwards.
std::shared_ptr<const shell::AppContext> context_for(std::string_view identifier) {
  auto context = std::make_shared<shell::AppContext>(run_inner(embedded_assets()));
  context->config.identifier = std::string(identifier);
  return context;
}

// Uses a default ShellBuilder with no menu builder installed, so these tests call create_menu
// themselves. A failed build is recorded as a non-fatal failure carrying the error text.
shell::Application app_for(std::string_view identifier = build::PRODUCTION_IDENTIFIER) {
  auto app = shell::build_application(shell::ShellBuilder(), context_for(identifier));
  if (!app) ADD_FAILURE() << app.error().to_string();
  return std::move(*app);
}

// One row per entry, depth first: kind, text, id and accelerator. Predefined items show the role and the
// accelerator the platform gives them; a submenu's entries follow it, indented.
std::vector<std::string> rows(const std::vector<shell::MenuItem>& items, const std::string& indent = "") {
  // at() throws for a role that is missing from this map, so any role that create_menu uses must
  // be listed here or the test ends with an exception rather than a readable mismatch.
  static const std::map<shell::PredefinedRole, std::string> ROLES{
      {shell::PredefinedRole::About, "About"}, {shell::PredefinedRole::Services, "Services"},
      {shell::PredefinedRole::Hide, "Hide"}, {shell::PredefinedRole::HideOthers, "HideOthers"},
      {shell::PredefinedRole::ShowAll, "ShowAll"}, {shell::PredefinedRole::Quit, "Quit"},
      {shell::PredefinedRole::Undo, "Undo"}, {shell::PredefinedRole::Redo, "Redo"},
      {shell::PredefinedRole::Cut, "Cut"}, {shell::PredefinedRole::Copy, "Copy"},
      {shell::PredefinedRole::Paste, "Paste"}, {shell::PredefinedRole::SelectAll, "SelectAll"},
      {shell::PredefinedRole::Minimize, "Minimize"}, {shell::PredefinedRole::Zoom, "Zoom"},
      {shell::PredefinedRole::Fullscreen, "Fullscreen"}, {shell::PredefinedRole::CloseWindow, "CloseWindow"},
      {shell::PredefinedRole::Separator, "Separator"}, {shell::PredefinedRole::BringAllToFront, "BringAllToFront"}};
  std::vector<std::string> out;
  for (const auto& item : items) {
    std::string kind;
    // The item's own accelerator, if any; predefined items replace it below.
    std::string accelerator = item.accelerator.value_or("");
    if (item.role) {
      // Separator is itself a role, so it is tested before the generic case. Any other role prints
      // as "predefined " followed by its map name; for example, Quit gives "predefined Quit".
      kind = *item.role == shell::PredefinedRole::Separator ? "separator" : "predefined " + ROLES.at(*item.role);
      // A predefined item shows the accelerator the platform assigns to its role, not
      // item.accelerator, so the golden rows record the binding the user actually gets; for Quit
      // that is "CmdOrCtrl+Q".
      accelerator = shell::predefined_accelerator(*item.role).value_or("");
    } else if (item.submenu) {
      kind = "submenu";
    } else if (item.checked) {
      kind = "check";
    } else {
      kind = "plain";
    }
    // Appended to whatever kind was chosen, so a disabled item reads, for example, "plain
    // disabled".
    if (!item.enabled) kind += " disabled";
    // Fields are joined with " | ", so empty fields still leave their separators, as in "
    // separator |  |  | ".
    out.push_back(indent + kind + " | " + item.text + " | " + item.id + " | " + accelerator);
    if (item.submenu) {
      // Each level of nesting adds two spaces, so the entries under Help's Troubleshooting submenu
      // are indented by four.
      auto inner = rows(*item.submenu, indent + "  ");
      out.insert(out.end(), inner.begin(), inner.end());
    }
  }
  return out;
}

// Both order and count matter: a moved, added or removed entry anywhere in the tree changes the
// golden comparison.
TEST(ApplicationMenu, TheWholeTreeInOrder) {
  auto app = app_for();
  auto menu = menu::create_menu(app.handle());
  ASSERT_TRUE(menu.has_value()) << menu.error().to_string();
  const std::vector<std::string> golden{
      "submenu | Kestrelon | app-menu | ",
      "  separator |  |  | ",
      "  predefined About |  |  | ",
      "  plain | Check for Updates\u2026 | check-for-updates | ",
      "  separator |  |  | ",
      "  check | Show in Menu Bar | show-in-menu-bar | ",
      "  separator |  |  | ",
      "  predefined Services |  |  | ",
      "  separator |  |  | ",
      "  predefined Hide |  |  | CmdOrCtrl+H",
      "  predefined HideOthers |  |  | CmdOrCtrl+Alt+H",
      "  predefined ShowAll |  |  | ",
      "  separator |  |  | ",
      "  predefined Quit |  |  | CmdOrCtrl+Q",
      "submenu | File |  | ",
      "  plain | New Event\u2026 | new-event | CmdOrCtrl+N",
      "  plain | New Calendar\u2026 | new-calendar | CmdOrCtrl+Alt+N",
      "  plain | New Calendar Subscription\u2026 | new-calendar-subscription | CmdOrCtrl+Alt+S",
      "  separator |  |  | ",
      "  plain | Quick Commands\u2026 | command-palette | CmdOrCtrl+K",
      "  separator |  |  | ",
      "  plain | Import\u2026 | import | ",
      "  separator |  |  | ",
      "  predefined CloseWindow |  |  | CmdOrCtrl+W",
      "submenu | Edit |  | ",
      "  predefined Undo |  |  | CmdOrCtrl+Z",
      "  predefined Redo |  |  | CmdOrCtrl+Shift+Z",
      "  separator |  |  | ",
      "  predefined Cut |  |  | CmdOrCtrl+X",
      "  predefined Copy |  |  | CmdOrCtrl+C",
      "  predefined Paste |  |  | CmdOrCtrl+V",
      "  plain | Delete | delete-event | ",
      "  plain | Duplicate && Edit | duplicate-event | CmdOrCtrl+D",
      "  predefined SelectAll |  |  | CmdOrCtrl+A",
      "  separator |  |  | ",
      "  plain | Edit Event | edit-event | CmdOrCtrl+E",
      "  plain | Show Details | show-event-details | CmdOrCtrl+Alt+I",
      "  separator |  |  | ",
      "  plain | Search | search | CmdOrCtrl+F",
      "submenu | View |  | ",
      "  plain | Next | next-page | ",
      "  plain | Previous | previous-page | ",
      "  separator |  |  | ",
      "  plain | Go to Today | go-to-today | CmdOrCtrl+T",
      "  plain | Go to Date\u2026 | go-to-date | CmdOrCtrl+Shift+T",
      "  separator |  |  | ",
      "  plain | Toggle Sidebar | toggle-sidebar | ",
      "  separator |  |  | ",
      "  predefined Fullscreen |  |  | F11",
      "submenu | Window |  | ",
      "  predefined Minimize |  |  | CmdOrCtrl+M",
      "  predefined Zoom |  |  | ",
      "  separator |  |  | ",
      "  plain | Show Previous Tab | show-previous-tab | ",
      "  plain | Show Next Tab | show-next-tab | ",
      "  separator |  |  | ",
      "  predefined BringAllToFront |  |  | ",
      "submenu | Help |  | ",
      "  plain | Discord Community | discord | ",
      "  plain | Bluesky | bluesky | ",
      "  plain | Send Feedback\u2026 | send-feedback | ",
      "  separator |  |  | ",
      "  plain | What's New | changelog | ",
      "  separator |  |  | ",
      "  submenu | Troubleshooting |  | ",
      "    plain | Resync Data\u2026 | resync-data | ",
      "    plain | Reset App\u2026 | reset-app | ",
  };
  // Comparing the vectors reports which rows differ, so a mismatch names the entries that moved or
  // changed.
  EXPECT_EQ(rows(menu->items), golden);

  // Every accelerator is one the platform can bind, and the ampersand shows once.
  for (const auto& row : golden) {
    // The text after the last " | " is the accelerator field, because no text field in the golden
    // rows contains " | ". For example, "  predefined Quit |  |  | CmdOrCtrl+Q" yields
    // "CmdOrCtrl+Q", and rows that end in the separator yield "" and are skipped.
    auto accelerator = row.substr(row.rfind(" | ") + 3);
    if (!accelerator.empty()) {
      // These are the golden strings, but the equality check above ties them to the menu's own
      // accelerators.
      EXPECT_TRUE(shell::parse_accelerator(accelerator).has_value()) << accelerator;
    }
  }
  // The label is stored as "Duplicate && Edit", with the ampersand doubled as an escape. Removing
  // the mnemonic markup must leave a single "&".
  EXPECT_EQ(shell::menu_text_without_mnemonic(shell::find_menu_item(*menu, "duplicate-event")->text),
            "Duplicate & Edit");
}

TEST(ApplicationMenu, TheAboutPanelNamesTheProductVersionAndRightsHolder) {
  auto app = app_for();
  auto menu = menu::create_menu(app.handle());
  ASSERT_TRUE(menu.has_value());
  // Entry [0] is the app-menu submenu, and [1] is its second entry, because the submenu opens with
  // a separator. The ASSERT on the role guards this index against reordering.
  const auto& about = (*menu->items[0].submenu)[1];
  ASSERT_EQ(about.role, shell::PredefinedRole::About);
  ASSERT_TRUE(about.about.has_value());
  const auto* context = app.handle().context();
  // The name is checked both against the configuration and as a literal, so a change on either
  // side shows up.
  EXPECT_EQ(about.about->name, context->config.product_name);
  EXPECT_EQ(about.about->name, "Kestrelon");
  EXPECT_EQ(about.about->version, "Version 2.0.32");
  EXPECT_EQ(about.about->copyright, context->config.bundle.copyright);
  EXPECT_FALSE(about.about->copyright->empty());
}

TEST(ApplicationMenu, TheAboutIconFollowsTheBundleIdentifier) {
  // Both embedded icons must decode to 128 by 128 and must differ; otherwise the identifier cases
  // below could not tell which icon was chosen.
  auto production = shell::decode_image(menu::PRODUCTION_ABOUT_ICON);
  auto development = shell::decode_image(menu::DEVELOPMENT_ABOUT_ICON);
  ASSERT_TRUE(production.has_value() && development.has_value());
  EXPECT_EQ(production->width, 128u);
  EXPECT_EQ(production->height, 128u);
  EXPECT_EQ(development->width, 128u);
  EXPECT_EQ(development->height, 128u);
  EXPECT_NE(*production, *development);

  const std::string production_id(build::PRODUCTION_IDENTIFIER);
  // Only the exact production identifier selects the production icon. The development identifier,
  // any unrelated identifier, and the production identifier with a trailing space all get the
  // development icon.
  const std::vector<std::pair<std::string, const shell::Image*>> cases{
      {production_id, &*production},
      {std::string(build::DEVELOPMENT_IDENTIFIER), &*development},
      {"com.example.other", &*development},
      {production_id + " ", &*development},  // the identifier must match exactly
  };
  for (const auto& [identifier, icon] : cases) {
    auto app = app_for(identifier);
    auto menu = menu::create_menu(app.handle());
    ASSERT_TRUE(menu.has_value()) << identifier;
    // Compared as decoded images, so about->icon holds pixels rather than the embedded bytes.
    EXPECT_EQ((*menu->items[0].submenu)[1].about->icon, *icon) << identifier;
  }
}

TEST(ApplicationMenu, TheShowInMenuBarMarkFollowsThePreference) {
  struct Case {
    std::optional<shell::Json> stored;
    bool checked;
  };
  // An absent preference counts as shown (checked true); a stored boolean is followed as it is.
  const std::vector<Case> cases{{std::nullopt, true}, {shell::Json(true), true}, {shell::Json(false), false}};
  for (const auto& [stored, checked] : cases) {
    auto app = app_for();
    if (stored) {
      // Written under "MenuBarItemShown" before create_menu runs, so the menu reads the preference
      // when it is built.
      ASSERT_TRUE(shell::write_user_default(app.handle(), "MenuBarItemShown", *stored).has_value());
    }
    auto menu = menu::create_menu(app.handle());
    ASSERT_TRUE(menu.has_value());
    EXPECT_EQ(shell::find_menu_item(*menu, "show-in-menu-bar")->checked, checked)
        << (stored ? stored->dump() : "absent");
  }
}

TEST(ApplicationMenu, StartUpMakesItTheApplicationMenu) {
  auto builder = shell::ShellBuilder();
  // With a menu builder installed, build_application calls create_menu during start-up and
  // installs its result.
  builder.set_menu_builder([](const shell::ShellHandle& app) { return menu::create_menu(app); });
  auto app = shell::build_application(std::move(builder), context_for(build::PRODUCTION_IDENTIFIER));
  ASSERT_TRUE(app.has_value());
  // A second build on the same handle must equal the installed menu, which means building from the
  // same state gives the same tree.
  auto expected = menu::create_menu(app->handle());
  ASSERT_TRUE(expected.has_value());
  // The headless backend's view and shell::application_menu must both report that same menu.
  EXPECT_EQ(shell::headless::of(app->handle()).application_menu(), *expected);
  EXPECT_EQ(shell::application_menu(app->handle()), *expected);
  // Until anything edits it, the application submenu has 13 entries and a separator at index 3.
  const auto& app_menu = *shell::find_menu_item(*expected, "app-menu")->submenu;
  // Counted from the golden rows under Kestrelon: separator, About, Check for Updates and then the
  // separator at index 3, with 13 entries ending at Quit.
  EXPECT_EQ(app_menu.size(), 13u);
  EXPECT_EQ(app_menu[3].role, shell::PredefinedRole::Separator);
}

TEST(ApplicationMenu, ToggleShownMovesTheCheckMarkWithTheVisibility) {
  auto builder = shell::ShellBuilder();
  builder.set_menu_builder([](const shell::ShellHandle& app) { return menu::create_menu(app); });
  auto app = shell::build_application(std::move(builder), context_for(build::PRODUCTION_IDENTIFIER));
  ASSERT_TRUE(app.has_value());
  // Reads the live application menu on every call, so it sees edits made after start-up. It
  // returns nullopt when no menu is installed.
  const auto mark = [&] {
    auto current = shell::application_menu(app->handle());
    return current ? shell::find_menu_item(*current, "show-in-menu-bar")->checked : std::nullopt;
  };
  // With no stored preference the item starts shown, and each toggle_shown call flips the mark.
  ASSERT_EQ(mark(), true);
  tray::toggle_shown(app->handle());
  EXPECT_EQ(mark(), false);
  tray::toggle_shown(app->handle());
  EXPECT_EQ(mark(), true);
}

TEST(ApplicationMenu, AnIconThatDoesNotDecodeFailsTheBuildBeforeAnyItem) {
  // Three broken inputs: the real PNG cut to half its length, no bytes at all, and seven ASCII
  // bytes.
  std::vector<std::uint8_t> corrupt(menu::PRODUCTION_ABOUT_ICON.begin(), menu::PRODUCTION_ABOUT_ICON.end());
  corrupt.resize(corrupt.size() / 2);  // a PNG cut short
  const std::vector<std::vector<std::uint8_t>> broken{corrupt, {}, {'n', 'o', 't', ' ', 'p', 'n', 'g'}};
  for (const auto& bytes : broken) {
    auto builder = shell::ShellBuilder();
    // The second argument gives the bytes to decode as the About icon in place of the embedded
    // one.
    builder.set_menu_builder([&bytes](const shell::ShellHandle& app) { return menu::create_menu(app, bytes); });
    auto app = shell::build_application(std::move(builder), context_for(build::PRODUCTION_IDENTIFIER));
    // The whole application build fails, so no application exists for a half-built menu to belong
    // to.
    ASSERT_FALSE(app.has_value());
    // Only the prefix is pinned; the decoder's own reason follows it and is free to vary.
    EXPECT_TRUE(app.error().to_string().starts_with("the About icon does not decode: ")) << app.error().to_string();
  }
}

// Not a byte of PNG: the menu builder fails, and start-up with it.
shell::Result<shell::Menu> menu_with_a_broken_icon(const shell::ShellHandle& app) {
  // Static, so the bytes outlive every call; a plain function, rather than a capturing lambda, can
  // be passed as the builder directly.
  static const std::vector<std::uint8_t> not_png{'n', 'o', 't', ' ', 'p', 'n', 'g'};
  return menu::create_menu(app, not_png);
}

TEST(ApplicationMenuDeathTest, ACorruptIconStopsStartUp) {
  // The "threadsafe" style re-runs the test binary up to this death test instead of forking the
  // current process, which may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto start = [] {
    auto builder = shell::ShellBuilder();
    builder.set_menu_builder(menu_with_a_broken_icon);
    // Unlike build_application, which returns the error, build_app is expected to end the process
    // on failure with the message checked below.
    build_app(std::move(builder), context_for(build::PRODUCTION_IDENTIFIER));
  };
  // The message is a regular expression matched against the dying process's standard error.
  EXPECT_DEATH(start(), "Error while starting Kestrelon: the About icon does not decode: ");
}

}  // namespace
}  // namespace kestrelon_desktop_lib
