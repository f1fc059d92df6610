#pragma once
// Facts about the device that the web application shows or sends along (model, system version).
#include <optional>
#include <string>
#include <string_view>

#include "shell/json.hpp"

namespace kestrelon_desktop_lib::device_context {

struct DeviceContext {
  std::optional<std::string> model;       // the kernel's hardware model: maker and product
  std::optional<std::string> os_version;  // the kernel's product version
  friend bool operator==(const DeviceContext&, const DeviceContext&) = default;
};

// The JSON reply: exactly "model" then "osVersion", null where a value is absent.
shell::Json to_json(const DeviceContext& context);

// The kernel variable's value as text; nothing when it cannot be read or is not valid UTF-8.
std::optional<std::string> sysctl_string(std::string_view name);

// Reads both facts now.
DeviceContext read_device_context();

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace kestrelon_desktop_lib::device_context
