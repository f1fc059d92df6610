#pragma once
// The shared state behind every ShellHandle. Private to the shell.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backend.hpp"
#include "shell/app.hpp"

namespace shell {

struct ShellBuilder::Parts {
  std::vector<BuilderEntry> entries;
  std::vector<Plugin> plugins;
  struct State {
    std::type_index type;
    std::shared_ptr<void> value;
  };
  std::vector<State> states;
  WebviewHook webview_hook;
  MenuBuilder menu_builder;
  SetupHook setup_hook;
  CommandHandler command_handler;
};

namespace detail {

using MenuEventHandler = std::function<void(const ShellHandle&, std::string_view item_id)>;

struct AppState {
  // Declared first so it is destroyed last: windows and web views refer to it.
  std::unique_ptr<Backend> backend;
  std::shared_ptr<const AppContext> context;
  ManagedStateStore managed_states;
  std::weak_ptr<AppState> self;

  mutable std::mutex mutex;  // guards everything below
  std::vector<std::shared_ptr<const Plugin>> plugins;
  std::vector<std::shared_ptr<WindowImpl>> windows;  // in creation order
  WebviewHook webview_hook;
  SetupHook setup_hook;
  CommandHandler command_handler;
  RunEventHandler run_event_handler;
  MenuEventHandler menu_event_handler;
  std::optional<Menu> application_menu;  // as the platform last took it
  bool setup_done = false;

  ShellHandle handle() const { return ShellHandle(self.lock()); }
  std::vector<std::shared_ptr<const Plugin>> plugin_snapshot() const {
    std::lock_guard lock(mutex);
    return plugins;
  }
  std::vector<std::shared_ptr<WindowImpl>> window_snapshot() const {
    std::lock_guard lock(mutex);
    return windows;
  }
};

}  // namespace detail
}  // namespace shell
