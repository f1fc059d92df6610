#pragma once
// The application menu: the application submenu, File, Edit, View, Window and Help.
#include <cstdint>
#include <span>
#include <string_view>

#include "shell/app.hpp"
#include "shell/menu.hpp"

namespace kestrelon_desktop_lib::menu {

// The About panel's icons, 128 × 128 PNG images compiled into the program.
extern const std::span<const std::uint8_t> PRODUCTION_ABOUT_ICON;
extern const std::span<const std::uint8_t> DEVELOPMENT_ABOUT_ICON;

// The production icon for the production bundle identifier (compared byte for byte), the development icon for
// any other.
std::span<const std::uint8_t> about_icon_png(std::string_view bundle_identifier);

// The application-menu builder that start-up registers. Fails, before any item is made, when the About icon does
// not decode; the application's build then fails with that error.
shell::Result<shell::Menu> create_menu(const shell::ShellHandle& app);

// The same menu with the About icon decoded from `about_icon_png`.
shell::Result<shell::Menu> create_menu(const shell::ShellHandle& app, std::span<const std::uint8_t> about_icon_png);

}  // namespace kestrelon_desktop_lib::menu
