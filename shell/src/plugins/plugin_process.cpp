/*
 * Provides the "process" plugin. Its exit and restart commands pass the request on through
 * request_exit or request_restart, then reply null, or reject with the error text when the request
 * cannot be made.
 */
#include "plugins/plugin_support.hpp"
#include "shell/plugins.hpp"
#include "shell/process.hpp"

namespace shell::plugins {

Plugin process() {
  Plugin plugin;
  plugin.name = "process";
  // Both answer before the loop sees the request, so the page's promise settles whatever the outcome.
  plugin.commands["exit"] = [](CommandCall call, const CommandScopes&) {
    // A non-integer, a value outside 32 bits or a missing code is rejected before any exit is
    // requested.
    auto code = read_command_arg<std::int32_t>(call, "code");
    if (!code) return detail::reject(std::move(call), code.error());
    auto app = call.handle();
    auto requested = request_exit(app, *code);
    if (!requested) return detail::reject(std::move(call), requested.error().to_string());
    detail::reply_null(std::move(call));
  };
  plugin.commands["restart"] = [](CommandCall call, const CommandScopes&) {
    auto app = call.handle();
    auto requested = request_restart(app);
    if (!requested) return detail::reject(std::move(call), requested.error().to_string());
    detail::reply_null(std::move(call));
  };
  return plugin;
}

}  // namespace shell::plugins
