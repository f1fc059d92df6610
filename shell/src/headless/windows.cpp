// Windows, native windows and views, and web views: the models a test inspects and the adapters the core drives.
#include <algorithm>

#include "state.hpp"

namespace shell::headless {

// Frame and superview are guarded by the model's mutex, so adapters and the test may read and
// change them from different threads.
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

// Builds a frame view covering the window from (0, 0) and a title bar along its top edge; for an
// 800 by 600 window the title bar sits at (0, 572) with size 800 by 28.
NativeWindowModel::NativeWindowModel(Rect frame)
    : frame_(frame),
      frame_view_(std::make_shared<ViewModel>("frame", Rect{{0, 0}, frame.size})),
      title_bar_(std::make_shared<ViewModel>(
          "title bar", Rect{{0, frame.size.height - TITLE_BAR_HEIGHT}, {frame.size.width, TITLE_BAR_HEIGHT}})) {
  title_bar_->set_superview(frame_view_);
  // Close, miniaturize and zoom buttons, each 14 by 16 at y 6 inside the title bar, at x 7, 27 and
  // 47.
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
// Null once remove_button has taken the button out, and the adapter then reports no button either.
std::shared_ptr<ViewModel> NativeWindowModel::button(WindowButton button) const {
  std::lock_guard lock(mutex_);
  auto found = buttons_.find(button);
  return found == buttons_.end() ? nullptr : found->second;
}
void NativeWindowModel::remove_button(WindowButton button) {
  std::lock_guard lock(mutex_);
  buttons_.erase(button);
}
// Empty until set_opaque is called, so a test can tell "never set" from false.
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
std::uint64_t WebviewModel::page() const {
  std::lock_guard lock(mutex_);
  return page_;
}
// Raising the page makes listen refuse channels of the old page and record_channel_message drop
// their messages. gone is declared before the lock_guard, so it is destroyed after the lock is
// released and the old channels are released outside the mutex.
void WebviewModel::load_new_page() {
  std::map<std::string, std::map<std::uint64_t, Channel>> gone;  // released after the lock
  std::lock_guard lock(mutex_);
  ++page_;
  channel_messages_.clear();
  gone.swap(listeners_);
}
// A channel from any page but the current one is ignored; registering the same id again for an
// event replaces the earlier channel.
void WebviewModel::listen(const std::string& event, Channel channel) {
  std::lock_guard lock(mutex_);
  if (channel.page() != page_) return;
  const auto id = channel.id();
  listeners_[event].insert_or_assign(id, std::move(channel));
}
// The event's entry is removed with its last id, so listeners() never reports an event with no
// ids.
void WebviewModel::unlisten(const std::string& event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto found = listeners_.find(event);
  if (found == listeners_.end()) return;
  found->second.erase(id);
  if (found->second.empty()) listeners_.erase(found);
}
// Ids per event come out in ascending order, as std::map keeps them.
std::map<std::string, std::vector<std::uint64_t>> WebviewModel::listeners() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::vector<std::uint64_t>> ids;
  for (const auto& [event, channels] : listeners_)
    for (const auto& entry : channels) ids[event].push_back(entry.first);
  return ids;
}
// Returns copies, so the caller can send on them without holding the model's lock; emit relies on
// this.
std::vector<Channel> WebviewModel::listening(const std::string& event) const {
  std::lock_guard lock(mutex_);
  std::vector<Channel> channels;
  if (auto found = listeners_.find(event); found != listeners_.end())
    for (const auto& entry : found->second) channels.push_back(entry.second);
  return channels;
}
std::vector<ChannelMessage> WebviewModel::channel_messages() const {
  std::lock_guard lock(mutex_);
  return channel_messages_;
}
void WebviewModel::record_channel_message(std::uint64_t page, ChannelMessage message) {
  std::lock_guard lock(mutex_);
  if (page == page_) channel_messages_.push_back(std::move(message));  // a page that is gone hears nothing
}

namespace {

using State = Headless::State;

// superview builds a fresh adapter on each call; two calls give different adapter objects over the
// same ViewModel.
class ViewAdapter final : public detail::NativeViewImpl {
 public:
  explicit ViewAdapter(std::shared_ptr<ViewModel> model) : model_(std::move(model)) {}
  std::shared_ptr<NativeViewImpl> superview() override {
    auto parent = model_->superview();
    return parent ? std::make_shared<ViewAdapter>(std::move(parent)) : nullptr;
  }
  Rect frame() override { return model_->frame(); }
  void set_frame(Rect frame) override { model_->set_frame(frame); }
  // Keeps the size and replaces only the origin.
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
  // The scripted failure is checked first, so a failed reload leaves the count and page alone;
  // otherwise the new page drops every listener and pending channel message.
  Result<void> reload() override {
    if (auto failure = state_->failure(Operation::Reload)) return std::unexpected(*failure);
    model_->count_reload();
    model_->load_new_page();
    return {};
  }
  // The event is recorded even when nothing listens; each listening channel then gets an object
  // with the event name, that channel's own id and the payload.
  Result<void> emit(std::string_view event, const Json& payload) override {
    if (auto failure = state_->failure(Operation::Emit)) return std::unexpected(*failure);
    model_->record_emit({std::string(event), payload});
    for (const auto& channel : model_->listening(std::string(event)))
      channel.send(Json{{"event", event}, {"id", channel.id()}, {"payload", payload}});
    return {};
  }
  // Parsing with exceptions off turns an unparsable message into a discarded JSON value instead of
  // throwing; messages for a page that is gone are dropped by the model.
  void send_to_channel(std::uint64_t page, std::uint64_t channel, const std::string& message) override {
    model_->record_channel_message(page, {channel, Json::parse(message, nullptr, false)});
  }

 private:
  std::shared_ptr<WebviewModel> model_;
  std::shared_ptr<State> state_;
};

// Each fallible operation first checks the failure the test scripted for its Operation and returns
// that error without touching the model. The web view adapter is made once and handed out on every
// webview() call.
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
    // Counted on every call, even when the window was already visible.
    ++model_->show_count;
    return {};
  }
  Result<void> hide() override {
    if (auto failure = state_->failure(Operation::Hide)) return std::unexpected(*failure);
    model_->geometry.visible = false;
    if (model_->focused) change_focus(model_, false);
    return {};
  }
  // Already focused: nothing happens and no event is posted. Otherwise every other focused window
  // loses focus before this one gains it, each change posting its own event. The window list is
  // copied under the lock and change_focus runs outside it, because post takes the same mutex.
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

  // Shares the DescribeWindow failure with webview_bounds, so one scripted failure breaks both.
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
    // The title bar is added above the inner frame only for a decorated window that is not
    // fullscreen: inner (100, 200) at 800 by 600 gives outer (100, 172) at 800 by 628.
    double title_bar = model.geometry.decorated && !model.geometry.fullscreen ? TITLE_BAR_HEIGHT : 0;
    facts.outer_position = {model.geometry.position.x, model.geometry.position.y - title_bar};
    facts.outer_size = {model.geometry.size.width, model.geometry.size.height + title_bar};
    // The window's own theme wins, then the application theme from services, then Light.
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
  // A menu bar is drawn when the application has a menu or this window has one of its own, and the
  // web view sits below it: an 800 by 600 window with a menu gives origin (0, 24) and size 800 by
  // 576. The height never goes below 0.
  Result<detail::WebviewBounds> webview_bounds() override {
    if (auto failure = state_->failure(Operation::DescribeWindow)) return std::unexpected(*failure);
    bool menu_bar = false;
    {
      std::lock_guard lock(state_->mutex);
      menu_bar = state_->menu.has_value() || state_->window_menus.contains(model_->settings.label);
    }
    const double bar = menu_bar ? MENU_BAR_HEIGHT : 0;
    const auto size = model_->geometry.size;
    return detail::WebviewBounds{{0, bar}, {size.width, std::max(0.0, size.height - bar)}};
  }

 private:
  // The system reports a focus change later, from the loop.
  void change_focus(const std::shared_ptr<WindowModel>& window, bool focused) {
    // The model changes at once, while the core hears of it only when the loop runs the posted
    // work; once the loop has ended, post returns false and the core is never told. handle() is
    // fatal when the application is gone.
    window->focused = focused;
    auto app = state_->handle();
    state_->post([app, label = window->settings.label, focused] { detail::window_focus_changed(app, label, focused); });
  }

  std::shared_ptr<WindowModel> model_;
  std::shared_ptr<State> state_;
  std::shared_ptr<WebviewAdapter> webview_;
};

}  // namespace

std::shared_ptr<detail::WindowImpl> make_window(std::shared_ptr<WindowModel> model, std::shared_ptr<State> state) {
  return std::make_shared<WindowAdapter>(std::move(model), std::move(state));
}

// The first window with that label, or null.
std::shared_ptr<WindowModel> find_model(const State& state, const std::string& label) {
  std::lock_guard lock(state.mutex);
  auto found = std::ranges::find_if(state.windows, [&](const auto& w) { return w->settings.label == label; });
  return found == state.windows.end() ? nullptr : *found;
}

std::vector<std::string> Headless::window_labels() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> labels;
  for (const auto& window : state_->windows) labels.push_back(window->settings.label);
  return labels;
}

std::shared_ptr<WindowModel> Headless::window(const std::string& label) const { return find_model(*state_, label); }

// Matches the web view's own label, not its window's label.
std::shared_ptr<WebviewModel> Headless::webview(const std::string& label) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& window : state_->windows)
    if (window->webview->label() == label) return window->webview;
  return nullptr;
}

// Empty when no web view has that label.
std::vector<EmittedEvent> Headless::emitted(const std::string& webview_label) const {
  auto model = webview(webview_label);
  return model ? model->emitted() : std::vector<EmittedEvent>{};
}

void Headless::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(state_->mutex);
  state_->monitors = std::move(monitors);
}

void Headless::set_cursor_position(PhysicalPosition position) {
  std::lock_guard lock(state_->mutex);
  state_->cursor = position;
}

void Headless::simulate_window_event(const std::string& label, const WindowEvent& event) {
  auto app = state_->handle();
  // Does nothing for a label the core does not know.
  if (auto window = find_window(app, label)) detail::dispatch_window_event(app, *window, event);
}

// A handler that prevents the close keeps the window and makes this return false; otherwise the
// model is removed before the core is told the window was destroyed. An unknown label also gives
// false.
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

// Unlike change_focus, this tells the core at once rather than through the loop, leaves other
// windows' focus as it is, and tells the core even when no model has the label.
void Headless::simulate_focus(const std::string& label, bool focused) {
  if (auto model = window(label)) model->focused = focused;
  detail::window_focus_changed(state_->handle(), label, focused);
}

// Searches the core's window snapshot, not the models, and reports only the first web view with
// the label; nothing happens when none has it.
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

}  // namespace shell::headless
