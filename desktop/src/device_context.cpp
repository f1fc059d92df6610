#include "device_context.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "shell/sysctl.hpp"

namespace kestrelon_desktop_lib::device_context {

shell::Json to_json(const DeviceContext& context) {
  shell::Json reply = shell::Json::object();
  reply["model"] = context.model ? shell::Json(*context.model) : shell::Json(nullptr);
  reply["osVersion"] = context.os_version ? shell::Json(*context.os_version) : shell::Json(nullptr);
  return reply;
}

std::optional<std::string> sysctl_string(std::string_view name) {
  // The system call takes a C string: a name with a NUL inside would name another variable.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string c_name(name);

  std::size_t size = 0;
  if (shell::sysctlbyname(c_name.c_str(), nullptr, &size) != 0 || size == 0) return std::nullopt;
  std::vector<char> buffer(size, '\0');
  if (shell::sysctlbyname(c_name.c_str(), buffer.data(), &size) != 0) return std::nullopt;

  // The value may have shrunk between the two calls; never read past what was written.
  const auto filled = buffer.begin() + static_cast<std::ptrdiff_t>(std::min(size, buffer.size()));
  const auto end = std::find(buffer.begin(), filled, '\0');
  std::string text(buffer.begin(), end);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

DeviceContext read_device_context() {
  DeviceContext context;
  // The kernel's model names the maker already on Linux ("LENOVO ThinkPad X1 Carbon").
  context.model = sysctl_string("hw.model");
  context.os_version = sysctl_string("kern.osproductversion");
  return context;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<std::uint8_t>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint8_t low = 0x80;  // the range the second byte must fall in
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
      return false;
    }
    if (bytes.size() - i < length) return false;
    const auto second = static_cast<std::uint8_t>(bytes[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(bytes[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace kestrelon_desktop_lib::device_context
