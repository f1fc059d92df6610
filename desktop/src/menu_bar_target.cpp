/*
 * Handles choices made in the status item's menu. perform matches the action selector string and
 * calls one handler per action. The four choice handlers, for show, join, open and new, first
 * report the choice to the page as a "menu-bar-action" event. The show and join handlers read the
 * event id from the choice and return silently when it is missing. Joining looks the id up in the
 * current tray agenda and opens only an http or https address. Emit, window and link failures are
 * logged under the tray log target, and no handler returns an error.
 */
#include "menu_bar_target.hpp"

#include "dock_menu.hpp"
#include "shell/format.hpp"
#include "shell/log.hpp"
#include "shell/services.hpp"
#include "shell/url.hpp"
#include "status_item.hpp"
#include "tray.hpp"
#include "window.hpp"

namespace kestrelon_desktop_lib {
namespace {

// The tests compare against this exact text.
constexpr std::string_view NOT_A_WEB_LINK = "An event's call link is not a web link, so it was not opened";

void log_error(std::string_view text) { shell::log_message(shell::LogLevel::Error, tray::LOG_TARGET, text); }

void emit(const shell::ShellHandle& app, std::string_view event, const shell::Json& payload) {
  // A failed emit is only logged, so the calling handler carries on with its remaining steps.
  if (auto emitted = shell::emit_event(app, event, payload); !emitted)
    log_error(shell::format("Failed to emit {} event: {}", event, emitted.error().to_string()));
}

// The link of the first event with this id in the agenda as it is now.
std::optional<std::string> call_link_of(const shell::ShellHandle& app, const std::string& id) {
  // Without a registered TrayAgenda there is nothing to look the id up in, so the result is none.
  auto state = shell::managed_state<tray::TrayAgenda>(app);
  if (!state) return std::nullopt;
  const auto agenda = state->current();
  for (const auto& event : agenda->events)
    if (event.id == id) return event.call_url;
  return std::nullopt;
}

}  // namespace

namespace tray {

void action_chosen(const shell::ShellHandle& app, std::string_view action) {
  emit(app, "menu-bar-action", shell::Json(std::string(action)));
}

std::optional<std::string> call_link_address(std::string_view link) {
  const std::string trimmed = trim_white_space(link);
  const std::string candidate = trimmed.find("://") != std::string::npos ? trimmed : "https://" + trimmed;
  auto url = shell::parse_url(candidate);
  // The scheme is checked after parsing, and href() returns the parsed form. The tests show a
  // mixed-case scheme and host coming back in lowercase.
  if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
  return url->href();
}

}  // namespace tray

// A selector that matches none of the branches falls through, and nothing happens.
void KestrelonMenuBarTarget::perform(const shell::StatusMenuChoice& sender) {
  if (sender.action == "showEvent:") showEvent(sender);
  else if (sender.action == "joinCall:") joinCall(sender);
  else if (sender.action == "openApp:") openApp(sender);
  else if (sender.action == "newEvent:") newEvent(sender);
  else if (sender.action == "toggleTitleShown:") toggleTitleShown(sender);
}

void KestrelonMenuBarTarget::showEvent(const shell::StatusMenuChoice& sender) {
  auto id = status_item::event_id(sender);
  if (!id) return;
  // The choice is reported before the window is opened. "show-event" is still emitted when opening
  // fails, so the page learns which event was chosen.
  tray::action_chosen(app_, "show_event");
  if (auto opened = window::open_main_window(app_); !opened)
    log_error(shell::format("Failed to open the window for an event: {}", opened.error().to_string()));
  emit(app_, "show-event", shell::Json(*id));
}

void KestrelonMenuBarTarget::joinCall(const shell::StatusMenuChoice& sender) {
  auto id = status_item::event_id(sender);
  if (!id) return;
  tray::action_chosen(app_, "join_call");
  const auto link = call_link_of(app_, *id);
  // A missing event, an event with no link and a link that is not a web link all end in the same
  // log line.
  const auto address = link ? tray::call_link_address(*link) : std::nullopt;
  if (!address) {
    log_error(NOT_A_WEB_LINK);
    return;
  }
  // Handed to the desktop's handler for web links as one address; never through a shell or a command line.
  if (auto opened = shell::open_external_url(app_, *address); !opened)
    log_error(shell::format("Failed to open a call link: {}", opened.error().to_string()));
}

void KestrelonMenuBarTarget::openApp(const shell::StatusMenuChoice&) {
  tray::action_chosen(app_, "open_app");
  if (auto opened = window::open_main_window(app_); !opened)
    log_error(shell::format("Failed to open the window: {}", opened.error().to_string()));
}

void KestrelonMenuBarTarget::newEvent(const shell::StatusMenuChoice&) {
  tray::action_chosen(app_, "new_event");
  dock_menu::new_event_clicked(app_);
}

void KestrelonMenuBarTarget::toggleTitleShown(const shell::StatusMenuChoice&) {
  // The new value is the inverse of the stored one. It is stored first, then copied to the live
  // item's check mark if an item is installed, and last the updater is woken so the title is
  // computed again.
  const bool shown = !status_item::is_title_shown(app_);
  status_item::store_title_shown(app_, shown);
  // STATUS_ITEM may be empty when no item is installed. The toggle is then only stored, and the
  // set_item_checked result is not checked.
  if (auto& status = status_item::STATUS_ITEM) {
    status->title_toggle_item.checked = shown;
    (void)status->status_bar_item.set_item_checked(std::string(status_item::TITLE_TOGGLE_ID), shown);
  }
  if (auto agenda = shell::managed_state<tray::TrayAgenda>(app_)) shell::notify_wake(agenda->agenda_changed);
}

// Sent with a null payload each time the menu is about to open.
void KestrelonMenuBarTarget::menuWillOpen() { emit(app_, "menu-bar-opened", shell::Json()); }

}  // namespace kestrelon_desktop_lib
