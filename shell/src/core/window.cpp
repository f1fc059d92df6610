/*
 * Implements the public window, web-view and native-view handles as thin wrappers over backend
 * objects held in impl_. NativeView and NativeWindow call straight through, for the main thread
 * only. Window and Webview operations instead pass through on_main_thread, which hands the call to
 * the owning application's main thread, waits for it, and reports a failed hand-off in the same
 * Result as the operation's own error. find_window looks a window up by label in the application's
 * window list. build_window creates a window on the main thread, adds it to that list under the
 * state mutex, and then tells each plugin.
 */
#include "shell/window.hpp"

#include <algorithm>
#include "shell/format.hpp"

#include "core/app_state.hpp"
#include "shell/context.hpp"

namespace shell {

namespace {

// Runs a window or web-view operation on the main thread of the application it belongs to.
template <class F>
auto on_main_thread(const detail::AppLink& link, F operation) -> std::invoke_result_t<F> {
  auto app = link.app();
  if (!app) return operation();  // not registered with an application: the backend's own object
  auto result = run_on_main_and_wait(ShellHandle(app), std::move(operation));
  // A failure to hand the operation over becomes an error of the operation's own Result type, so
  // callers see a single level of Result whether the dispatch or the operation failed.
  if (!result) return std::unexpected(result.error());
  return std::move(*result);
}

}  // namespace

// ---- native views (main thread only) -----------------------------------------------------------------------

std::optional<NativeView> NativeView::superview() const {
  // A backend that reports no parent gives nullopt rather than an empty NativeView.
  // standard_window_button below follows the same rule.
  auto parent = impl_->superview();
  if (!parent) return std::nullopt;
  return NativeView(std::move(parent));
}
Rect NativeView::frame() const { return impl_->frame(); }
void NativeView::set_frame(Rect frame) const { impl_->set_frame(frame); }
void NativeView::set_frame_origin(Point origin) const { impl_->set_frame_origin(origin); }

std::optional<NativeView> NativeWindow::standard_window_button(WindowButton button) const {
  auto view = impl_->standard_window_button(button);
  if (!view) return std::nullopt;
  return NativeView(std::move(view));
}
Rect NativeWindow::frame() const { return impl_->frame(); }
void NativeWindow::set_opaque(bool opaque) const { impl_->set_opaque(opaque); }
void NativeWindow::set_window_background_color() const { impl_->set_window_background_color(); }

// ---- windows -----------------------------------------------------------------------------------------------

const std::string& Window::label() const { return impl_->label(); }

Result<void> Window::show() const {
  // Each lambda captures its own copy of impl_ rather than this, so the main-thread task refers to
  // the backend object and not to this handle.
  return on_main_thread(*impl_, [impl = impl_] { return impl->show(); });
}
Result<void> Window::hide() const {
  return on_main_thread(*impl_, [impl = impl_] { return impl->hide(); });
}
Result<void> Window::set_focus() const {
  return on_main_thread(*impl_, [impl = impl_] { return impl->set_focus(); });
}
Result<bool> Window::is_visible() const {
  return on_main_thread(*impl_, [impl = impl_] { return impl->is_visible(); });
}
Result<bool> Window::is_fullscreen() const {
  return on_main_thread(*impl_, [impl = impl_] { return impl->is_fullscreen(); });
}
Result<void> Window::set_fullscreen(bool fullscreen) const {
  return on_main_thread(*impl_, [impl = impl_, fullscreen] { return impl->set_fullscreen(fullscreen); });
}
Result<void> Window::on_window_event(WindowEventHandler handler) const {
  // Unlike the other operations, this adds the handler from the calling thread without a
  // main-thread hop, and it always reports success.
  impl_->add_event_handler(std::move(handler));
  return {};
}
Result<NativeWindow> Window::native_window() const {
  // The backend handle is wrapped into a NativeWindow inside the main-thread task, and a backend
  // error is passed through unchanged.
  return on_main_thread(*impl_, [impl = impl_]() -> Result<NativeWindow> {
    auto native = impl->native_window();
    if (!native) return std::unexpected(native.error());
    return NativeWindow(std::move(*native));
  });
}
Result<WindowGeometry> Window::geometry() const {
  return on_main_thread(*impl_, [impl = impl_] { return impl->geometry(); });
}
Result<void> Window::apply_geometry(const WindowGeometry& geometry) const {
  return on_main_thread(*impl_, [impl = impl_, geometry] { return impl->apply_geometry(geometry); });
}

const std::string& Webview::label() const { return impl_->label(); }
const std::string& Webview::window_label() const { return impl_->window_label(); }

Result<void> reload_webview(const Webview& webview) {
  auto* impl = &webview.impl();  // the caller's handle keeps it alive while we wait
  return on_main_thread(*impl, [impl] { return impl->reload(); });
}

std::optional<Window> find_window(const ShellHandle& app, const std::string& label) {
  // The search runs over the snapshot that window_snapshot returns, so a window added after the
  // snapshot is taken is not found. With duplicate labels the first match wins.
  auto windows = app.state().window_snapshot();
  auto found = std::ranges::find_if(windows, [&](const auto& impl) { return impl->label() == label; });
  if (found == windows.end()) return std::nullopt;
  return Window(*found);
}

Result<Window> build_window(const ShellHandle& app, WindowSettings settings) {
  // The context's default icon is used only when settings has no icon and the pixel buffer holds
  // exactly four bytes per pixel. For example, a 16 × 16 icon needs 1024 bytes. The width is
  // widened to size_t first, so the product is computed in size_t.
  if (const auto* context = app.context(); !settings.icon && context != nullptr) {
    const auto& icon = context->default_window_icon;
    if (icon.width > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4)
      settings.icon = Image{icon.width, icon.height, icon.rgba};
  }
  // Capturing settings and app by reference holds because run_on_main_and_wait does not return
  // before the task has run.
  auto built = run_on_main_and_wait(app, [&]() -> Result<Window> {
    auto& state = app.state();
    // The duplicate-label check and the push_back below run in one main-thread task, so two
    // build_window calls cannot interleave between them.
    if (find_window(app, settings.label))
      return fail(shell::format("a window with the label `{}` already exists", settings.label));
    auto impl = state.backend->build_window(app, settings);
    if (!impl) return std::unexpected(impl.error());
    auto window_impl = std::move(*impl);
    window_impl->set_min_inner_size(settings.min_inner_size);
    // The window and its web view are attached through state.self.lock(), then registered below.
    window_impl->attach(state.self.lock());
    if (auto webview = window_impl->webview()) webview->attach(state.self.lock());
    {
      // The list is changed under the mutex because window_snapshot readers may be on other
      // threads.
      std::lock_guard lock(state.mutex);
      state.windows.push_back(window_impl);
    }
    Window window(window_impl);
    // Plugins are told only after the window is in the list, so a plugin that calls find_window
    // from on_window_created finds it. Plugins without the callback are skipped.
    for (const auto& plugin : state.plugin_snapshot())
      if (plugin->on_window_created) plugin->on_window_created(app, window);
    return window;
  });
  // A failure to reach the main thread and an error from inside the task both come back as this
  // error.
  if (!built) return std::unexpected(built.error());
  return std::move(*built);
}

}  // namespace shell
