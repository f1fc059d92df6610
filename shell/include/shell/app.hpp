#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "shell/command.hpp"
#include "shell/error.hpp"
#include "shell/hotkey.hpp"
#include "shell/json.hpp"
#include "shell/menu.hpp"
#include "shell/window.hpp"

namespace shell {

struct AppContext;  // the compiled-in application context (shell/context.hpp)
class ShellHandle;

namespace detail {
struct AppState;

// One instance per type; the first registration wins.
class ManagedStateStore {
 public:
  bool insert(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> find(std::type_index type) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};
}  // namespace detail

// The application handle: cheap to copy, usable from any thread.
class ShellHandle {
 public:
  explicit ShellHandle(std::shared_ptr<detail::AppState> state) : state_(std::move(state)) {}
  detail::AppState& state() const { return *state_; }
  // Absent only in the shell's own tests, which run without a compiled-in context.
  const AppContext* context() const;
  detail::ManagedStateStore& managed_states() const;

 private:
  std::shared_ptr<detail::AppState> state_;
};

// ---- run events -------------------------------------------------------------------------------------------

// Exit code the framework uses for its own restart.
inline constexpr int RESTART_EXIT_CODE = 2147483647;

struct ReadyEvent {};
class ExitRequestedEvent {
 public:
  explicit ExitRequestedEvent(std::optional<int> code)
      : code_(code), prevented_(std::make_shared<bool>(false)) {}
  std::optional<int> code() const { return code_; }
  void prevent_exit() const { *prevented_ = true; }
  bool prevented() const { return *prevented_; }

 private:
  std::optional<int> code_;
  std::shared_ptr<bool> prevented_;
};
struct WindowFocusEvent {
  std::string label{};
  bool focused{};
};
struct OpenedEvent {
  std::vector<std::string> urls{};
  // Read from the program's arguments (shell/launch.hpp): links of the application's own schemes take the
  // road of the launch arguments instead (the deep-link plug-in's, or the second-launch callback's).
  bool from_arguments = false;
};
struct ReopenEvent {
  bool has_visible_windows{};
};
using RunEvent = std::variant<ReadyEvent, ExitRequestedEvent, WindowFocusEvent, OpenedEvent, ReopenEvent>;

// ---- plug-ins ---------------------------------------------------------------------------------------------

// What a plug-in command receives after the access check: the scopes of the grants that admitted it and
// its plug-in's global scope (allow and deny lists of plug-in-defined JSON values).
struct CommandScopes {
  std::vector<Json> allow{};
  std::vector<Json> deny{};
  std::vector<Json> global_allow{};
  std::vector<Json> global_deny{};
};
using PluginCommand = std::function<void(CommandCall, const CommandScopes&)>;

// Every member but the name may be left empty.
struct Plugin {
  std::string name{};  // as in "plugin:NAME|command"
  std::function<Result<void>(const ShellHandle&)> initialize{};
  std::unordered_map<std::string, PluginCommand> commands{};
  std::function<void(const ShellHandle&, const RunEvent&)> on_run_event{};
  std::function<void(const ShellHandle&, const Window&)> on_window_created{};
  std::function<void(const ShellHandle&, const Window&, const WindowEvent&)> on_window_event{};
  // A registered system-wide hot key was pressed or released.
  std::function<void(const ShellHandle&, const Hotkey&, HotkeyState)> on_hotkey{};
  // An item of the application's menu was chosen (before the application's menu handler sees it).
  std::function<void(const ShellHandle&, std::string_view item_id)> on_menu_event{};
};

// ---- the builder ------------------------------------------------------------------------------------------

using WebviewHook = std::function<void(const Webview&)>;  // a web view's content process ended
using SetupHook = std::function<Result<void>(const ShellHandle&)>;
// Returns true when it took the call (and answers it); false leaves it to the framework's "not found".
using CommandHandler = std::function<bool(CommandCall&)>;
using RunEventHandler = std::function<void(const ShellHandle&, const RunEvent&)>;
using MenuBuilder = std::function<Result<Menu>(const ShellHandle&)>;

// What the builder was given, in order (for inspection).
struct BuilderEntry {
  enum class Kind { Plugin, WebviewHook, ManagedState, MenuBuilder, SetupHook, CommandHandler };
  Kind kind;
  std::string name;                     // the plug-in's name, or empty
  std::optional<std::type_index> type;  // the managed state's type
};

class ShellBuilder {
 public:
  ShellBuilder();
  ShellBuilder(ShellBuilder&&) noexcept;
  ShellBuilder& operator=(ShellBuilder&&) noexcept;
  ~ShellBuilder();

  ShellBuilder& add_plugin(Plugin plugin);
  ShellBuilder& set_webview_hook(WebviewHook hook);
  template <class T, class... Args>
  ShellBuilder& register_managed_state(Args&&... args) {
    return add_managed_state(typeid(T), std::make_shared<T>(std::forward<Args>(args)...));
  }
  ShellBuilder& set_menu_builder(MenuBuilder builder);
  ShellBuilder& set_setup_hook(SetupHook hook);
  ShellBuilder& set_command_handler(CommandHandler handler);

  const std::vector<BuilderEntry>& entries() const;

  struct Parts;
  Parts& parts();

 private:
  ShellBuilder& add_managed_state(std::type_index type, std::shared_ptr<void> value);
  std::unique_ptr<Parts> parts_;
};

class Application {
 public:
  explicit Application(ShellHandle handle) : handle_(std::move(handle)) {}
  const ShellHandle& handle() const { return handle_; }

 private:
  ShellHandle handle_;
};

// Creates the event loop, builds the menu with the menu builder, then initialises the plug-ins in order.
Result<Application> build_application(ShellBuilder builder, std::shared_ptr<const AppContext> context);

// Runs the event loop on the calling thread, which becomes the main thread. At "ready" it creates the
// configured windows, calls the setup hook (a failure is fatal: "Failed to setup app: {}"), then passes
// the ready event on.
[[noreturn]] void run_event_loop(Application app, RunEventHandler handler);

// ---- operations on the running application -----------------------------------------------------------------

// Registers a plug-in and initialises it at once.
Result<void> add_plugin(const ShellHandle& app, Plugin plugin);

template <class T, class... Args>
bool register_managed_state(const ShellHandle& app, Args&&... args) {
  return app.managed_states().insert(typeid(T), std::make_shared<T>(std::forward<Args>(args)...));
}
// The registered instance, or null when the type was never registered.
template <class T>
std::shared_ptr<T> managed_state(const ShellHandle& app) {
  return std::static_pointer_cast<T>(app.managed_states().find(typeid(T)));
}

// The registered instance, registered from `args` first when there is none. When two threads race, the first
// registration stays and both get it.
template <class T, class... Args>
std::shared_ptr<T> managed_state_or_register(const ShellHandle& app, Args&&... args) {
  if (auto existing = managed_state<T>(app)) return existing;
  register_managed_state<T>(app, std::forward<Args>(args)...);
  return managed_state<T>(app);
}

// Reaches every web view; the payload travels as data. Safe from any thread.
Result<void> emit_event(const ShellHandle& app, std::string_view event, const Json& payload);

bool in_main_thread(const ShellHandle& app);
// Queues work for the main thread; fails once the loop has ended. Work posted before the loop runs waits.
Result<void> post_to_main_thread(const ShellHandle& app, std::function<void()> work);
// Runs work on the main thread and waits for its result; inline when already there.
template <class F>
auto run_on_main_and_wait(const ShellHandle& app, F work) -> Result<std::invoke_result_t<F>>;

// Wall clock: milliseconds since 1970 (0 before 1970). Injectable in the headless backend.
std::int64_t now_millis(const ShellHandle& app);

void set_menu_event_handler(const ShellHandle& app,
                            std::function<void(const ShellHandle&, std::string_view item_id)> handler);

}  // namespace shell

#include "shell/app_inl.hpp"
