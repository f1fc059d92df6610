/*
 * Builds the application's menu bar as a tree of shell menu items and returns it as a Result.
 * Small helpers build plain items, role items, separators and submenus, and the two-argument
 * create_menu puts six top-level submenus together in display order. The one-argument form picks
 * the About icon bytes from the bundle identifier in the compiled-in context and passes them on.
 * The icon is decoded before anything else, so a bad icon fails the whole build before any item
 * exists. The check state of the menu-bar visibility item is read from status_item::is_shown once,
 * when the menu is built.
 */
#include "menu.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrelon/context.hpp"
#include "shell/format.hpp"
#include "shell/image.hpp"
#include "status_item.hpp"

namespace kestrelon_desktop_lib::menu {
namespace {

using shell::MenuItem;
using shell::PredefinedRole;

// A plain clickable item. The label comes first here, although the struct sets id first. The
// accelerator text, such as "CmdOrCtrl+N", goes to the shell unchanged, and leaving it out gives
// the item no shortcut.
MenuItem item(std::string text, std::string id, std::optional<std::string> accelerator = std::nullopt) {
  return MenuItem{.id = std::move(id), .text = std::move(text), .accelerator = std::move(accelerator)};
}

// Only the role is set, so id and text keep their defaults and the shell supplies the item's
// behaviour.
MenuItem predefined(PredefinedRole role) { return MenuItem{.role = role}; }

MenuItem separator() { return predefined(PredefinedRole::Separator); }

// Children are moved in by value. The id defaults to empty, so of the submenus below only the
// application submenu, given "app-menu", carries one.
MenuItem submenu(std::string title, std::vector<MenuItem> items, std::string id = {}) {
  return MenuItem{.id = std::move(id), .text = std::move(title), .submenu = std::move(items)};
}

}  // namespace

// Exact string equality with build::PRODUCTION_IDENTIFIER selects the production icon; every other
// identifier gets the development icon.
std::span<const std::uint8_t> about_icon_png(std::string_view bundle_identifier) {
  return bundle_identifier == build::PRODUCTION_IDENTIFIER ? PRODUCTION_ABOUT_ICON : DEVELOPMENT_ABOUT_ICON;
}

// A missing context is fatal here rather than a failed Result, because the identifier that picks
// the icon is read from it.
shell::Result<shell::Menu> create_menu(const shell::ShellHandle& app) {
  const auto* context = app.context();
  if (context == nullptr) shell::fatal("the application menu needs the compiled-in context");
  return create_menu(app, about_icon_png(context->config.identifier));
}

shell::Result<shell::Menu> create_menu(const shell::ShellHandle& app, std::span<const std::uint8_t> about_icon_png) {
  auto icon = shell::decode_image(about_icon_png);
  // The decode error text is wrapped into the failure, and the function returns before the context
  // is even read.
  if (!icon) return shell::fail(shell::format("the About icon does not decode: {}", icon.error()));

  const auto* context = app.context();
  if (context == nullptr) shell::fatal("the application menu needs the compiled-in context");
  const auto& config = context->config;
  // An empty product name is treated as a fatal configuration error, not as a recoverable failure.
  if (config.product_name.empty()) shell::fatal("the configuration has no product name");
  // An explicit config.version wins over the package version. Either string then follows "Version
  // " on the About panel's version line.
  const std::string version = config.version ? *config.version : context->package_info.version.to_string();

  // The About item keeps its predefined role and also carries metadata. The decoded icon is moved
  // in, so *icon is not read after this point.
  MenuItem about = predefined(PredefinedRole::About);
  about.about = shell::AboutMetadata{.name = config.product_name,
                                     .version = shell::format("Version {}", version),
                                     .copyright = config.bundle.copyright,
                                     .icon = std::move(*icon)};

  // The check mark is a snapshot of the status item's visibility at build time. The id
  // "show-in-menu-bar" is what tells this choice apart from the others.
  MenuItem shown{.id = "show-in-menu-bar", .text = "Show in Menu Bar", .checked = status_item::is_shown(app)};

  shell::Menu menu;
  // The application submenu opens with a separator before About. Separators then split it into
  // groups: the update check, the visibility toggle, Services, the three hide roles and Quit.
  menu.items.push_back(submenu("Kestrelon",
                               {separator(), std::move(about), item("Check for Updates\u2026", "check-for-updates"),
                                separator(), std::move(shown), separator(), predefined(PredefinedRole::Services),
                                separator(), predefined(PredefinedRole::Hide), predefined(PredefinedRole::HideOthers),
                                predefined(PredefinedRole::ShowAll), separator(), predefined(PredefinedRole::Quit)},
                               "app-menu"));
  // The push_back order is the order of the top-level menus. Custom items in File carry ids and,
  // where given, CmdOrCtrl accelerators.
  menu.items.push_back(submenu(
      "File", {item("New Event\u2026", "new-event", "CmdOrCtrl+N"),
               item("New Calendar\u2026", "new-calendar", "CmdOrCtrl+Alt+N"),
               item("New Calendar Subscription\u2026", "new-calendar-subscription", "CmdOrCtrl+Alt+S"), separator(),
               item("Quick Commands\u2026", "command-palette", "CmdOrCtrl+K"), separator(),
               item("Import\u2026", "import"), separator(), predefined(PredefinedRole::CloseWindow)}));
  // The Edit menu mixes role items with custom event items such as delete-event and
  // duplicate-event. The "&&" in one label is passed to the shell exactly as written.
  menu.items.push_back(submenu(
      "Edit", {predefined(PredefinedRole::Undo), predefined(PredefinedRole::Redo), separator(),
               predefined(PredefinedRole::Cut), predefined(PredefinedRole::Copy), predefined(PredefinedRole::Paste),
               item("Delete", "delete-event"), item("Duplicate && Edit", "duplicate-event", "CmdOrCtrl+D"),
               predefined(PredefinedRole::SelectAll), separator(), item("Edit Event", "edit-event", "CmdOrCtrl+E"),
               item("Show Details", "show-event-details", "CmdOrCtrl+Alt+I"), separator(),
               item("Search", "search", "CmdOrCtrl+F")}));
  menu.items.push_back(submenu(
      "View", {item("Next", "next-page"), item("Previous", "previous-page"), separator(),
               item("Go to Today", "go-to-today", "CmdOrCtrl+T"),
               item("Go to Date\u2026", "go-to-date", "CmdOrCtrl+Shift+T"), separator(),
               item("Toggle Sidebar", "toggle-sidebar"), separator(), predefined(PredefinedRole::Fullscreen)}));
  menu.items.push_back(submenu(
      "Window", {predefined(PredefinedRole::Minimize), predefined(PredefinedRole::Zoom), separator(),
                 item("Show Previous Tab", "show-previous-tab"), item("Show Next Tab", "show-next-tab"), separator(),
                 predefined(PredefinedRole::BringAllToFront)}));
  // Troubleshooting is a nested submenu with no id, so it sits two levels below the bar.
  menu.items.push_back(submenu(
      "Help", {item("Discord Community", "discord"), item("Bluesky", "bluesky"),
               item("Send Feedback\u2026", "send-feedback"), separator(), item("What's New", "changelog"),
               separator(),
               submenu("Troubleshooting", {item("Resync Data\u2026", "resync-data"), item("Reset App\u2026", "reset-app")})}));
  return menu;
}

}  // namespace kestrelon_desktop_lib::menu
