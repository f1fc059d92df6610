#pragma once
// The menu-bar agenda.
#include <string_view>

#include "shell/app.hpp"

namespace kestrelon_desktop_lib::tray {

inline constexpr std::string_view LOG_TARGET = "kestrelon_desktop_lib::tray";

// Shows or hides the menu-bar item, remembers the choice and tells the web application. Main thread.
void toggle_shown(const shell::ShellHandle& app);

}  // namespace kestrelon_desktop_lib::tray
