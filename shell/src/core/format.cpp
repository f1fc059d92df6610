#include "shell/format.hpp"

namespace shell::detail {

bool append_until_placeholder(std::string& out, std::string_view& pattern) {
  while (!pattern.empty()) {
    auto brace = pattern.find_first_of("{}");
    if (brace == std::string_view::npos) {
      out.append(pattern);
      pattern = {};
      return false;
    }
    out.append(pattern.substr(0, brace));
    char c = pattern[brace];
    pattern.remove_prefix(brace + 1);
    if (c == '{' && pattern.starts_with('}')) {
      pattern.remove_prefix(1);
      return true;
    }
    // "{{" and "}}" are literal braces; a lone brace is kept as it is.
    if (pattern.starts_with(c)) pattern.remove_prefix(1);
    out.push_back(c);
  }
  return false;
}

}  // namespace shell::detail
