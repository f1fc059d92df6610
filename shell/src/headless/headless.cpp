// The backend itself: the main-thread loop a test pumps, the clock, the failure switches, the application menu and
// hot keys; windows, commands, desktop services and recorders live in files of their own.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>

#include <unistd.h>

#include "shell/format.hpp"
#include "core/reporting_internal.hpp"
#include "state.hpp"
#include "core/status_backend.hpp"
#include "core/default_apps_backend.hpp"
#include "core/dock_backend.hpp"

namespace shell::headless {

namespace {

using State = Headless::State;

// Set by the handler on whichever thread the signal lands, read by the loop on the main thread: a lock-free atomic
// is safe for both, where a sig_atomic_t is safe only against a handler on its own thread.
std::atomic<bool> stop_requested{false};
// Keeps the claim above true on every build target: the build fails where the atomic would need a
// lock.
static_assert(std::atomic<bool>::is_always_lock_free);
// Only stores the flag; the loop in run does the shutdown work outside the signal context.
extern "C" void request_stop(int) { stop_requested.store(true); }

// Owns the shared State and the Headless facade over it; plug-ins and services hold pointers to
// the same State, and tests reach the facade through of().
class HeadlessBackend final : public detail::Backend {
 public:
  // state_ is declared before facade_, so it is built first, and facade_ is given a State that
  // already exists.
  HeadlessBackend() : state_(std::make_shared<State>()), facade_(state_) {
    clear_recorders();
    state_->services = std::make_unique<Services>(
        [state = std::weak_ptr<State>(state_)](Operation operation) -> std::optional<ShellError> {
          auto alive = state.lock();
          return alive ? alive->failure(operation) : std::nullopt;
        });
    // The failures from failures_for_new_backend replace whatever the map held.
    state_->failures = failures_for_new_backend();
  }

  Headless& facade() { return facade_; }

  Result<void> create_event_loop(const ShellHandle& app) override {
    if (auto failure = state_->failure(Operation::CreateEventLoop)) return std::unexpected(*failure);
    // The calling thread becomes the main thread that in_main_thread and Headless::start compare
    // against.
    state_->main_thread = std::this_thread::get_id();
    state_->app = app.state().self;
    // The event plug-in is the backend's own, as on a real web view.
    if (auto added = add_plugin(app, event_plugin(state_)); !added) return std::unexpected(added.error());
    return {};
  }

  // Installs SIGTERM and SIGINT handlers, marks the loop started, calls on_ready, then pumps
  // forever; on a stop request it ends error reporting, flushes every C stream and exits with
  // status 0.
  [[noreturn]] void run(const ShellHandle&, std::function<void()> on_ready) override {
    std::signal(SIGTERM, request_stop);
    std::signal(SIGINT, request_stop);
    {
      std::lock_guard lock(state_->mutex);
      state_->started = true;
    }
    on_ready();
    for (;;) {
      facade_.pump();
      if (stop_requested.load()) {
        detail::end_error_reporting();
        std::fflush(nullptr);
        ::_exit(0);
      }
      std::unique_lock lock(state_->mutex);
      // Sleeps until work is posted or 50 ms pass, so a signal is noticed within about 50 ms even
      // while the queue stays empty.
      state_->work_posted.wait_for(lock, std::chrono::milliseconds(50), [&] { return !state_->queue.empty(); });
    }
  }

  bool post(std::function<void()> work) override { return state_->post(std::move(work)); }
  bool in_main_thread() const override { return std::this_thread::get_id() == state_->main_thread; }

  // A clock set by the test is copied under the lock and called outside it, so the clock may
  // itself take the mutex; without one the result is system time in milliseconds since the epoch.
  std::int64_t now_millis() const override {
    std::function<std::int64_t()> clock;
    {
      std::lock_guard lock(state_->mutex);
      clock = state_->clock;
    }
    if (clock) return clock();
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }

  Result<std::shared_ptr<detail::WindowImpl>> build_window(const ShellHandle&, const WindowSettings& settings) override {
    if (auto failure = state_->failure(Operation::BuildWindow)) return std::unexpected(*failure);
    auto model = std::make_shared<WindowModel>();
    model->settings = settings;
    model->geometry.size = settings.inner_size;
    // Centering example: an inner size of 800 by 600 gives position ((SCREEN.width - 800) / 2,
    // (SCREEN.height - 600) / 2); without center the position keeps its default.
    if (settings.center)
      model->geometry.position = {(SCREEN.width - settings.inner_size.width) / 2,
                                  (SCREEN.height - settings.inner_size.height) / 2};
    model->geometry.visible = settings.visible;
    // The native frame is TITLE_BAR_HEIGHT taller than the inner size, since it includes the title
    // bar.
    model->native = std::make_shared<NativeWindowModel>(Rect{
        model->geometry.position, {settings.inner_size.width, settings.inner_size.height + TITLE_BAR_HEIGHT}});
    model->webview = std::make_shared<WebviewModel>(settings.label, settings.label);
    {
      std::lock_guard lock(state_->mutex);
      // The model is listed in State before make_window wraps it, so find_model sees the window at
      // once.
      state_->windows.push_back(model);
    }
    return make_window(std::move(model), state_);
  }

  Result<void> set_application_menu(const ShellHandle&, const Menu& menu) override {
    if (auto failure = state_->failure(Operation::SetApplicationMenu)) return std::unexpected(*failure);
    std::lock_guard lock(state_->mutex);
    state_->menu = menu;
    return {};
  }

  Result<void> popup_menu(const std::string& window_label, const Menu& menu, std::optional<Point> at,
                          std::function<void(std::string_view)> chosen) override {
    if (auto failure = state_->failure(Operation::PopupMenu)) return std::unexpected(*failure);
    // The failure switch is checked before the window lookup, so a switched-off popup fails even
    // for an unknown window.
    if (!find_model(*state_, window_label)) return fail(shell::format("the window `{}` does not exist", window_label));
    std::lock_guard lock(state_->mutex);
    state_->popups.push_back({window_label, menu, at});
    state_->open_popup = std::move(chosen);  // a new context menu closes the one before
    return {};
  }

  Result<void> set_window_menu(const std::string& window_label, const Menu& menu,
                               std::function<void(std::string_view)> chosen) override {
    if (auto failure = state_->failure(Operation::SetWindowMenu)) return std::unexpected(*failure);
    if (!find_model(*state_, window_label)) return fail(shell::format("the window `{}` does not exist", window_label));
    std::lock_guard lock(state_->mutex);
    // Holds one menu and one callback per window label; a later call for the same label replaces
    // both.
    state_->window_menus[window_label] = menu;
    state_->window_menu_choices[window_label] = std::move(chosen);
    return {};
  }

  Result<void> register_hotkey(const ShellHandle&, const Hotkey& hotkey) override {
    if (auto failure = state_->failure(Operation::RegisterHotkey)) return std::unexpected(*failure);
    std::lock_guard lock(state_->mutex);
    // A reason set by the test is reported before duplicates are checked; a hot key equal to one
    // already registered is refused.
    if (state_->hotkeys_unavailable) return fail(*state_->hotkeys_unavailable);
    if (std::ranges::find(state_->hotkeys, hotkey) != state_->hotkeys.end())
      return fail("the hot key is already registered");
    state_->hotkeys.push_back(hotkey);
    return {};
  }
  std::optional<std::string> hotkeys_unavailable() override {
    std::lock_guard lock(state_->mutex);
    return state_->hotkeys_unavailable;
  }

  // ---- desktop services of the plug-ins
  Result<void> show_notification(const detail::NotificationContent& notification) override {
    // Forwards to Services, which was given the failure lookup in the constructor; unlike monitors
    // or cursor_position, no switch is checked here.
    return state_->services->show_notification(notification);
  }
  void ask_notifications_available(std::function<void(bool)> answer) override {
    // The answer comes at once on the calling thread, before this method returns.
    answer(state_->services->notification_server());
  }
  Result<void> open_url(const std::string& url) override { return state_->services->open_url(url); }
  Result<void> reveal_in_file_manager(const std::vector<std::filesystem::path>& paths) override {
    return state_->services->reveal(paths);
  }
  void show_file_dialog(const detail::FileDialogRequest& request, detail::FileDialogDone done) override {
    state_->services->show_file_dialog(request, std::move(done));
  }
  void read_clipboard_text(detail::ClipboardTextDone done) override {
    done(state_->services->read_clipboard_text());
  }
  Result<void> write_clipboard_text(const std::string& text) override {
    return state_->services->write_clipboard_text(text);
  }
  void read_clipboard_image(detail::ClipboardImageDone done) override {
    done(state_->services->read_clipboard_image());
  }
  Result<void> write_clipboard_image(const Image& image) override {
    return state_->services->write_clipboard_image(image);
  }
  Result<void> clear_clipboard() override { return state_->services->clear_clipboard(); }
  std::filesystem::path user_config_dir() const override { return state_->services->user_config_dir(); }
  Result<detail::UserDirs> user_dirs() const override { return state_->services->user_dirs(); }
  Result<std::vector<Monitor>> monitors() override {
    if (auto failure = state_->failure(Operation::Monitors)) return std::unexpected(*failure);
    std::lock_guard lock(state_->mutex);
    // Returns a copy of the monitors the test set, taken under the lock.
    return state_->monitors;
  }
  Result<PhysicalPosition> cursor_position() override {
    if (auto failure = state_->failure(Operation::CursorPosition)) return std::unexpected(*failure);
    std::lock_guard lock(state_->mutex);
    return state_->cursor;
  }
  Result<void> set_app_theme(std::optional<Theme> theme) override {
    if (auto failure = state_->failure(Operation::SetTheme)) return std::unexpected(*failure);
    // Only the SetTheme switch is checked here; the theme itself goes to services.
    state_->services->set_app_theme(theme);
    return {};
  }

  Result<void> observe_system_wake(std::function<void()> observer) override {
    return headless::observe_system_wake(*state_, std::move(observer));
  }

  // Records the code and ends the loop through the facade, so a test reads the code back through
  // exit_code().
  void exit_process(int code) override {
    {
      std::lock_guard lock(state_->mutex);
      state_->exit_code = code;
    }
    facade_.end_loop();
  }
  void restart_process() override {
    // The restart is recorded first, then the process exits as usual with RESTART_EXIT_CODE.
    state_->services->record_restart();
    exit_process(RESTART_EXIT_CODE);
  }

 private:
  std::shared_ptr<State> state_;
  Headless facade_;
};

}  // namespace

// ---- the facade ------------------------------------------------------------------------------------------------

std::size_t Headless::pump() {
  // Runs queued work in order and counts it; nothing runs before started is set. Each item is
  // taken under the lock and run outside it, so work may post more work, which this same call also
  // runs.
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->started || state_->queue.empty()) break;
      work = std::move(state_->queue.front());
      state_->queue.pop_front();
    }
    work();
    ++ran;
  }
  return ran;
}

// done is checked after every pump, so even a zero timeout checks it once; then it waits at most 2
// ms or until the deadline, so with a 100 ms timeout done is checked roughly every 2 ms until it
// is true or the deadline passes.
bool Headless::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pump();
    if (done()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Work from other threads may finish without posting anything; look again soon.
    std::unique_lock lock(state_->mutex);
    state_->work_posted.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                                     std::chrono::milliseconds(2)),
                                 [&] { return !state_->queue.empty(); });
  }
}

void Headless::start(const Application& app, RunEventHandler handler) {
  // Only the thread that called create_event_loop may start the loop.
  if (std::this_thread::get_id() != state_->main_thread) fatal("Headless::start must run on the main thread");
  // Unlike run, this returns once on_ready has run, and the test drives the loop with pump.
  auto on_ready = detail::prepare_run(app, std::move(handler));
  {
    std::lock_guard lock(state_->mutex);
    state_->started = true;
  }
  on_ready();
}

void Headless::end_loop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->ended = true;
    // The pending work is swapped out under the lock, so later pumps find an empty queue.
    dropped.swap(state_->queue);
  }
  // Wakes every waiter in run and pump_until so they see the ended loop at once.
  state_->work_posted.notify_all();
  // Dropped outside the lock: waiting callers learn that their work will never run.
}

bool Headless::loop_started() const {
  std::lock_guard lock(state_->mutex);
  return state_->started;
}

bool Headless::loop_ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

std::optional<int> Headless::exit_code() const {
  std::lock_guard lock(state_->mutex);
  return state_->exit_code;
}

void Headless::set_now_millis(std::int64_t now) {
  // Freezes the clock: now_millis returns this value until another clock is set.
  set_clock([now] { return now; });
}

void Headless::set_clock(std::function<std::int64_t()> clock) {
  std::lock_guard lock(state_->mutex);
  state_->clock = std::move(clock);
}

void Headless::set_failure(Operation operation, std::string text) {
  std::lock_guard lock(state_->mutex);
  // Setting a switch again for the same operation replaces its text.
  state_->failures.insert_or_assign(operation, std::move(text));
}

void Headless::clear_failure(Operation operation) {
  std::lock_guard lock(state_->mutex);
  state_->failures.erase(operation);
}

std::optional<Menu> Headless::application_menu() const {
  std::lock_guard lock(state_->mutex);
  return state_->menu;
}

void Headless::set_hotkeys_unavailable(std::optional<std::string> reason) {
  std::lock_guard lock(state_->mutex);
  state_->hotkeys_unavailable = std::move(reason);
}

std::vector<Hotkey> Headless::registered_hotkeys() const {
  std::lock_guard lock(state_->mutex);
  return state_->hotkeys;
}

Services& Headless::services() const { return *state_->services; }

void Headless::simulate_run_event(const RunEvent& event) { detail::dispatch_run_event(state_->handle(), event); }

// Returns true and changes nothing when a handler prevents the exit; otherwise records code, or 0
// when none is given, ends the loop and returns false.
bool Headless::simulate_exit_requested(std::optional<int> code) {
  ExitRequestedEvent event(code);
  detail::dispatch_run_event(state_->handle(), event);
  if (event.prevented()) return true;
  {
    std::lock_guard lock(state_->mutex);
    state_->exit_code = code.value_or(0);
  }
  end_loop();
  return false;
}

// A checkable item of the application menu flips before the menu event goes out: checked false
// becomes true and menu_check_toggled gets true. Unknown ids and items with no check state only
// dispatch the menu event.
void Headless::simulate_menu_event(const std::string& item_id) {
  std::optional<bool> toggled;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->menu)
      if (auto* item = find_menu_item(*state_->menu, item_id); item != nullptr && item->checked)
        toggled = item->checked = !*item->checked;
  }
  // Both dispatches happen outside the lock, so handlers may call back into the facade.
  if (toggled) detail::menu_check_toggled(state_->handle(), item_id, *toggled);
  detail::dispatch_menu_event(state_->handle(), item_id);
}

void Headless::simulate_predefined_item(PredefinedRole role) {
  // Only Quit has an effect; every other role is ignored.
  if (role == PredefinedRole::Quit) detail::quit_application(state_->handle());
}

// Dispatches only a hot key that is registered; an unregistered one returns false and dispatches
// nothing.
bool Headless::simulate_hotkey(const Hotkey& hotkey, HotkeyState pressed) {
  {
    std::lock_guard lock(state_->mutex);
    if (std::ranges::find(state_->hotkeys, hotkey) == state_->hotkeys.end()) return false;
  }
  detail::dispatch_hotkey(state_->handle(), hotkey, pressed);
  return true;
}

Headless& of(const ShellHandle& app) {
  // A backend of any other type is fatal, so the facade is never reached through a wrong cast.
  auto* backend = dynamic_cast<HeadlessBackend*>(app.state().backend.get());
  if (backend == nullptr) fatal("the application does not run on the headless backend");
  return backend->facade();
}

}  // namespace shell::headless

namespace shell::headless {
detail::StatusAreaBackend& status_area_seam(const ShellHandle& app);  // status_area.cpp
detail::DockBackend& dock_seam(const ShellHandle& app);                 // dock.cpp
detail::DefaultAppsBackend& default_apps_seam(const ShellHandle& app);  // default_apps.cpp
}

namespace shell::detail {

// Each call gives a new HeadlessBackend with its own State and facade.
std::unique_ptr<Backend> make_backend() { return std::make_unique<headless::HeadlessBackend>(); }

// Here, beside make_backend, so the linker takes it with the backend.
StatusAreaBackend& status_area_backend(const ShellHandle& app) { return headless::status_area_seam(app); }
DockBackend& dock_backend(const ShellHandle& app) { return headless::dock_seam(app); }
DefaultAppsBackend& default_apps_backend(const ShellHandle& app) { return headless::default_apps_seam(app); }

}  // namespace shell::detail

namespace shell::headless {

// Returns a copy of the last menu set for the label, or nothing when none was set.
std::optional<Menu> Headless::window_menu(const std::string& label) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->window_menus.find(label);
  if (found == state_->window_menus.end()) return std::nullopt;
  return found->second;
}

std::vector<PoppedUpMenu> Headless::popups() const {
  std::lock_guard lock(state_->mutex);
  return state_->popups;
}

// Window menu callbacks stay installed, so the same item can be chosen again; returns false when
// the window has no menu or its callback is empty.
bool Headless::choose_window_menu_item(const std::string& window_label, const std::string& item_id) {
  std::function<void(std::string_view)> chosen;
  {
    std::lock_guard lock(state_->mutex);
    auto found = state_->window_menu_choices.find(window_label);
    if (found == state_->window_menu_choices.end() || !found->second) return false;
    chosen = found->second;
  }
  chosen(item_id);
  return true;
}

// The popup callback is taken and cleared, so each popup is answered once and a second call
// returns false; a missing item_id closes the popup without choosing and still returns true.
bool Headless::choose_popup_item(std::optional<std::string> item_id) {
  std::function<void(std::string_view)> chosen;
  {
    std::lock_guard lock(state_->mutex);
    chosen = std::exchange(state_->open_popup, nullptr);
  }
  if (!chosen) return false;
  if (item_id) chosen(*item_id);
  return true;
}

}  // namespace shell::headless
