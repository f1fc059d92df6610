#pragma once
// The Dock menu (on Linux: the launcher's menu of the desktop entry) and the one path by which a new-event request
// reaches the web application.
#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "shell/app.hpp"
#include "shell/dock.hpp"

namespace kestrelon_desktop_lib {

// A new-event request that the web application has not taken yet. Several requests before a take leave one.
struct PendingNewEvent {
  std::atomic<bool> value{false};
};

namespace dock_menu {

inline constexpr std::string_view LOG_TARGET = "kestrelon_desktop_lib::dock_menu";

// Marks a new-event request as pending, shows and focuses the main window and emits "new-event" with null. The
// event is emitted even when the window cannot be opened; the request stays pending until it is taken. Called
// on the main thread by the application menu's "new-event", the Dock menu's item and the menu-bar item.
void new_event_clicked(const shell::ShellHandle& app);

// ---- the Dock menu ------------------------------------------------------------------------------------------

class KestrelonDockMenuTarget;

// A copy of the application handle, set at most once: the first value stays for the life of the process.
class AppHandle {
 public:
  // False, changing nothing, when a handle is there already.
  bool set(const shell::ShellHandle& app);
  std::optional<shell::ShellHandle> get() const;

 private:
  std::atomic<bool> claimed_{false};
  std::atomic<bool> ready_{false};
  std::optional<shell::ShellHandle> handle_;
};

// The handle the Dock menu's item works on, set by install.
extern AppHandle& APP_HANDLE;

// The Dock menu and the target of its item, kept together.
struct DockMenu {
  shell::DockMenu menu;
  std::shared_ptr<KestrelonDockMenuTarget> target;
};

// The target of the Dock menu's item: an object of a class registered under this name once per process.
class KestrelonDockMenuTarget {
 public:
  static constexpr std::string_view CLASS_NAME = "KestrelonDockMenuTarget";
  explicit KestrelonDockMenuTarget(const AppHandle& handle) : handle_(handle) {}

  // Calls the method the action names; another action does nothing.
  void perform(std::string_view action);
  // A new-event request on the handle, when one is set. The sender is not used.
  void newEvent(std::string_view sender);

 private:
  const AppHandle& handle_;
};

// What install keeps on the main thread, and how it reports.
struct install {
  // The first Dock menu stored stays; a later one is released at once.
  static thread_local std::optional<DockMenu> DOCK_MENU;
  // The menu the delegate serves: the one in DOCK_MENU, or null.
  static const shell::DockMenu* application_dock_menu();
  // Logs the message at error level and sends it to the error-reporting client.
  static void report(std::string_view message);
};

// Gives the application's icon its menu with the one item "New Event", once per process; each failure is
// reported and ends only the installation (see the texts in dock_menu.cpp). Main thread.
void install(const shell::ShellHandle& app);

// The same with the handle and the menu kept where the caller says: install itself is this on APP_HANDLE and
// install::DOCK_MENU.
void install(const shell::ShellHandle& app, AppHandle& handle, std::optional<DockMenu>& dock_menu);

}  // namespace dock_menu
}  // namespace kestrelon_desktop_lib
