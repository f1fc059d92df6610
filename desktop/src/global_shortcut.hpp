#pragma once
// The system-wide shortcut that brings up the main window.
#include <string_view>

#include "shell/app.hpp"
#include "shell/hotkey.hpp"

namespace kestrelon_desktop_lib::global_shortcut {

inline constexpr std::string_view PRODUCTION_SHORTCUT = "super+alt+KeyD";
inline constexpr std::string_view OTHER_SHORTCUT = "super+alt+shift+KeyD";

// The production build gets the short chord; any other build adds Shift so both can run side by side.
std::string_view shortcut_for_identifier(std::string_view bundle_identifier);

// Registers the global-shortcut plug-in and the application's hot key. A key that cannot be registered, taken by
// another program or not offered by the session, never ends start-up: it is logged and reported once, and the
// application goes on without the shortcut.
void register_shortcut(const shell::ShellHandle& app);

// Shows the main window when the application's hot key is pressed; a release or another hot key does nothing.
void handle_shortcut(const shell::ShellHandle& app, const shell::Hotkey& hotkey, shell::HotkeyState state);

}  // namespace kestrelon_desktop_lib::global_shortcut
