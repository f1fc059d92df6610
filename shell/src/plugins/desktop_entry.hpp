#pragma once
// XDG desktop entries: the launch-at-login entry under the user's autostart directory.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace shell::detail {

// One argument of an Exec key, quoted so that the launcher passes it on unchanged: always in double quotes,
// with the quoting escapes, the string-value escapes and "%%" for a literal percent sign. Control characters
// cannot travel through an Exec key, and a desktop entry is UTF-8 only: both are refused.
std::expected<std::string, std::string> quote_exec_argument(std::string_view argument);

// A value of type string or localestring, on one line.
std::string escape_entry_value(std::string_view value);

// The text of an autostart entry that starts `program` with `arguments` at login.
std::expected<std::string, std::string> autostart_entry(std::string_view name, std::string_view program,
                                                        const std::vector<std::string>& arguments);

}  // namespace shell::detail
