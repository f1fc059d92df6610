#pragma once
// The running application's menu: read and edited on the main thread (calls from other threads are carried there
// and waited for). Each edit hands the whole new menu to the platform; when the platform refuses it, the menu stays
// as it was.
#include <cstddef>
#include <optional>
#include <string_view>

#include "shell/error.hpp"
#include "shell/menu.hpp"

namespace shell {

class ShellHandle;

// The menu as it stands; none when the application has no menu.
std::optional<Menu> application_menu(const ShellHandle& app);

// Inserts `item` at `index` (0 up to the submenu's size) of the submenu whose id is `submenu_id`.
Result<void> insert_menu_item(const ShellHandle& app, std::string_view submenu_id, std::size_t index, MenuItem item);

// Removes the entry at `index` of the submenu whose id is `submenu_id`.
Result<void> remove_menu_item(const ShellHandle& app, std::string_view submenu_id, std::size_t index);

// Sets the check mark of the check item whose id is `id`.
Result<void> set_menu_item_checked(const ShellHandle& app, std::string_view id, bool checked);

}  // namespace shell
