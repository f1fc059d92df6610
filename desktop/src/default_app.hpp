#pragma once
// Kestrelon as the desktop's default calendar application, for "webcal" links and calendar files, and the
// application-menu item that asks for it. Nothing is kept: the desktop is asked afresh each time.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace kestrelon_desktop_lib::default_app {

inline constexpr std::string_view LOG_TARGET = "kestrelon_desktop_lib::default_app";
inline constexpr std::string_view CALENDAR_LINK_SCHEME = "webcal";
inline constexpr std::string_view APP_MENU_ID = "app-menu";
inline constexpr std::string_view MENU_ITEM_ID = "set-as-default-calendar-app";
inline constexpr std::string_view MENU_ITEM_TEXT = "Set as Default Calendar App";
inline constexpr std::size_t MENU_ITEM_INDEX = 3;
// What the log says when the desktop refuses a request.
inline constexpr std::string_view REFUSED =
    "Linux (the GIO default-application registry) refused to make the app the default calendar app";

// The content type of calendar files as the desktop names them.
std::optional<std::string_view> ics_file_type();

// Whether the application the desktop named is this one: false without one, otherwise its identifier compared
// byte for byte.
bool is_default_calendar_app(std::string_view identifier, const std::optional<std::string>& application);

// Asks the desktop to make Kestrelon the default for "webcal" links and for calendar files, and returns at once.
// Each answer is logged when it is a refusal and followed by a sync_menu_item on the main thread. Main thread.
void set_as_default_calendar_app(const shell::ShellHandle& app);

// Shows the menu item at MENU_ITEM_INDEX of the application submenu exactly while Kestrelon is not the default
// for both; never a second one. Main thread.
void sync_menu_item(const shell::ShellHandle& app);

}  // namespace kestrelon_desktop_lib::default_app
