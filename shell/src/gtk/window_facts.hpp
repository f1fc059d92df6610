#pragma once
// What the window plug-in asks of a GTK window and of the display. Main thread only.
#include <optional>
#include <vector>

#include <gtk/gtk.h>

#include "core/backend.hpp"

namespace shell::gtk {

class WebWindow;

Result<detail::WindowFacts> describe_window(const WebWindow& window);
// The web view's allocation relative to the window's inner area; known once the window has been shown.
Result<detail::WebviewBounds> webview_bounds(const WebWindow& window);
Result<void> toggle_maximize(const WebWindow& window);
// Moves the window with the pointer, as a press on its title bar would: it continues a press on the web view that
// came in the last DRAG_PRESS_LIFETIME and whose button is still held.
inline constexpr gint64 DRAG_PRESS_LIFETIME_US = 5'000'000;
Result<void> start_dragging(WebWindow& window);

// GTK 3 draws every window of the application in one variant, dark or light, chosen by one setting: a window's theme
// is the application's. What the desktop chose is kept from before the first change, so "none" can give it back.
// Main thread.
class ThemeChoice {
 public:
  // None: the desktop's.
  Result<void> set_for_application(std::optional<Theme> theme);
  // None: the application's.
  Result<void> set_for_window(std::optional<Theme> theme);

 private:
  Result<void> draw(std::optional<Theme> theme);
  std::optional<bool> desktop_prefers_dark_;
  std::optional<Theme> application_;
};

Result<std::vector<Monitor>> list_monitors();
Result<PhysicalPosition> pointer_position();

}  // namespace shell::gtk
