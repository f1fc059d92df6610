#pragma once
// Context menus over a web window, drawn with GtkMenu.
#include <functional>
#include <optional>
#include <string_view>

#include "gtk/web_window.hpp"
#include "shell/menu.hpp"

namespace shell::gtk {

// Pops the menu up over the window's web view at `at` (in the view's coordinates) or at the pointer. A new one
// replaces the one before. `chosen` runs on the main thread with the id of the item the user picks.
Result<void> popup_context_menu(WebWindow& window, const Menu& menu, std::optional<Point> at,
                                std::function<void(std::string_view item_id)> chosen);

}  // namespace shell::gtk
