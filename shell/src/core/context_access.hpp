#pragma once
// What the plug-ins read of the compiled-in context. Absent values read as empty: the shell's own tests run
// without a context.
#include <string>
#include <string_view>

#include "shell/json.hpp"

namespace shell {
class ShellHandle;
}

namespace shell::detail {

std::string bundle_identifier(const ShellHandle& app);
std::string product_name(const ShellHandle& app);
// The plug-in's configuration entry, or null when it has none.
const Json* plugin_config(const ShellHandle& app, std::string_view plugin);

}  // namespace shell::detail
