#pragma once
// The framework's built-in plug-ins: every application has them, registered by build_application as soon as the
// event loop exists. Their commands still pass the access check of the grant tables.
#include <cstddef>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace shell::plugins {

// The framework's own version, as "plugin:app|shell_version" reports it.
inline constexpr std::string_view SHELL_VERSION = "1.0.0";

// "app": the application's name, version and identifier from the context, the framework's version, and the
// application's theme.
Plugin app();

// "window": what a window reports of itself (title, state, position, size, theme, displays) and the few actions
// the page may take on it (show, focus, drag, maximise, theme).
Plugin window();

// "webview": the web views, their place and size in their windows.
Plugin webview();

// "image": images held natively by resource id: made from RGBA pixels or PNG bytes, or read from a file the
// page may reach (see "fs"); their pixels and size.
Plugin image();

// "path": path texts (join, normalize, resolve, dirname, basename, extname) and the user's and the application's
// folders.
Plugin path();

// "menu": menus, submenus and items that a page builds and holds by resource id; popped up as context menus over
// its window or set as the application's or its window's menu. An item's activation reaches the page through the
// channel given when the item was made. A page holds at most MAX_MENU_RESOURCES_PER_PAGE of them at a time.
inline constexpr std::size_t MAX_MENU_RESOURCES_PER_PAGE = 4096;
Plugin menu();

// "resources": "close" releases a native object the page holds by resource id (an open file, an image).
Plugin resources();

}  // namespace shell::plugins

namespace shell::detail {

// In the order build_application registers them.
std::vector<Plugin> built_in_plugins();

}  // namespace shell::detail
