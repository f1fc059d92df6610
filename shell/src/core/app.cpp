/*
 * Builds the application from the builder's recorded parts, runs it, and fans platform events out
 * to plug-ins and user handlers. build_application creates the shared AppState, its backend and
 * event loop, then adds managed states, built-in plug-ins, the menu and user plug-ins in that
 * order. run_event_loop stores the run handler and gives the backend a ready callback that, once,
 * creates the configured windows, runs the setup hook and sends ReadyEvent. Dispatch calls
 * plug-ins first, in registration order, then the user's handler, with lists and handlers copied
 * under AppState's mutex and called after it is released.
 */
#include "shell/app.hpp"

#include <algorithm>
#include "shell/format.hpp"
#include <mutex>
#include <utility>

#include "core/app_state.hpp"
#include "plugins/built_in_plugins.hpp"
#include "core/immortal.hpp"
#include "shell/context.hpp"
#include "shell/error.hpp"
#include "shell/log.hpp"

namespace shell {

namespace detail {

bool ManagedStateStore::insert(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mutex_);
  // try_emplace keeps the first value stored for a type; a later insert for that type changes
  // nothing and returns false.
  return values_.try_emplace(type, std::move(value)).second;
}

std::shared_ptr<void> ManagedStateStore::find(std::type_index type) const {
  std::lock_guard lock(mutex_);
  auto found = values_.find(type);
  // An absent type gives a null pointer; a found value comes back with its own shared owner.
  return found == values_.end() ? nullptr : found->second;
}

void AppLink::attach(const std::shared_ptr<AppState>& app) {
  std::lock_guard lock(link_mutex_);
  app_ = app;
}

std::shared_ptr<AppState> AppLink::app() const {
  std::lock_guard lock(link_mutex_);
  // Null once the AppState is gone, since only a weak reference is kept.
  return app_.lock();
}

void WindowImpl::add_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(handlers_mutex_);
  handlers_.push_back(std::move(handler));
}

std::vector<WindowEventHandler> WindowImpl::event_handlers() const {
  std::lock_guard lock(handlers_mutex_);
  // A copy is returned so handlers run without the lock; a handler added during dispatch is first
  // called for a later event.
  return handlers_;
}

namespace {

// An application lives until the process ends (its loop never returns). Keeping every one reachable also
// means handlers that hold their own ShellHandle never strand their state.
void keep_alive(std::shared_ptr<AppState> state) {
  struct Applications {
    std::mutex mutex;
    std::vector<std::shared_ptr<AppState>> all;
  };
  static Immortal<Applications> applications;
  std::lock_guard lock(applications.value.mutex);
  // Entries are never removed.
  applications.value.all.push_back(std::move(state));
}

Result<void> initialize_plugin(const ShellHandle& app, const std::shared_ptr<const Plugin>& plugin) {
  auto& state = app.state();
  {
    std::lock_guard lock(state.mutex);
    auto same_name = [&](const auto& other) { return other->name == plugin->name; };
    // Names are unique across built-in and user plug-ins, so a user plug-in reusing a built-in
    // name fails here.
    if (std::ranges::any_of(state.plugins, same_name))
      return fail(shell::format("plugin `{}` is already registered", plugin->name));
    // The plug-in is listed before initialize runs, so a second registration of its name meanwhile
    // is refused; initialize runs outside the lock, so it may take state.mutex itself, as
    // plugin_snapshot does, without deadlock.
    state.plugins.push_back(plugin);
  }
  if (!plugin->initialize) return {};
  auto initialized = plugin->initialize(app);
  if (initialized) return {};
  {
    std::lock_guard lock(state.mutex);
    // A failed initialization removes exactly this plug-in object, and the returned error keeps
    // the cause.
    std::erase(state.plugins, plugin);
  }
  const auto& cause = initialized.error();
  return std::unexpected(
      ShellError(shell::format("failed to initialize plugin `{}`: {}", plugin->name, cause.to_string()), cause));
}

void create_configured_windows(const ShellHandle& app) {
  const AppContext* context = app.context();
  if (context == nullptr) return;
  // Each configured window gets only its label and url, every other setting keeps its
  // WindowSettings default, and any failure ends the process.
  for (const auto& config : context->config.app.windows) {
    auto window = build_window(app, WindowSettings{.label = config.label, .url = config.url});
    if (!window) fatal(shell::format("failed to create the window `{}`: {}", config.label, window.error().to_string()));
  }
}

void dispatch_ready(const ShellHandle& app) {
  auto& state = app.state();
  SetupHook setup;
  {
    std::lock_guard lock(state.mutex);
    // setup_done makes the ready sequence run only once, even if the callback is called again.
    if (state.setup_done) return;
    state.setup_done = true;
    setup = state.setup_hook;
  }
  // Windows come first so the setup hook can find them; ReadyEvent follows only a successful
  // setup, since a failed one ends the process.
  create_configured_windows(app);
  if (setup) {
    auto done = setup(app);
    if (!done)
      fatal(shell::format("Failed to setup app: {}",
                        shell::format("error encountered during setup hook: {}", done.error().to_string())));
  }
  dispatch_run_event(app, ReadyEvent{});
}

}  // namespace

void dispatch_run_event(const ShellHandle& app, const RunEvent& event) {
  auto& state = app.state();
  // The snapshot fixes the plug-in list for this event; a plug-in added by a callback sees only
  // later events.
  for (const auto& plugin : state.plugin_snapshot())
    if (plugin->on_run_event) plugin->on_run_event(app, event);
  RunEventHandler handler;
  {
    std::lock_guard lock(state.mutex);
    handler = state.run_event_handler;
  }
  // The handler is copied under the lock and called after it, so it may take state.mutex again
  // without deadlock.
  if (handler) handler(app, event);
}

void dispatch_window_event(const ShellHandle& app, const Window& window, const WindowEvent& event) {
  for (const auto& plugin : app.state().plugin_snapshot())
    if (plugin->on_window_event) plugin->on_window_event(app, window, event);
  for (const auto& handler : window.impl().event_handlers())
    if (handler) handler(event);
}

void window_focus_changed(const ShellHandle& app, const std::string& label, bool focused) {
  // The window event needs the window to be found, but the run event is sent for any label.
  if (auto window = find_window(app, label)) dispatch_window_event(app, *window, FocusedEvent{focused});
  dispatch_run_event(app, WindowFocusEvent{label, focused});
}

void window_destroyed(const ShellHandle& app, const std::string& label) {
  auto window = find_window(app, label);
  // Unknown labels are ignored.
  if (!window) return;
  {
    auto& state = app.state();
    std::lock_guard lock(state.mutex);
    // The window leaves the list before DestroyedEvent is dispatched; the handle held in window
    // keeps its WindowImpl alive for the handlers.
    std::erase_if(state.windows, [&](const auto& impl) { return impl->label() == label; });
  }
  dispatch_window_event(app, *window, DestroyedEvent{});
}

void dispatch_menu_event(const ShellHandle& app, std::string_view item_id) {
  for (const auto& plugin : app.state().plugin_snapshot())
    if (plugin->on_menu_event) plugin->on_menu_event(app, item_id);
  MenuEventHandler handler;
  {
    auto& state = app.state();
    std::lock_guard lock(state.mutex);
    handler = state.menu_event_handler;
  }
  if (handler) handler(app, item_id);
}

void dispatch_hotkey(const ShellHandle& app, const Hotkey& hotkey, HotkeyState pressed) {
  // Hotkeys reach plug-ins only; there is no application-level hotkey handler here.
  for (const auto& plugin : app.state().plugin_snapshot())
    if (plugin->on_hotkey) plugin->on_hotkey(app, hotkey, pressed);
}

void webview_content_process_ended(const ShellHandle& app, const Webview& webview) {
  WebviewHook hook;
  {
    auto& state = app.state();
    std::lock_guard lock(state.mutex);
    hook = state.webview_hook;
  }
  // Only the builder's webview hook hears of this; plug-ins are not called.
  if (hook) hook(webview);
}

std::function<void()> prepare_run(const Application& app, RunEventHandler handler) {
  auto& state = app.handle().state();
  {
    std::lock_guard lock(state.mutex);
    state.run_event_handler = std::move(handler);
  }
  // The callback holds its own handle, which keeps the state alive until the backend calls it.
  return [handle = app.handle()] { dispatch_ready(handle); };
}

}  // namespace detail

// ---- handle ------------------------------------------------------------------------------------------------

const AppContext* ShellHandle::context() const { return state_->context.get(); }
detail::ManagedStateStore& ShellHandle::managed_states() const { return state_->managed_states; }

// ---- builder -----------------------------------------------------------------------------------------------

ShellBuilder::ShellBuilder() : parts_(std::make_unique<Parts>()) {}
ShellBuilder::ShellBuilder(ShellBuilder&&) noexcept = default;
ShellBuilder& ShellBuilder::operator=(ShellBuilder&&) noexcept = default;
ShellBuilder::~ShellBuilder() = default;

ShellBuilder& ShellBuilder::add_plugin(Plugin plugin) {
  // entries records every builder call in order, while the set_ methods keep only the last value
  // given; the name is copied before the plug-in is moved.
  parts_->entries.push_back({BuilderEntry::Kind::Plugin, plugin.name, std::nullopt});
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}

ShellBuilder& ShellBuilder::set_webview_hook(WebviewHook hook) {
  parts_->entries.push_back({BuilderEntry::Kind::WebviewHook, {}, std::nullopt});
  parts_->webview_hook = std::move(hook);
  return *this;
}

ShellBuilder& ShellBuilder::add_managed_state(std::type_index type, std::shared_ptr<void> value) {
  parts_->entries.push_back({BuilderEntry::Kind::ManagedState, {}, type});
  parts_->states.push_back({type, std::move(value)});
  return *this;
}

ShellBuilder& ShellBuilder::set_menu_builder(MenuBuilder builder) {
  parts_->entries.push_back({BuilderEntry::Kind::MenuBuilder, {}, std::nullopt});
  parts_->menu_builder = std::move(builder);
  return *this;
}

ShellBuilder& ShellBuilder::set_setup_hook(SetupHook hook) {
  parts_->entries.push_back({BuilderEntry::Kind::SetupHook, {}, std::nullopt});
  parts_->setup_hook = std::move(hook);
  return *this;
}

ShellBuilder& ShellBuilder::set_command_handler(CommandHandler handler) {
  parts_->entries.push_back({BuilderEntry::Kind::CommandHandler, {}, std::nullopt});
  parts_->command_handler = std::move(handler);
  return *this;
}

const std::vector<BuilderEntry>& ShellBuilder::entries() const { return parts_->entries; }
ShellBuilder::Parts& ShellBuilder::parts() { return *parts_; }

// ---- building and running ----------------------------------------------------------------------------------

Result<Application> build_application(ShellBuilder builder, std::shared_ptr<const AppContext> context) {
  auto& parts = builder.parts();
  auto state = std::make_shared<detail::AppState>();
  // self lets handle() make a ShellHandle from the state without the state owning itself.
  state->self = state;
  state->backend = detail::make_backend();
  state->context = std::move(context);
  state->webview_hook = std::move(parts.webview_hook);
  state->setup_hook = std::move(parts.setup_hook);
  state->command_handler = std::move(parts.command_handler);
  // Done before any step can fail, so even a failed build's state stays reachable.
  detail::keep_alive(state);
  ShellHandle app(state);

  // The loop is created before plug-ins and the menu, so a failure here returns before any of them
  // run.
  if (auto loop = state->backend->create_event_loop(app); !loop)
    return std::unexpected(
        ShellError(shell::format("failed to create the event loop: {}", loop.error().to_string()), loop.error()));

  // The result of insert is dropped: for a type given twice only the first value is kept.
  for (auto& managed : parts.states) state->managed_states.insert(managed.type, std::move(managed.value));

  // Built-in plug-ins initialize before the menu builder and user plug-ins run; the first failing
  // plug-in ends the build with its error.
  for (auto& plugin : detail::built_in_plugins()) {
    auto initialized = detail::initialize_plugin(app, std::make_shared<const Plugin>(std::move(plugin)));
    if (!initialized) return std::unexpected(initialized.error());
  }

  if (parts.menu_builder) {
    // The menu is stored in the state only after the platform has accepted it.
    auto menu = parts.menu_builder(app);
    if (!menu) return std::unexpected(menu.error());
    if (auto set = state->backend->set_application_menu(app, *menu); !set)
      return std::unexpected(ShellError(
          shell::format("failed to set the application menu: {}", set.error().to_string()), set.error()));
    std::lock_guard lock(state->mutex);
    state->application_menu = std::move(*menu);
  }

  for (auto& plugin : parts.plugins) {
    auto initialized = detail::initialize_plugin(app, std::make_shared<const Plugin>(std::move(plugin)));
    if (!initialized) return std::unexpected(initialized.error());
  }
  return Application(std::move(app));
}

void run_event_loop(Application app, RunEventHandler handler) {
  auto on_ready = detail::prepare_run(app, std::move(handler));
  const auto& handle = app.handle();
  // The backend's run is not expected to come back; returning ends the process.
  handle.state().backend->run(handle, std::move(on_ready));
  fatal("the event loop returned");
}

// ---- operations on the running application -----------------------------------------------------------------

Result<void> add_plugin(const ShellHandle& app, Plugin plugin) {
  // Same path as at build time: a duplicate name or failed initialize leaves the plug-in
  // unregistered.
  return detail::initialize_plugin(app, std::make_shared<const Plugin>(std::move(plugin)));
}

bool in_main_thread(const ShellHandle& app) { return app.state().backend->in_main_thread(); }

Result<void> post_to_main_thread(const ShellHandle& app, std::function<void()> work) {
  // A rejected post is reported as the loop having ended.
  if (!app.state().backend->post(std::move(work))) return fail("the event loop has ended");
  return {};
}

std::int64_t now_millis(const ShellHandle& app) {
  // Negative clock readings are clamped to zero.
  return std::max<std::int64_t>(0, app.state().backend->now_millis());
}

void set_menu_event_handler(const ShellHandle& app,
                            std::function<void(const ShellHandle&, std::string_view item_id)> handler) {
  auto& state = app.state();
  std::lock_guard lock(state.mutex);
  state.menu_event_handler = std::move(handler);
}

Result<void> emit_event(const ShellHandle& app, std::string_view event, const Json& payload) {
  std::optional<ShellError> first_failure;
  // A snapshot, so the lock is not held while waiting on the main thread; windows without a web
  // view are skipped.
  for (const auto& window : app.state().window_snapshot()) {
    auto webview = window->webview();
    if (!webview) continue;
    // Each emit runs on the main thread and is awaited in turn; a failure does not stop the loop
    // over later windows.
    auto emitted = run_on_main_and_wait(app, [&] { return webview->emit(event, payload); });
    if (!emitted && !first_failure) first_failure = emitted.error();
    // Either layer can fail, the hop to the main thread or the emit itself, and only the first
    // failure of either kind is returned.
    if (emitted && !*emitted && !first_failure) first_failure = emitted->error();
  }
  if (first_failure) return std::unexpected(std::move(*first_failure));
  return {};
}

}  // namespace shell
