#pragma once
#include <optional>
#include <string_view>

namespace shell {

enum class Theme { Light, Dark };

// "light" / "dark" as the web application writes them.
std::string_view to_string(Theme theme);
std::optional<Theme> theme_from_string(std::string_view text);

}  // namespace shell
