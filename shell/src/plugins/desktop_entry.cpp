/*
 * Writes the text of an XDG autostart entry. autostart_entry quotes the program and each argument
 * with quote_exec_argument, stops at the first refusal and passes its error on, and joins the
 * quoted parts with single spaces into the Exec value. The Name goes through escape_entry_value.
 * Exec needs no further escaping, because quote_exec_argument already applies the string-value
 * escape.
 */
#include "plugins/desktop_entry.hpp"

#include "shell/format.hpp"
#include "shell/utf8.hpp"

namespace shell::detail {

std::expected<std::string, std::string> quote_exec_argument(std::string_view argument) {
  if (!is_valid_utf8(argument)) return std::unexpected(shell::format("not UTF-8: {}", argument));
  std::string quoted = "\"";
  for (char c : argument) {
    auto byte = static_cast<unsigned char>(c);
    // The check is per byte, not per character. In valid UTF-8 every byte of a multi-byte
    // character is 0x80 or above, so only ASCII control characters and DEL are caught here.
    if (byte < 0x20 || byte == 0x7F)
      return std::unexpected(shell::format("a control character cannot be written in an Exec key: {}", argument));
    switch (c) {
      // Quoting escapes a double quote, grave accent, dollar and backslash with a backslash; the string-value
      // escape then doubles every backslash, so each of them becomes two.
      case '"': quoted += "\\\\\""; break;
      case '`': quoted += "\\\\`"; break;
      case '$': quoted += "\\\\$"; break;
      // Quoting gives two backslashes and the string escape doubles each of them, so one backslash
      // in the argument becomes four in the file.
      case '\\': quoted += "\\\\\\\\"; break;
      // A percent sign starts a field code such as %u, so an argument holding %u is written as %%u
      // and reaches the program as %u.
      case '%': quoted += "%%"; break;
      default: quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

std::string escape_entry_value(std::string_view value) {
  std::string escaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\t': escaped += "\\t"; break;
      case '\r': escaped += "\\r"; break;
      case ' ':
        // A leading space would be trimmed by readers.
        escaped += i == 0 ? "\\s" : " ";
        break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::expected<std::string, std::string> autostart_entry(std::string_view name, std::string_view program,
                                                        const std::vector<std::string>& arguments) {
  auto exec = quote_exec_argument(program);
  // A refused program's error is returned as it is, because exec already has the function's return
  // type.
  if (!exec) return exec;
  for (const auto& argument : arguments) {
    auto quoted = quote_exec_argument(argument);
    if (!quoted) return quoted;
    *exec += ' ';
    *exec += *quoted;
  }
  return shell::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      escape_entry_value(name), *exec);
}

}  // namespace shell::detail
