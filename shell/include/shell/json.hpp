#pragma once
// JSON as the web application and the native side exchange it. Objects keep their key order, so replies
// such as {"model":…,"osVersion":…} are written in the order they are built.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {
using Json = nlohmann::ordered_json;

// How deeply arrays and objects from outside the process may nest.
inline constexpr std::size_t MAX_JSON_DEPTH = 128;

// Parses JSON that comes from outside the process: stored files, hand-overs, messages of other programs. Input
// nested deeper than `max_depth` is refused before it is parsed, because the JSON library recurses when it
// copies, compares or writes a value and deep input would overflow the stack. The error is a text for people.
std::expected<Json, std::string> parse_json(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

}  // namespace shell
