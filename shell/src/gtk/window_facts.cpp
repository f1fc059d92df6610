/*
 * Reads and changes GTK window and display state for the window plug-in. Every per-window entry
 * point first goes through live, which turns a closed window into an error naming its label, then
 * asks GTK or GDK directly. describe_window takes a snapshot, webview_bounds measures the web view
 * inside its window, and start_dragging turns the web view's last recorded press into a move drag.
 * ThemeChoice keeps the application's theme and the desktop's first preference across calls.
 * Monitor and pointer queries read the default display and multiply logical coordinates by the
 * monitor's integer scale to give physical ones.
 */
#include "gtk/window_facts.hpp"

#include <cmath>
#include <string_view>

#include "shell/format.hpp"

#include "gtk/desktop_services.hpp"
#include "gtk/web_window.hpp"

namespace shell::gtk {
namespace {

Result<GtkWindow*> live(const WebWindow& window) {
  if (!window.alive()) return fail(shell::format("the window `{}` no longer exists", window.label()));
  return window.window();
}

// Widens before multiplying; for example, logical 1920 at scale 2 gives physical 3840.
std::int32_t scaled(int logical, int scale) { return static_cast<std::int32_t>(logical) * scale; }

// Counts as dark if either the prefer-dark setting is on or the theme name ends in "-dark".
// Without default settings the answer is light.
bool prefers_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gboolean dark = FALSE;
  gchar* theme_name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme_name, nullptr);
  bool dark_theme = theme_name != nullptr && std::string_view(theme_name).ends_with("-dark");
  g_free(theme_name);
  return dark != FALSE || dark_theme;
}

}  // namespace

// An error from is_fullscreen reads as not fullscreen. minimizable is always true. The theme comes
// from the process-wide settings, not from this window.
Result<detail::WindowFacts> describe_window(const WebWindow& window) {
  auto gtk_window = live(window);
  if (!gtk_window) return std::unexpected(gtk_window.error());
  GtkWindow* w = *gtk_window;
  detail::WindowFacts facts;
  const char* title = gtk_window_get_title(w);
  facts.title = title != nullptr ? title : "";
  facts.visible = gtk_widget_get_visible(GTK_WIDGET(w));
  facts.focused = gtk_window_is_active(w);
  auto fullscreen = window.is_fullscreen();
  facts.fullscreen = fullscreen && *fullscreen;
  facts.maximized = gtk_window_is_maximized(w);
  facts.decorated = gtk_window_get_decorated(w);
  facts.resizable = gtk_window_get_resizable(w);
  facts.maximizable = facts.resizable;  // GTK maximises exactly the windows it lets resize
  facts.minimizable = true;
  facts.closable = gtk_window_get_deletable(w);
  facts.enabled = gtk_widget_get_sensitive(GTK_WIDGET(w));
  facts.scale_factor = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  facts.theme = prefers_dark() ? Theme::Dark : Theme::Light;

  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  facts.inner_size = {double(width), double(height)};
  // A GdkWindow exists only once the window is realized. From then on the window system supplies
  // the state bits, the origin gives the inner position in root coordinates, and the frame extents
  // include the decorations.
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w)); gdk != nullptr) {
    auto state = gdk_window_get_state(gdk);
    facts.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    facts.always_on_top = (state & GDK_WINDOW_STATE_ABOVE) != 0;
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    facts.inner_position = {double(x), double(y)};
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    facts.outer_position = {double(frame.x), double(frame.y)};
    facts.outer_size = {double(frame.width), double(frame.height)};
  } else {
    // Not shown yet: no frame exists, so outer and inner agree.
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    facts.inner_position = facts.outer_position = {double(x), double(y)};
    facts.outer_size = facts.inner_size;
  }
  return facts;
}

Result<void> toggle_maximize(const WebWindow& window) {
  auto gtk_window = live(window);
  if (!gtk_window) return std::unexpected(gtk_window.error());
  if (gtk_window_is_maximized(*gtk_window))
    gtk_window_unmaximize(*gtk_window);
  else
    gtk_window_maximize(*gtk_window);
  return {};
}

// Translating the view's (0,0) into window coordinates gives its offset, so below a menu bar 24
// pixels tall the view sits at y 24. The size is the view's allocation.
Result<detail::WebviewBounds> webview_bounds(const WebWindow& window) {
  auto gtk_window = live(window);
  if (!gtk_window) return std::unexpected(gtk_window.error());
  auto* view = GTK_WIDGET(window.view());
  int x = 0, y = 0;
  if (!gtk_widget_get_realized(view) ||
      !gtk_widget_translate_coordinates(view, GTK_WIDGET(*gtk_window), 0, 0, &x, &y))
    return fail(
        shell::format("the web view `{}` is not laid out yet: its window has never been shown", window.label()));
  const Size size{double(gtk_widget_get_allocated_width(view)), double(gtk_widget_get_allocated_height(view))};
  return detail::WebviewBounds{{double(x), double(y)}, size};
}

Result<void> start_dragging(WebWindow& window) {
  auto gtk_window = live(window);
  if (!gtk_window) return std::unexpected(gtk_window.error());
  // Page calls never arrive inside the toolkit's event: the drag continues the press the web view saw last.
  auto press = window.take_pointer_press();
  // Times are monotonic microseconds, so a press more than 5,000,000 µs old is refused.
  if (!press || g_get_monotonic_time() - press->received_us > DRAG_PRESS_LIFETIME_US)
    return fail("no pointer press to drag the window with");
  // A release the web view never saw (another grab took it) leaves no press to continue.
  GdkModifierType held{};
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(*gtk_window));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(*gtk_window));
  if (pointer == nullptr || surface == nullptr) return fail("no pointer press to drag the window with");
  // Only the modifier state is read, to check that the pressed button is still down.
  gdk_window_get_device_position(surface, pointer, nullptr, nullptr, &held);
  // Button n maps to GDK_BUTTON1_MASK shifted by n-1, so button 3 needs GDK_BUTTON3_MASK. Buttons
  // outside 1 to 5 have no bit and are refused.
  if (press->button < 1 || press->button > 5 || (held & (GDK_BUTTON1_MASK << (press->button - 1))) == 0)
    return fail("no pointer press to drag the window with");
  // Uses the press's root coordinates and timestamp, so the drag continues from where and when the
  // page was pressed.
  gtk_window_begin_move_drag(*gtk_window, static_cast<gint>(press->button), static_cast<gint>(press->root_x),
                             static_cast<gint>(press->root_y), press->time);
  return {};
}

// Stores the choice so that set_for_window can fall back to it. With none, draw falls back further
// to the desktop.
Result<void> ThemeChoice::set_for_application(std::optional<Theme> theme) {
  application_ = theme;
  return draw(theme);
}

// There is one setting for the whole process, so a window's choice also redraws every other window
// until the next call.
Result<void> ThemeChoice::set_for_window(std::optional<Theme> theme) { return draw(theme ? theme : application_); }

// The desktop preference is read once, before the first change, and cached. If that read fails,
// nothing is cached, so the next call tries again.
Result<void> ThemeChoice::draw(std::optional<Theme> theme) {
  if (!desktop_prefers_dark_) {
    auto current = prefers_dark_theme();
    if (!current) return std::unexpected(current.error());
    desktop_prefers_dark_ = *current;
  }
  return set_prefers_dark_theme(theme ? *theme == Theme::Dark : *desktop_prefers_dark_);
}

// Monitors that GDK returns as null are skipped. Unnamed monitors are numbered from 1 in display
// order, so index 0 becomes "Monitor 1".
Result<std::vector<Monitor>> list_monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return fail("there is no display");
  std::vector<Monitor> monitors;
  int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor == nullptr) continue;
    int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle area{}, work{};
    gdk_monitor_get_geometry(monitor, &area);
    gdk_monitor_get_workarea(monitor, &work);
    const char* model = gdk_monitor_get_model(monitor);
    Monitor entry;
    entry.name = model != nullptr ? model : shell::format("Monitor {}", i + 1);
    entry.position = {scaled(area.x, scale), scaled(area.y, scale)};
    entry.size = {static_cast<std::uint32_t>(scaled(area.width, scale)),
                  static_cast<std::uint32_t>(scaled(area.height, scale))};
    entry.work_area_position = {scaled(work.x, scale), scaled(work.y, scale)};
    entry.work_area_size = {static_cast<std::uint32_t>(scaled(work.width, scale)),
                            static_cast<std::uint32_t>(scaled(work.height, scale))};
    entry.scale_factor = scale;
    entry.primary = gdk_monitor_is_primary(monitor);
    monitors.push_back(std::move(entry));
  }
  return monitors;
}

// The scale comes from the monitor under the pointer, or 1 if there is none; for example, (100,
// 50) on a scale-2 monitor gives (200, 100).
Result<PhysicalPosition> pointer_position() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return fail("there is no pointer");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  int scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
  return PhysicalPosition{scaled(x, scale), scaled(y, scale)};
}

}  // namespace shell::gtk
