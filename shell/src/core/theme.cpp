#include "shell/theme.hpp"

namespace shell {

std::string_view to_string(Theme theme) { return theme == Theme::Dark ? "dark" : "light"; }

std::optional<Theme> theme_from_string(std::string_view text) {
  if (text == "light") return Theme::Light;
  if (text == "dark") return Theme::Dark;
  return std::nullopt;
}

}  // namespace shell
