#include "shell_headless/headless.hpp"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include "shell/format.hpp"
#include <thread>

#include <unistd.h>

#include "core/app_state.hpp"
#include "core/backend.hpp"
#include "core/immortal.hpp"
#include "core/reporting_internal.hpp"

namespace shell::headless {

namespace {

// A screen the model centres windows on.
constexpr Size SCREEN{1920, 1080};
constexpr double TITLE_BAR_HEIGHT = 28;

// ---- recorders of the process-wide outputs -------------------------------------------------------------------

struct Recorder {
  std::mutex mutex;
  std::vector<LogRecord> logs;
  std::vector<std::string> out;
  std::vector<std::string> err;
  std::vector<CapturedEvent> reports;

  void clear() {
    std::lock_guard lock(mutex);
    logs.clear();
    out.clear();
    err.clear();
    reports.clear();
  }
};

// Installed once for the process; each new backend starts it afresh.
Recorder& recorder() {
  static detail::Immortal<Recorder> immortal;
  static Recorder& instance = immortal.value;
  static std::once_flag installed;
  std::call_once(installed, [] {
    add_log_sink(LogLevel::Trace, [](const LogRecord& record) {
      std::lock_guard lock(instance.mutex);
      instance.logs.push_back(record);
    });
    set_stdout_sink([](std::string_view line) {
      std::lock_guard lock(instance.mutex);
      instance.out.emplace_back(line);
    });
    set_stderr_sink([](std::string_view line) {
      std::lock_guard lock(instance.mutex);
      instance.err.emplace_back(line);
    });
    detail::set_report_tap([](const CapturedEvent& event) {
      std::lock_guard lock(instance.mutex);
      instance.reports.push_back(event);
    });
  });
  return instance;
}

struct NewBackendFailures {
  std::mutex mutex;
  std::map<Operation, std::string> failures;
};

NewBackendFailures& new_backend_failures() {
  static detail::Immortal<NewBackendFailures> instance;
  return instance.value;
}

}  // namespace

void set_failure_for_new_backends(Operation operation, std::string text) {
  auto& all = new_backend_failures();
  std::lock_guard lock(all.mutex);
  all.failures.insert_or_assign(operation, std::move(text));
}

void clear_failures_for_new_backends() {
  auto& all = new_backend_failures();
  std::lock_guard lock(all.mutex);
  all.failures.clear();
}

// ---- the model -----------------------------------------------------------------------------------------------

Rect ViewModel::frame() const {
  std::lock_guard lock(mutex_);
  return frame_;
}
void ViewModel::set_frame(Rect frame) {
  std::lock_guard lock(mutex_);
  frame_ = frame;
}
std::shared_ptr<ViewModel> ViewModel::superview() const {
  std::lock_guard lock(mutex_);
  return superview_;
}
void ViewModel::set_superview(std::shared_ptr<ViewModel> superview) {
  std::lock_guard lock(mutex_);
  superview_ = std::move(superview);
}

NativeWindowModel::NativeWindowModel(Rect frame)
    : frame_(frame),
      frame_view_(std::make_shared<ViewModel>("frame", Rect{{0, 0}, frame.size})),
      title_bar_(std::make_shared<ViewModel>(
          "title bar", Rect{{0, frame.size.height - TITLE_BAR_HEIGHT}, {frame.size.width, TITLE_BAR_HEIGHT}})) {
  title_bar_->set_superview(frame_view_);
  const std::pair<WindowButton, double> buttons[] = {
      {WindowButton::Close, 7}, {WindowButton::Miniaturize, 27}, {WindowButton::Zoom, 47}};
  for (auto [which, x] : buttons) {
    auto view = std::make_shared<ViewModel>("button", Rect{{x, 6}, {14, 16}});
    view->set_superview(title_bar_);
    buttons_.emplace(which, std::move(view));
  }
}
Rect NativeWindowModel::frame() const {
  std::lock_guard lock(mutex_);
  return frame_;
}
void NativeWindowModel::set_frame(Rect frame) {
  std::lock_guard lock(mutex_);
  frame_ = frame;
}
std::shared_ptr<ViewModel> NativeWindowModel::button(WindowButton button) const {
  std::lock_guard lock(mutex_);
  auto found = buttons_.find(button);
  return found == buttons_.end() ? nullptr : found->second;
}
void NativeWindowModel::remove_button(WindowButton button) {
  std::lock_guard lock(mutex_);
  buttons_.erase(button);
}
std::optional<bool> NativeWindowModel::opaque() const {
  std::lock_guard lock(mutex_);
  return opaque_;
}
bool NativeWindowModel::background_color_set() const {
  std::lock_guard lock(mutex_);
  return background_color_set_;
}
void NativeWindowModel::set_opaque(bool opaque) {
  std::lock_guard lock(mutex_);
  opaque_ = opaque;
}
void NativeWindowModel::set_window_background_color() {
  std::lock_guard lock(mutex_);
  background_color_set_ = true;
}

std::vector<EmittedEvent> WebviewModel::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}
void WebviewModel::record_emit(EmittedEvent event) {
  std::lock_guard lock(mutex_);
  emitted_.push_back(std::move(event));
}
void WebviewModel::clear_emitted() {
  std::lock_guard lock(mutex_);
  emitted_.clear();
}
int WebviewModel::reload_count() const {
  std::lock_guard lock(mutex_);
  return reloads_;
}
void WebviewModel::count_reload() {
  std::lock_guard lock(mutex_);
  ++reloads_;
}

bool PendingReply::answered() const {
  std::lock_guard lock(mutex_);
  return answers_ > 0;
}
std::optional<Reply> PendingReply::reply() const {
  std::lock_guard lock(mutex_);
  return reply_;
}
void PendingReply::deliver(Reply reply) {
  std::lock_guard lock(mutex_);
  if (answers_++ == 0) reply_ = std::move(reply);
}
int PendingReply::answer_count() const {
  std::lock_guard lock(mutex_);
  return answers_;
}

// ---- backend state -------------------------------------------------------------------------------------------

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
  std::vector<Hotkey> hotkeys;
  std::vector<RecordedReply> replies;
  std::unique_ptr<Services> services;
  std::vector<Monitor> monitors{Monitor{"Headless-1", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1080}, 1, true}};
  PhysicalPosition cursor{};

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

namespace {

using State = Headless::State;

class ViewAdapter final : public detail::NativeViewImpl {
 public:
  explicit ViewAdapter(std::shared_ptr<ViewModel> model) : model_(std::move(model)) {}
  std::shared_ptr<NativeViewImpl> superview() override {
    auto parent = model_->superview();
    return parent ? std::make_shared<ViewAdapter>(std::move(parent)) : nullptr;
  }
  Rect frame() override { return model_->frame(); }
  void set_frame(Rect frame) override { model_->set_frame(frame); }
  void set_frame_origin(Point origin) override {
    auto frame = model_->frame();
    frame.origin = origin;
    model_->set_frame(frame);
  }

 private:
  std::shared_ptr<ViewModel> model_;
};

class NativeWindowAdapter final : public detail::NativeWindowImpl {
 public:
  explicit NativeWindowAdapter(std::shared_ptr<NativeWindowModel> model) : model_(std::move(model)) {}
  std::shared_ptr<detail::NativeViewImpl> standard_window_button(WindowButton button) override {
    auto view = model_->button(button);
    return view ? std::make_shared<ViewAdapter>(std::move(view)) : nullptr;
  }
  Rect frame() override { return model_->frame(); }
  void set_opaque(bool opaque) override { model_->set_opaque(opaque); }
  void set_window_background_color() override { model_->set_window_background_color(); }

 private:
  std::shared_ptr<NativeWindowModel> model_;
};

class WebviewAdapter final : public detail::WebviewImpl {
 public:
  WebviewAdapter(std::shared_ptr<WebviewModel> model, std::shared_ptr<State> state)
      : model_(std::move(model)), state_(std::move(state)) {}
  const std::string& label() const override { return model_->label(); }
  const std::string& window_label() const override { return model_->window_label(); }
  Result<void> reload() override {
    if (auto failure = state_->failure(Operation::Reload)) return std::unexpected(*failure);
    model_->count_reload();
    return {};
  }
  Result<void> emit(std::string_view event, const Json& payload) override {
    if (auto failure = state_->failure(Operation::Emit)) return std::unexpected(*failure);
    model_->record_emit({std::string(event), payload});
    return {};
  }

 private:
  std::shared_ptr<WebviewModel> model_;
  std::shared_ptr<State> state_;
};

class WindowAdapter final : public detail::WindowImpl {
 public:
  WindowAdapter(std::shared_ptr<WindowModel> model, std::shared_ptr<State> state)
      : model_(std::move(model)),
        state_(std::move(state)),
        webview_(std::make_shared<WebviewAdapter>(model_->webview, state_)) {}

  const std::string& label() const override { return model_->settings.label; }
  Result<void> show() override {
    if (auto failure = state_->failure(Operation::Show)) return std::unexpected(*failure);
    model_->geometry.visible = true;
    ++model_->show_count;
    return {};
  }
  Result<void> hide() override {
    if (auto failure = state_->failure(Operation::Hide)) return std::unexpected(*failure);
    model_->geometry.visible = false;
    if (model_->focused) change_focus(model_, false);
    return {};
  }
  Result<void> set_focus() override {
    if (auto failure = state_->failure(Operation::Focus)) return std::unexpected(*failure);
    if (model_->focused) return {};
    std::vector<std::shared_ptr<WindowModel>> windows;
    {
      std::lock_guard lock(state_->mutex);
      windows = state_->windows;
    }
    for (const auto& other : windows)
      if (other != model_ && other->focused) change_focus(other, false);
    change_focus(model_, true);
    return {};
  }
  Result<bool> is_visible() override {
    if (auto failure = state_->failure(Operation::IsVisible)) return std::unexpected(*failure);
    return model_->geometry.visible;
  }
  Result<bool> is_fullscreen() override {
    if (auto failure = state_->failure(Operation::IsFullscreen)) return std::unexpected(*failure);
    return model_->geometry.fullscreen;
  }
  Result<void> set_fullscreen(bool fullscreen) override {
    if (auto failure = state_->failure(Operation::SetFullscreen)) return std::unexpected(*failure);
    model_->geometry.fullscreen = fullscreen;
    return {};
  }
  Result<std::shared_ptr<detail::NativeWindowImpl>> native_window() override {
    if (auto failure = state_->failure(Operation::NativeWindow)) return std::unexpected(*failure);
    return std::make_shared<NativeWindowAdapter>(model_->native);
  }
  Result<WindowGeometry> geometry() override {
    if (auto failure = state_->failure(Operation::Geometry)) return std::unexpected(*failure);
    return model_->geometry;
  }
  Result<void> apply_geometry(const WindowGeometry& geometry) override {
    if (auto failure = state_->failure(Operation::ApplyGeometry)) return std::unexpected(*failure);
    model_->geometry = geometry;
    return {};
  }
  std::shared_ptr<detail::WebviewImpl> webview() override { return webview_; }

  Result<detail::WindowFacts> facts() override {
    if (auto failure = state_->failure(Operation::DescribeWindow)) return std::unexpected(*failure);
    const auto& model = *model_;
    detail::WindowFacts facts;
    facts.title = model.settings.title;
    facts.visible = model.geometry.visible;
    facts.focused = model.focused;
    facts.fullscreen = model.geometry.fullscreen;
    facts.maximized = model.geometry.maximized;
    facts.minimized = model.minimized;
    facts.decorated = model.geometry.decorated;
    facts.resizable = model.resizable;
    facts.maximizable = model.maximizable;
    facts.minimizable = model.minimizable;
    facts.closable = model.closable;
    facts.always_on_top = model.always_on_top;
    facts.enabled = model.enabled;
    facts.scale_factor = model.scale_factor;
    facts.inner_position = model.geometry.position;
    facts.inner_size = model.geometry.size;
    double title_bar = model.geometry.decorated && !model.geometry.fullscreen ? TITLE_BAR_HEIGHT : 0;
    facts.outer_position = {model.geometry.position.x, model.geometry.position.y - title_bar};
    facts.outer_size = {model.geometry.size.width, model.geometry.size.height + title_bar};
    facts.theme = model.theme.value_or(state_->services->app_theme().value_or(Theme::Light));
    return facts;
  }
  Result<void> toggle_maximize() override {
    if (auto failure = state_->failure(Operation::ToggleMaximize)) return std::unexpected(*failure);
    model_->geometry.maximized = !model_->geometry.maximized;
    return {};
  }
  Result<void> start_dragging() override {
    if (auto failure = state_->failure(Operation::StartDragging)) return std::unexpected(*failure);
    ++model_->drags;
    return {};
  }
  Result<void> set_theme(std::optional<Theme> theme) override {
    if (auto failure = state_->failure(Operation::SetWindowTheme)) return std::unexpected(*failure);
    model_->theme = theme;
    return {};
  }

 private:
  // The system reports a focus change later, from the loop.
  void change_focus(const std::shared_ptr<WindowModel>& window, bool focused) {
    window->focused = focused;
    auto app = state_->handle();
    state_->post([app, label = window->settings.label, focused] { detail::window_focus_changed(app, label, focused); });
  }

  std::shared_ptr<WindowModel> model_;
  std::shared_ptr<State> state_;
  std::shared_ptr<WebviewAdapter> webview_;
};

class HeadlessChannel final : public detail::ReplyChannel {
 public:
  HeadlessChannel(std::shared_ptr<State> state, std::shared_ptr<PendingReply> pending, Caller caller)
      : state_(std::move(state)), pending_(std::move(pending)), caller_(std::move(caller)) {}
  void deliver(const std::string& command, Reply reply) override {
    {
      std::lock_guard lock(state_->mutex);
      state_->replies.push_back({command, caller_, reply});
    }
    pending_->deliver(std::move(reply));
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<PendingReply> pending_;
  Caller caller_;
};

volatile std::sig_atomic_t stop_requested = 0;
extern "C" void request_stop(int) { stop_requested = 1; }

class HeadlessBackend final : public detail::Backend {
 public:
  HeadlessBackend() : state_(std::make_shared<State>()), facade_(state_) {
    recorder().clear();
    state_->services = std::make_unique<Services>(
        [state = std::weak_ptr<State>(state_)](Operation operation) -> std::optional<ShellError> {
          auto alive = state.lock();
          return alive ? alive->failure(operation) : std::nullopt;
        });
    auto& defaults = new_backend_failures();
    std::lock_guard lock(defaults.mutex);
    state_->failures = defaults.failures;
  }

  Headless& facade() { return facade_; }

  Result<void> create_event_loop(const ShellHandle& app) override {
    if (auto failure = state_->failure(Operation::CreateEventLoop)) return std::unexpected(*failure);
    state_->main_thread = std::this_thread::get_id();
    state_->app = app.state().self;
    return {};
  }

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
      if (stop_requested) {
        std::fflush(nullptr);
        ::_exit(0);
      }
      std::unique_lock lock(state_->mutex);
      state_->work_posted.wait_for(lock, std::chrono::milliseconds(50), [&] { return !state_->queue.empty(); });
    }
  }

  bool post(std::function<void()> work) override { return state_->post(std::move(work)); }
  bool in_main_thread() const override { return std::this_thread::get_id() == state_->main_thread; }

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
    if (settings.center)
      model->geometry.position = {(SCREEN.width - settings.inner_size.width) / 2,
                                  (SCREEN.height - settings.inner_size.height) / 2};
    model->geometry.visible = settings.visible;
    model->native = std::make_shared<NativeWindowModel>(Rect{
        model->geometry.position, {settings.inner_size.width, settings.inner_size.height + TITLE_BAR_HEIGHT}});
    model->webview = std::make_shared<WebviewModel>(settings.label, settings.label);
    {
      std::lock_guard lock(state_->mutex);
      state_->windows.push_back(model);
    }
    return std::make_shared<WindowAdapter>(std::move(model), state_);
  }

  Result<void> set_application_menu(const ShellHandle&, const Menu& menu) override {
    if (auto failure = state_->failure(Operation::SetApplicationMenu)) return std::unexpected(*failure);
    std::lock_guard lock(state_->mutex);
    state_->menu = menu;
    return {};
  }

  Result<void> register_hotkey(const ShellHandle&, const Hotkey& hotkey) override {
    if (auto failure = state_->failure(Operation::RegisterHotkey)) return std::unexpected(*failure);
    std::lock_guard lock(state_->mutex);
    if (std::ranges::find(state_->hotkeys, hotkey) != state_->hotkeys.end())
      return fail("the hot key is already registered");
    state_->hotkeys.push_back(hotkey);
    return {};
  }

  // ---- desktop services of the plug-ins
  Result<void> show_notification(const detail::NotificationContent& notification) override {
    return state_->services->show_notification(notification);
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
    return state_->monitors;
  }
  Result<PhysicalPosition> cursor_position() override {
    if (auto failure = state_->failure(Operation::CursorPosition)) return std::unexpected(*failure);
    std::lock_guard lock(state_->mutex);
    return state_->cursor;
  }
  Result<void> set_app_theme(std::optional<Theme> theme) override {
    if (auto failure = state_->failure(Operation::SetTheme)) return std::unexpected(*failure);
    state_->services->set_app_theme(theme);
    return {};
  }

  void exit_process(int code) override {
    {
      std::lock_guard lock(state_->mutex);
      state_->exit_code = code;
    }
    facade_.end_loop();
  }
  void restart_process() override {
    state_->services->record_restart();
    exit_process(RESTART_EXIT_CODE);
  }

 private:
  std::shared_ptr<State> state_;
  Headless facade_;
};

std::shared_ptr<WindowModel> find_model(const State& state, const std::string& label) {
  std::lock_guard lock(state.mutex);
  auto found = std::ranges::find_if(state.windows, [&](const auto& w) { return w->settings.label == label; });
  return found == state.windows.end() ? nullptr : *found;
}

}  // namespace

// ---- the facade ------------------------------------------------------------------------------------------------

std::size_t Headless::pump() {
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
  if (std::this_thread::get_id() != state_->main_thread) fatal("Headless::start must run on the main thread");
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
    dropped.swap(state_->queue);
  }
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
  set_clock([now] { return now; });
}

void Headless::set_clock(std::function<std::int64_t()> clock) {
  std::lock_guard lock(state_->mutex);
  state_->clock = std::move(clock);
}

void Headless::set_failure(Operation operation, std::string text) {
  std::lock_guard lock(state_->mutex);
  state_->failures.insert_or_assign(operation, std::move(text));
}

void Headless::clear_failure(Operation operation) {
  std::lock_guard lock(state_->mutex);
  state_->failures.erase(operation);
}

std::vector<std::string> Headless::window_labels() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> labels;
  for (const auto& window : state_->windows) labels.push_back(window->settings.label);
  return labels;
}

std::shared_ptr<WindowModel> Headless::window(const std::string& label) const { return find_model(*state_, label); }

std::shared_ptr<WebviewModel> Headless::webview(const std::string& label) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& window : state_->windows)
    if (window->webview->label() == label) return window->webview;
  return nullptr;
}

std::vector<EmittedEvent> Headless::emitted(const std::string& webview_label) const {
  auto model = webview(webview_label);
  return model ? model->emitted() : std::vector<EmittedEvent>{};
}

std::optional<Menu> Headless::application_menu() const {
  std::lock_guard lock(state_->mutex);
  return state_->menu;
}

std::vector<Hotkey> Headless::registered_hotkeys() const {
  std::lock_guard lock(state_->mutex);
  return state_->hotkeys;
}

Services& Headless::services() const { return *state_->services; }

void Headless::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(state_->mutex);
  state_->monitors = std::move(monitors);
}

void Headless::set_cursor_position(PhysicalPosition position) {
  std::lock_guard lock(state_->mutex);
  state_->cursor = position;
}

std::vector<LogRecord> Headless::log_records() const {
  auto& all = recorder();
  std::lock_guard lock(all.mutex);
  return all.logs;
}

std::vector<std::string> Headless::stdout_lines() const {
  auto& all = recorder();
  std::lock_guard lock(all.mutex);
  return all.out;
}

std::vector<std::string> Headless::stderr_lines() const {
  auto& all = recorder();
  std::lock_guard lock(all.mutex);
  return all.err;
}

std::vector<CapturedEvent> Headless::error_reports() const {
  auto& all = recorder();
  std::lock_guard lock(all.mutex);
  return all.reports;
}

std::shared_ptr<PendingReply> Headless::send_command(const std::string& window_label, const std::string& url,
                                                     const std::string& name, CommandBody body) {
  auto app = state_->handle();
  auto pending = std::make_shared<PendingReply>();
  Caller caller{window_label, window_label, url};
  auto channel = std::make_shared<HeadlessChannel>(state_, pending, caller);
  CommandCall call(name, std::move(body), std::move(caller), app, std::move(channel));
  // The web view delivers calls on the main thread.
  auto routed = run_on_main_and_wait(app, [&] { detail::route_command(app, std::move(call)); });
  (void)routed;  // when the loop has ended the dropped call rejects itself
  return pending;
}

std::optional<Reply> Headless::invoke(const std::string& window_label, const std::string& url,
                                      const std::string& name, CommandBody body, std::chrono::milliseconds timeout) {
  auto pending = send_command(window_label, url, name, std::move(body));
  pump_until([&] { return pending->answered(); }, timeout);
  return pending->reply();
}

std::vector<RecordedReply> Headless::replies() const {
  std::lock_guard lock(state_->mutex);
  return state_->replies;
}

void Headless::simulate_run_event(const RunEvent& event) { detail::dispatch_run_event(state_->handle(), event); }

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

void Headless::simulate_window_event(const std::string& label, const WindowEvent& event) {
  auto app = state_->handle();
  if (auto window = find_window(app, label)) detail::dispatch_window_event(app, *window, event);
}

bool Headless::simulate_close_requested(const std::string& label) {
  auto app = state_->handle();
  auto window = find_window(app, label);
  if (!window) return false;
  CloseRequestedEvent event;
  detail::dispatch_window_event(app, *window, event);
  if (event.prevented()) return false;
  {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->windows, [&](const auto& w) { return w->settings.label == label; });
  }
  detail::window_destroyed(app, label);
  return true;
}

void Headless::simulate_focus(const std::string& label, bool focused) {
  if (auto model = window(label)) model->focused = focused;
  detail::window_focus_changed(state_->handle(), label, focused);
}

void Headless::simulate_menu_event(const std::string& item_id) {
  detail::dispatch_menu_event(state_->handle(), item_id);
}

bool Headless::simulate_hotkey(const Hotkey& hotkey, HotkeyState pressed) {
  {
    std::lock_guard lock(state_->mutex);
    if (std::ranges::find(state_->hotkeys, hotkey) == state_->hotkeys.end()) return false;
  }
  detail::dispatch_hotkey(state_->handle(), hotkey, pressed);
  return true;
}

void Headless::simulate_content_process_ended(const std::string& webview_label) {
  auto app = state_->handle();
  for (const auto& impl : app.state().window_snapshot()) {
    auto webview = impl->webview();
    if (webview && webview->label() == webview_label) {
      detail::webview_content_process_ended(app, Webview(webview));
      return;
    }
  }
}

Headless& of(const ShellHandle& app) {
  auto* backend = dynamic_cast<HeadlessBackend*>(app.state().backend.get());
  if (backend == nullptr) fatal("the application does not run on the headless backend");
  return backend->facade();
}

}  // namespace shell::headless

namespace shell::detail {

std::unique_ptr<Backend> make_backend() { return std::make_unique<headless::HeadlessBackend>(); }

}  // namespace shell::detail
