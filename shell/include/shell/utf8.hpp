#pragma once
// Text from outside the process (arguments, file names, requests) is bytes; JSON and the web view take UTF-8 only.
#include <string>
#include <string_view>

namespace shell {

// True when the bytes are well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The text with every byte that is not part of a well-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace shell
