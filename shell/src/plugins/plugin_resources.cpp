/*
 * Provides the "resources" plugin. Its one command, close, reads "rid" as a ResourceId and asks
 * the application's resource table to close it; a false answer becomes a rejection naming the id.
 */
#include "plugins/plugin_support.hpp"
#include "plugins/resources.hpp"
#include "shell/format.hpp"
#include "plugins/built_in_plugins.hpp"

namespace shell::plugins {

Plugin resources() {
  Plugin plugin;
  plugin.name = "resources";
  plugin.commands["close"] = [](CommandCall call, const CommandScopes&) {
    auto id = read_command_arg<detail::ResourceId>(call, "rid");
    if (!id) return detail::reject(std::move(call), id.error());
    if (!detail::resources(call.handle()).close(*id))
      return detail::reject(std::move(call), shell::format("resource id {} is invalid", *id));
    detail::reply_null(std::move(call));
  };
  return plugin;
}

}  // namespace shell::plugins
