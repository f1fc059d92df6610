#include "core/context_access.hpp"

#include "shell/app.hpp"

namespace shell::detail {

// The context's type lands with the compiled-in context; until then there is nothing to read.
std::string bundle_identifier(const ShellHandle&) { return {}; }
std::string product_name(const ShellHandle&) { return {}; }
const Json* plugin_config(const ShellHandle&, std::string_view) { return nullptr; }

}  // namespace shell::detail
