/*
 * Reads the bundle identifier, product name and a plug-in's configuration through a handle's
 * context, giving an empty string or null when the handle has no context.
 */
#include "core/context_access.hpp"

#include "shell/app.hpp"
#include "shell/context.hpp"

namespace shell::detail {

std::string bundle_identifier(const ShellHandle& app) {
  const auto* context = app.context();
  return context ? context->config.identifier : std::string();
}

std::string product_name(const ShellHandle& app) {
  const auto* context = app.context();
  return context ? context->config.product_name : std::string();
}

const Json* plugin_config(const ShellHandle& app, std::string_view plugin) {
  const auto* context = app.context();
  return context ? context->config.plugin_config(plugin) : nullptr;
}

}  // namespace shell::detail
