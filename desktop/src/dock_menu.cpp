#include "dock_menu.hpp"

#include "shell/format.hpp"
#include "shell/log.hpp"
#include "window.hpp"

namespace kestrelon_desktop_lib::dock_menu {
namespace {

void log_error(std::string_view text) { shell::log_message(shell::LogLevel::Error, LOG_TARGET, text); }

}  // namespace

void new_event_clicked(const shell::ShellHandle& app) {
  if (auto pending = shell::managed_state<PendingNewEvent>(app)) pending->value.store(true);
  if (auto opened = window::open_main_window(app); !opened)
    log_error(shell::format("Failed to open the window for a new event: {}", opened.error().to_string()));
  if (auto emitted = shell::emit_event(app, "new-event", shell::Json()); !emitted)
    log_error(shell::format("Failed to emit new-event event: {}", emitted.error().to_string()));
}

}  // namespace kestrelon_desktop_lib::dock_menu
