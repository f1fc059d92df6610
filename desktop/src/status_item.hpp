#pragma once
// The menu-bar item itself and the two preferences that show it and its title.
#include <string_view>

#include "shell/app.hpp"

namespace kestrelon_desktop_lib::status_item {

inline constexpr std::string_view ITEM_SHOWN_KEY = "MenuBarItemShown";
inline constexpr std::string_view TITLE_SHOWN_KEY = "MenuBarEventTitleShown";

// The two preferences; an absent value means true. A value that could not be stored is still the answer for the
// rest of the run, so the check marks, the item and the title agree. Safe from any thread.
bool is_shown(const shell::ShellHandle& app);
bool is_title_shown(const shell::ShellHandle& app);
void store_shown(const shell::ShellHandle& app, bool shown);
void store_title_shown(const shell::ShellHandle& app, bool shown);

}  // namespace kestrelon_desktop_lib::status_item
