#include "tray.hpp"

#include "shell/format.hpp"
#include "shell/log.hpp"
#include "status_item.hpp"

namespace kestrelon_desktop_lib::tray {

void toggle_shown(const shell::ShellHandle& app) {
  const bool shown = !status_item::is_shown(app);
  status_item::store_shown(app, shown);
  if (auto emitted = shell::emit_event(app, "menu-bar-visibility-changed", shell::Json(shown)); !emitted)
    shell::log_message(shell::LogLevel::Error, LOG_TARGET,
                       shell::format("Failed to emit {} event: {}", "menu-bar-visibility-changed",
                                     emitted.error().to_string()));
}

}  // namespace kestrelon_desktop_lib::tray
