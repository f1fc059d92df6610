#include "calendar_link.hpp"

#include <utility>

#include "shell/format.hpp"
#include "shell/log.hpp"
#include "window.hpp"

namespace kestrelon_desktop_lib::calendar_link {
namespace {
constexpr std::string_view LOG_TARGET = "kestrelon_desktop_lib::calendar_link";
}

void PendingCalendarLink::hold(std::string link) {
  std::lock_guard lock(mutex_);
  link_ = std::move(link);
}

std::optional<std::string> PendingCalendarLink::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(link_, std::nullopt);
}

void hold_calendar_link(const shell::ShellHandle& app, const shell::Url& url) {
  // Stored before the event, so a web application that reacts to it finds the link.
  if (auto pending = shell::managed_state<PendingCalendarLink>(app)) pending->hold(url.href());
  window::open_main_window_after_startup(app);
  if (auto emitted = shell::emit_event(app, "calendar-link-opened", nullptr); !emitted)
    shell::log_message(shell::LogLevel::Error, LOG_TARGET,
                       shell::format("Failed to emit calendar-link-opened event: {}", emitted.error().to_string()));
}

shell::Json take_pending_calendar_link(const shell::ShellHandle& app) {
  auto pending = shell::managed_state<PendingCalendarLink>(app);
  auto link = pending ? pending->take() : std::nullopt;
  return link ? shell::Json(*link) : shell::Json(nullptr);
}

}  // namespace kestrelon_desktop_lib::calendar_link
