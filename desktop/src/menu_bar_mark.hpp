#pragma once
// The menu-bar mark, compiled in: the kestrel as an 88 × 88 PNG of grey and alpha, drawn black on transparency
// and shown as a template image, and the same bird as a symbolic SVG icon for icon themes.
#include <cstdint>
#include <span>
#include <string_view>

namespace kestrelon_desktop_lib::status_item {

std::span<const std::uint8_t> menu_bar_mark_png();
std::string_view menu_bar_mark_svg();

}  // namespace kestrelon_desktop_lib::status_item
