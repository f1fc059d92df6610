#pragma once
// What the headless backend's files share: the backend's state and the pieces each facade file offers the others.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.hpp"
#include "core/backend.hpp"
#include "shell_headless/headless.hpp"

namespace shell::headless {

// A screen the model centres windows on.
inline constexpr Size SCREEN{1920, 1080};
inline constexpr double TITLE_BAR_HEIGHT = 28;
// A window that shows a menu (its own, or the application's) draws it in a bar above its web view, as the desktop
// backend does.
inline constexpr double MENU_BAR_HEIGHT = 24;

struct Headless::State {
  std::thread::id main_thread;
  std::weak_ptr<detail::AppState> app;

  mutable std::mutex mutex;
  std::condition_variable work_posted;
  std::deque<std::function<void()>> queue;
  bool started = false;
  bool ended = false;
  std::optional<int> exit_code;
  std::function<std::int64_t()> clock;
  std::map<Operation, std::string> failures;
  std::vector<std::shared_ptr<WindowModel>> windows;
  std::optional<Menu> menu;
  std::map<std::string, Menu> window_menus;
  std::map<std::string, std::function<void(std::string_view)>> window_menu_choices;
  std::vector<PoppedUpMenu> popups;
  std::function<void(std::string_view)> open_popup;  // what the open context menu does with a choice
  std::vector<Hotkey> hotkeys;
  std::optional<std::string> hotkeys_unavailable;  // a session without system-wide hot keys
  std::vector<RecordedReply> replies;
  std::unique_ptr<Services> services;
  std::vector<Monitor> monitors{Monitor{"Headless-1", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1080}, 1, true}};
  PhysicalPosition cursor{};
  std::vector<std::function<void()>> wake_observers;

  std::optional<ShellError> failure(Operation operation) const {
    std::lock_guard lock(mutex);
    auto found = failures.find(operation);
    if (found == failures.end()) return std::nullopt;
    return ShellError(found->second);
  }

  bool post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex);
      if (ended) return false;
      queue.push_back(std::move(work));
    }
    work_posted.notify_all();
    return true;
  }

  ShellHandle handle() const {
    auto state = app.lock();
    if (!state) fatal("the headless application is gone");
    return ShellHandle(std::move(state));
  }
};

// recorders.cpp: the process-wide outputs start afresh with each backend, which takes the failures set for it.
void clear_recorders();
std::map<Operation, std::string> failures_for_new_backend();

// system_wake.cpp
Result<void> observe_system_wake(Headless::State& state, std::function<void()> observer);

// windows.cpp
std::shared_ptr<detail::WindowImpl> make_window(std::shared_ptr<WindowModel> model, std::shared_ptr<Headless::State> state);
std::shared_ptr<WindowModel> find_model(const Headless::State& state, const std::string& label);

// event_plugin.cpp: the backend's "event" plug-in, registered when the event loop is made.
Plugin event_plugin(std::shared_ptr<Headless::State> state);

}  // namespace shell::headless
