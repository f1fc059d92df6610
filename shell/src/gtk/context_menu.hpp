#pragma once
// Context menus over a web window, drawn as the menu bar draws its menus.
#include <memory>
#include <optional>
#include <string_view>

#include "gtk/menu_bar.hpp"
#include "gtk/web_window.hpp"
#include "shell/menu.hpp"

namespace shell::gtk {

// Pops the menu up over the window's web view at `at` (in the view's coordinates) or at the pointer. A new one
// replaces the one before. The user's choice goes to `actions`, inside the toolkit's signal.
Result<void> popup_context_menu(WebWindow& window, const Menu& menu, std::optional<Point> at, std::string_view app_name,
                                std::shared_ptr<const MenuBarActions> actions);

}  // namespace shell::gtk
