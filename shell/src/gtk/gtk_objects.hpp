/*
 * Adapts one shared WebWindow to the core's window and webview interfaces. BackendWindow creates a
 * BackendWebview over the same WebWindow, so a label, reload or geometry change made through
 * either acts on one native window. Most overrides forward straight to WebWindow, or to a gtk free
 * function that takes it, and return its Result unchanged. BackendWindow also keeps a shared
 * ThemeChoice for set_theme. find_gtk_webview looks up the webview behind a window label and gives
 * null when there is none.
 */
#pragma once
// The gtk backend's windows and web views as the core sees them.
#include <memory>
#include <string>

#include "core/backend.hpp"
#include "gtk/web_window.hpp"
#include "gtk/window_facts.hpp"

namespace shell::gtk {

class BackendWebview final : public detail::WebviewImpl {
 public:
  // The label methods and window() dereference window_ without a check, so the pointer passed in
  // must not be null.
  explicit BackendWebview(std::shared_ptr<WebWindow> window) : window_(std::move(window)) {}
  const std::string& label() const override { return window_->label(); }
  // The webview has no label of its own: both label methods give the window's label.
  const std::string& window_label() const override { return window_->label(); }
  Result<void> reload() override { return window_->reload(); }
  Result<void> emit(std::string_view event, const Json& payload) override;
  void send_to_channel(std::uint64_t page, std::uint64_t channel, const std::string& message) override {
    window_->send_to_channel(page, channel, message);
  }
  WebWindow& window() const { return *window_; }

 private:
  std::shared_ptr<WebWindow> window_;
};

class BackendWindow final : public detail::WindowImpl {
 public:
  BackendWindow(std::shared_ptr<WebWindow> window, std::shared_ptr<ThemeChoice> theme)
      : window_(window), webview_(std::make_shared<BackendWebview>(std::move(window))), theme_(std::move(theme)) {}
  const std::string& label() const override { return window_->label(); }
  Result<void> show() override { return window_->show(); }
  Result<void> hide() override { return window_->hide(); }
  Result<void> set_focus() override { return window_->focus(); }
  Result<bool> is_visible() override { return window_->is_visible(); }
  Result<bool> is_fullscreen() override { return window_->is_fullscreen(); }
  Result<void> set_fullscreen(bool fullscreen) override { return window_->set_fullscreen(fullscreen); }
  Result<std::shared_ptr<detail::NativeWindowImpl>> native_window() override;
  Result<WindowGeometry> geometry() override { return window_->geometry(); }
  Result<void> apply_geometry(const WindowGeometry& geometry) override { return window_->apply_geometry(geometry); }
  // Gives the same webview object on every call, so the core sees one webview identity per window.
  std::shared_ptr<detail::WebviewImpl> webview() override { return webview_; }
  Result<detail::WindowFacts> facts() override { return describe_window(*window_); }
  Result<void> toggle_maximize() override { return gtk::toggle_maximize(*window_); }
  Result<void> start_dragging() override { return gtk::start_dragging(*window_); }
  Result<void> set_theme(std::optional<Theme> theme) override;
  Result<detail::WebviewBounds> webview_bounds() override { return gtk::webview_bounds(*window_); }
  WebWindow& web_window() const { return *window_; }

 private:
  std::shared_ptr<WebWindow> window_;
  std::shared_ptr<BackendWebview> webview_;
  std::shared_ptr<ThemeChoice> theme_;
};

// The web window behind a window label of the application, or null.
std::shared_ptr<BackendWebview> find_gtk_webview(const ShellHandle& app, const std::string& label);

}  // namespace shell::gtk
