/*
 * Adds a Dock menu with one New Event item and routes its action back into the app. install,
 * called on the main thread, records the app in a process-wide AppHandle and registers a target
 * class. It then builds the menu into a thread-local slot and adds a method that hands that menu
 * to the platform. Choosing the item goes through perform and newEvent, which read the handle and
 * call new_event_clicked. That marks a pending new event, opens the main window and emits
 * new-event.
 */
#include "dock_menu.hpp"

#include "shell/format.hpp"
#include "shell/log.hpp"
#include "shell/reporting.hpp"
#include "window.hpp"

namespace kestrelon_desktop_lib::dock_menu {
namespace {

void log_error(std::string_view text) { shell::log_message(shell::LogLevel::Error, LOG_TARGET, text); }

}  // namespace

void new_event_clicked(const shell::ShellHandle& app) {
  // The flag is set first, and only when PendingNewEvent state is managed. A failure to open the
  // window is logged, and the event is still emitted.
  if (auto pending = shell::managed_state<PendingNewEvent>(app)) pending->value.store(true);
  if (auto opened = window::open_main_window(app); !opened)
    log_error(shell::format("Failed to open the window for a new event: {}", opened.error().to_string()));
  if (auto emitted = shell::emit_event(app, "new-event", shell::Json()); !emitted)
    log_error(shell::format("Failed to emit new-event event: {}", emitted.error().to_string()));
}

// ---- the Dock menu ------------------------------------------------------------------------------------------

namespace {
// Never destroyed: the application it holds must not be torn down by a static destructor at exit.
union ProcessAppHandle {
  // Constructing handle here makes it the active member. The empty destructor never destroys it,
  // so APP_HANDLE stays usable until the process ends.
  ProcessAppHandle() : handle() {}
  ~ProcessAppHandle() {}
  AppHandle handle;
} process_app_handle;
}  // namespace

AppHandle& APP_HANDLE = process_app_handle.handle;
// There is one menu slot per thread. install reaches it only after confirming it is on the main
// thread.
thread_local std::optional<DockMenu> install::DOCK_MENU;

bool AppHandle::set(const shell::ShellHandle& app) {
  // The exchange lets exactly one caller claim the handle. Every later call returns false and
  // leaves it untouched.
  if (claimed_.exchange(true)) return false;
  handle_.emplace(app);
  // This release store pairs with the acquire load in get, so a reader that sees ready_ also sees
  // handle_.
  ready_.store(true, std::memory_order_release);
  return true;
}

std::optional<shell::ShellHandle> AppHandle::get() const {
  if (!ready_.load(std::memory_order_acquire)) return std::nullopt;
  return handle_;
}

void KestrelonDockMenuTarget::perform(std::string_view action) {
  // Only the newEvent: action does anything; any other action is ignored.
  if (action == "newEvent:") newEvent({});
}

void KestrelonDockMenuTarget::newEvent(std::string_view) {
  if (auto app = handle_.get()) new_event_clicked(*app);
}

const shell::DockMenu* install::application_dock_menu() { return DOCK_MENU ? &DOCK_MENU->menu : nullptr; }

void install::report(std::string_view message) {
  log_error(message);
  shell::report_message(message, shell::ReportLevel::Error);
}

void install(const shell::ShellHandle& app) { install(app, APP_HANDLE, install::DOCK_MENU); }

void install(const shell::ShellHandle& app, AppHandle& handle, std::optional<DockMenu>& dock_menu) {
  if (!shell::in_main_thread(app)) return install::report("Dock menu not installed: install was called off the main thread");
  // A second install returns here without a report, because the handle is already claimed.
  if (!handle.set(app)) return;
  if (!shell::has_application_delegate(app))
    return install::report("Dock menu not installed: the application has no delegate");
  const std::string class_name(KestrelonDockMenuTarget::CLASS_NAME);
  if (shell::target_class_registered(app, class_name))
    return install::report("Dock menu not installed: its target class is already registered");
  shell::register_target_class(app, class_name);
  auto target = std::make_shared<KestrelonDockMenuTarget>(handle);

  DockMenu made;
  made.menu.items.push_back(shell::DockMenuItem{.id = "new-event", .title = "New Event", .action = "newEvent:"});
  made.menu.target = [target](std::string_view action) { target->perform(action); };
  made.target = std::move(target);
  // If the slot already holds a menu, that menu is kept and the new one is dropped.
  if (!dock_menu) dock_menu.emplace(std::move(made));

  // The method captures the slot's address and reads it on every call, so it returns whatever the
  // slot holds at that moment, or null if it is empty.
  auto* cell = &dock_menu;
  if (!shell::add_dock_menu_method(app, [cell]() -> const shell::DockMenu* { return *cell ? &(*cell)->menu : nullptr; }))
    return install::report(
        "Dock menu not installed: the application delegate already implements applicationDockMenu:");
  if (!shell::delegate_answers_dock_menu(app))
    return install::report(
        "Dock menu not installed: the application delegate does not respond to applicationDockMenu:");
}

}  // namespace kestrelon_desktop_lib::dock_menu
