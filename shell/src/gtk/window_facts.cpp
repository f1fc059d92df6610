#include "gtk/window_facts.hpp"

#include <cmath>
#include <string_view>

#include "shell/format.hpp"

#include "gtk/web_window.hpp"

namespace shell::gtk {
namespace {

Result<GtkWindow*> live(const WebWindow& window) {
  if (!window.alive()) return fail(shell::format("the window `{}` no longer exists", window.label()));
  return window.window();
}

std::int32_t scaled(int logical, int scale) { return static_cast<std::int32_t>(logical) * scale; }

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

Result<void> start_dragging(const WebWindow& window) {
  auto gtk_window = live(window);
  if (!gtk_window) return std::unexpected(gtk_window.error());
  // The drag continues the button press that the page is handling now.
  GdkEvent* event = gtk_get_current_event();
  if (event == nullptr) return fail("no pointer press to drag the window with");
  guint button = 0;
  gdouble x = 0, y = 0;
  bool pressed = gdk_event_get_button(event, &button) && gdk_event_get_root_coords(event, &x, &y);
  guint32 time = gdk_event_get_time(event);
  gdk_event_free(event);
  if (!pressed) return fail("no pointer press to drag the window with");
  gtk_window_begin_move_drag(*gtk_window, static_cast<gint>(button), static_cast<gint>(x), static_cast<gint>(y), time);
  return {};
}

Result<void> set_window_theme(const WebWindow& window, std::optional<Theme> theme) {
  auto gtk_window = live(window);
  if (!gtk_window) return std::unexpected(gtk_window.error());
  (void)theme;
  // GTK 3 themes the whole application at once; a window cannot differ from the others.
  return fail("a window cannot have a theme of its own here; set the application's theme instead");
}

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
