#pragma once
// What the window plug-in asks of a GTK window and of the display. Main thread only.
#include <optional>
#include <vector>

#include <gtk/gtk.h>

#include "core/backend.hpp"

namespace shell::gtk {

class WebWindow;

Result<detail::WindowFacts> describe_window(const WebWindow& window);
Result<void> toggle_maximize(const WebWindow& window);
// Moves the window with the pointer, as a press on its title bar would.
Result<void> start_dragging(const WebWindow& window);
Result<void> set_window_theme(const WebWindow& window, std::optional<Theme> theme);

Result<std::vector<Monitor>> list_monitors();
Result<PhysicalPosition> pointer_position();

}  // namespace shell::gtk
