/*
 * Parses JSON text into a Json value after a cheap, non-recursive pre-scan that refuses input
 * nested past a depth limit, so the parser never sees such input. parse_json turns both that
 * refusal and the parser's exceptions into error text.
 */
#include "shell/json.hpp"

#include "shell/format.hpp"

namespace shell {
namespace {

// Whether arrays and objects nest deeper than the limit, counted without recursion; brackets inside strings
// do not count.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        // Depth counts the opening bracket itself: with limit 2, "[[1]]" reaches 2 and passes,
        // while "[[[1]]]" reaches 3 and is refused.
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        // Depth never drops below zero, so stray closers cannot give later openers extra room.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

}  // namespace

std::expected<Json, std::string> parse_json(std::string_view text, std::size_t max_depth) {
  if (nests_deeper_than(text, max_depth))
    return std::unexpected(shell::format("JSON nested deeper than {} levels", max_depth));
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& error) {
    return std::unexpected(shell::format("invalid JSON: {}", error.what()));
  }
}

}  // namespace shell
