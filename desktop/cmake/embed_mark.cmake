# Writes the menu-bar mark's two files into a C++ source: the PNG as bytes, the SVG as text.
#   cmake -DPNG=… -DSVG=… -DOUT=… -P embed_mark.cmake
file(READ ${PNG} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(READ ${SVG} svg)
file(WRITE ${OUT}.new "#include \"menu_bar_mark.hpp\"

namespace kestrelon_desktop_lib::status_item {
namespace {
constexpr std::uint8_t PNG[] = {${bytes}};
constexpr char SVG[] = R\"svg(${svg})svg\";
}  // namespace

std::span<const std::uint8_t> menu_bar_mark_png() { return PNG; }
std::string_view menu_bar_mark_svg() { return SVG; }

}  // namespace kestrelon_desktop_lib::status_item
")
file(RENAME ${OUT}.new ${OUT})
