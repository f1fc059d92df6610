#pragma once
// The Dock menu (on Linux: the launcher's menu of the desktop entry) and the one path by which a new-event request
// reaches the web application.
#include <atomic>
#include <string_view>

#include "shell/app.hpp"

namespace kestrelon_desktop_lib {

// A new-event request that the web application has not taken yet. Several requests before a take leave one.
struct PendingNewEvent {
  std::atomic<bool> value{false};
};

namespace dock_menu {

inline constexpr std::string_view LOG_TARGET = "kestrelon_desktop_lib::dock_menu";

// Marks a new-event request as pending, shows and focuses the main window and emits "new-event" with null. The
// event is emitted even when the window cannot be opened; the request stays pending until it is taken. Called
// on the main thread by the application menu's "new-event", the Dock menu's item and the menu-bar item.
void new_event_clicked(const shell::ShellHandle& app);

}  // namespace dock_menu
}  // namespace kestrelon_desktop_lib
