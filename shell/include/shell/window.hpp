#pragma once
#include "shell/image.hpp"
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "shell/error.hpp"

namespace shell {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
// Frames are in logical units with the y axis growing upwards (origin at the bottom left).
struct Rect {
  Point origin{};
  Size size{};
  friend bool operator==(const Rect&, const Rect&) = default;
};

// ---- the native objects behind a window (main thread only) -------------------------------------------------

enum class WindowButton { Close = 0, Miniaturize = 1, Zoom = 2 };

namespace detail {
class NativeViewImpl;
class NativeWindowImpl;
class WindowImpl;
class WebviewImpl;
}  // namespace detail

class NativeView {
 public:
  explicit NativeView(std::shared_ptr<detail::NativeViewImpl> impl) : impl_(std::move(impl)) {}
  std::optional<NativeView> superview() const;
  Rect frame() const;
  void set_frame(Rect frame) const;
  void set_frame_origin(Point origin) const;

 private:
  std::shared_ptr<detail::NativeViewImpl> impl_;
};

class NativeWindow {
 public:
  explicit NativeWindow(std::shared_ptr<detail::NativeWindowImpl> impl) : impl_(std::move(impl)) {}
  // Absent where the platform draws no such button.
  std::optional<NativeView> standard_window_button(WindowButton button) const;
  Rect frame() const;
  void set_opaque(bool opaque) const;
  void set_window_background_color() const;  // the system's standard window background

 private:
  std::shared_ptr<detail::NativeWindowImpl> impl_;
};

// ---- windows and web views ---------------------------------------------------------------------------------

enum class TitleBarStyle { Visible, Transparent, Overlay };

struct WindowSettings {
  std::string label;
  std::string url = "index.html";  // a page of the embedded web application
  Size inner_size{800, 600};
  std::optional<Size> min_inner_size{};
  std::string title{};
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  bool transparent = false;
  bool center = false;
  bool visible = true;
  std::optional<Point> traffic_light_position{};
  bool drag_drop_handler = true;
  bool allow_link_preview = true;
  // None: build_window gives the window the context's default window icon.
  std::optional<Image> icon{};
};

// Everything the window-state plug-in keeps of a window.
struct WindowGeometry {
  Size size{};
  Point position{};
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

class CloseRequestedEvent {
 public:
  CloseRequestedEvent() : prevented_(std::make_shared<bool>(false)) {}
  void prevent_close() const { *prevented_ = true; }
  bool prevented() const { return *prevented_; }

 private:
  std::shared_ptr<bool> prevented_;
};
struct ResizedEvent {
  Size size{};
};
struct MovedEvent {
  Point position{};
};
struct DestroyedEvent {};
struct FocusedEvent {
  bool focused{};
};
struct ScaleFactorChangedEvent {
  double scale_factor{};
};
struct ThemeChangedEvent {};
struct DragDropEvent {};
using WindowEvent = std::variant<CloseRequestedEvent, ResizedEvent, MovedEvent, DestroyedEvent, FocusedEvent,
                                 ScaleFactorChangedEvent, ThemeChangedEvent, DragDropEvent>;
using WindowEventHandler = std::function<void(const WindowEvent&)>;

// A handle to one window; operations run on the main thread whatever the calling thread.
class Window {
 public:
  explicit Window(std::shared_ptr<detail::WindowImpl> impl) : impl_(std::move(impl)) {}
  const std::string& label() const;
  Result<void> show() const;
  Result<void> hide() const;
  Result<void> set_focus() const;
  Result<bool> is_visible() const;
  Result<bool> is_fullscreen() const;
  Result<void> set_fullscreen(bool fullscreen) const;
  Result<void> on_window_event(WindowEventHandler handler) const;
  Result<NativeWindow> native_window() const;
  Result<WindowGeometry> geometry() const;
  Result<void> apply_geometry(const WindowGeometry& geometry) const;
  detail::WindowImpl& impl() const { return *impl_; }

 private:
  std::shared_ptr<detail::WindowImpl> impl_;
};

class Webview {
 public:
  explicit Webview(std::shared_ptr<detail::WebviewImpl> impl) : impl_(std::move(impl)) {}
  const std::string& label() const;
  const std::string& window_label() const;
  detail::WebviewImpl& impl() const { return *impl_; }

 private:
  std::shared_ptr<detail::WebviewImpl> impl_;
};

// Reloads the web view's current page.
Result<void> reload_webview(const Webview& webview);

class ShellHandle;
std::optional<Window> find_window(const ShellHandle& app, const std::string& label);
// Builds a window with its web view; the window-state plug-in, when registered, restores saved geometry.
Result<Window> build_window(const ShellHandle& app, WindowSettings settings);

}  // namespace shell
