#include "core/app_state.hpp"
#include "core/backend.hpp"
#include "plugins/plugin_support.hpp"
#include "shell/context.hpp"
#include "plugins/built_in_plugins.hpp"
#include "shell/theme.hpp"

namespace shell::plugins {
namespace {

// Commands that only read the context: without one (the shell's own tests) there is nothing to tell.
PluginCommand from_context(std::function<Json(const AppContext&)> read) {
  return [read = std::move(read)](CommandCall call, const CommandScopes&) {
    const auto* context = call.handle().context();
    if (context == nullptr) return detail::reject(std::move(call), "the application has no context");
    detail::reply_json(std::move(call), read(*context));
  };
}

}  // namespace

Plugin app() {
  Plugin plugin;
  plugin.name = "app";
  plugin.commands["version"] = from_context([](const AppContext& context) {
    return Json(context.config.version.value_or(context.package_info.version.to_string()));
  });
  plugin.commands["name"] = from_context([](const AppContext& context) { return Json(context.package_info.name); });
  plugin.commands["identifier"] =
      from_context([](const AppContext& context) { return Json(context.config.identifier); });
  plugin.commands["shell_version"] = [](CommandCall call, const CommandScopes&) {
    detail::reply_json(std::move(call), SHELL_VERSION);
  };
  // How the application was packaged is not recorded in it.
  plugin.commands["bundle_type"] = [](CommandCall call, const CommandScopes&) { detail::reply_null(std::move(call)); };
  plugin.commands["supports_multiple_windows"] = [](CommandCall call, const CommandScopes&) {
    detail::reply_json(std::move(call), true);
  };
  plugin.commands["set_app_theme"] = [](CommandCall call, const CommandScopes&) {
    auto text = detail::read_optional_arg<std::string>(call, "theme");
    if (!text) return detail::reject(std::move(call), text.error());
    std::optional<Theme> theme;
    if (*text) {
      theme = theme_from_string(**text);
      if (!theme) return detail::reject(std::move(call), "unknown theme: " + **text + " (expected light or dark)");
    }
    auto set = call.handle().state().backend->set_app_theme(theme);
    if (!set) return detail::reject(std::move(call), set.error().to_string());
    detail::reply_null(std::move(call));
  };
  // The application's one event of its own is Android's back button; a Linux desktop has none to listen to.
  for (const char* name : {"register_listener", "remove_listener"})
    plugin.commands[name] =
        detail::not_on_linux("application events (the back button) exist only on Android, not on Linux");
  return plugin;
}

}  // namespace shell::plugins
