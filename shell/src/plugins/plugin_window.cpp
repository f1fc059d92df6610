/*
 * Registers the "window" plug-in, which answers its commands from the shell's windows and
 * displays. Most commands are built by one of three wrappers. `fact` finds the window by its
 * "label" argument, reads a fresh snapshot of the window's facts and turns one value into JSON.
 * `action` finds the window, acts on it and answers null. `displays` fetches the monitor list from
 * the backend before computing an answer. The window's positions and sizes are logical and are
 * scaled to rounded physical pixels, while monitor and cursor values are already physical and pass
 * through unchanged. Any failure rejects the call with its message.
 */
#include <cmath>

#include "core/app_state.hpp"
#include "core/backend.hpp"
#include "plugins/plugin_support.hpp"
#include "shell/format.hpp"
#include "plugins/built_in_plugins.hpp"

namespace shell::plugins {
namespace {

using detail::WindowFacts;
using detail::WindowImpl;

// A missing "label" argument rejects with the reader's error. Otherwise the first window in the
// snapshot with that label is returned.
std::expected<std::shared_ptr<WindowImpl>, std::string> window_of(const CommandCall& call) {
  auto label = read_command_arg<std::string>(call, "label");
  if (!label) return std::unexpected(label.error());
  for (const auto& window : call.handle().state().window_snapshot())
    if (window->label() == *label) return window;
  return std::unexpected("window not found");
}

// Rounds half away from zero, so 10.25 at scale 2 gives 20.5 and then 21, and -0.5 gives -1.
std::int64_t physical(double logical, double scale) { return std::llround(logical * scale); }

Json position_json(Point point, double scale) {
  return Json{{"x", physical(point.x, scale)}, {"y", physical(point.y, scale)}};
}
Json size_json(Size size, double scale) {
  return Json{{"width", physical(size.width, scale)}, {"height", physical(size.height, scale)}};
}
// These overloads take values that are already physical, so nothing is scaled or rounded.
Json position_json(PhysicalPosition position) { return Json{{"x", position.x}, {"y", position.y}}; }
Json size_json(PhysicalSize size) { return Json{{"width", size.width}, {"height", size.height}}; }

Json monitor_json(const std::optional<Monitor>& monitor) {
  // When no monitor is given, the answer is JSON null, which is what `monitor_from_point` and
  // `current_monitor` reply when no display holds the point.
  if (!monitor) return nullptr;
  return Json{{"name", monitor->name},
              {"size", size_json(monitor->size)},
              {"position", position_json(monitor->position)},
              {"workArea", {{"position", position_json(monitor->work_area_position)},
                            {"size", size_json(monitor->work_area_size)}}},
              {"scaleFactor", monitor->scale_factor}};
}

// The rectangle is half-open: its left and top edges are inside and its right and bottom edges are
// not. For a monitor at x 0 that is 1920 wide, x 1920 falls outside, so a shared border belongs to
// only one of two side-by-side monitors.
bool contains(const Monitor& monitor, double x, double y) {
  return x >= monitor.position.x && y >= monitor.position.y && x < monitor.position.x + double(monitor.size.width) &&
         y < monitor.position.y + double(monitor.size.height);
}

// Where monitors overlap, the first in the backend's order wins.
std::optional<Monitor> monitor_at(const std::vector<Monitor>& monitors, double x, double y) {
  for (const auto& monitor : monitors)
    if (contains(monitor, x, y)) return monitor;
  return std::nullopt;
}

// A command that answers from what the window reports of itself.
PluginCommand fact(Json (*read)(const WindowFacts&)) {
  // The facts are read anew on every call, so the answer reflects the window at that moment.
  return [read](CommandCall call, const CommandScopes&) {
    auto window = window_of(call);
    if (!window) return detail::reject(std::move(call), window.error());
    auto facts = (*window)->facts();
    if (!facts) return detail::reject(std::move(call), facts.error().to_string());
    detail::reply_json(std::move(call), read(*facts));
  };
}

// A command that acts on the window and answers null.
PluginCommand action(Result<void> (*act)(WindowImpl&, const CommandCall&)) {
  // `act` receives the call so it can read its own arguments. A failing result rejects the call
  // instead of answering null.
  return [act](CommandCall call, const CommandScopes&) {
    auto window = window_of(call);
    if (!window) return detail::reject(std::move(call), window.error());
    auto done = act(**window, call);
    if (!done) return detail::reject(std::move(call), done.error().to_string());
    detail::reply_null(std::move(call));
  };
}

// A command that answers from the displays.
PluginCommand displays(std::function<std::expected<Json, std::string>(const CommandCall&, const std::vector<Monitor>&)> read) {
  // The monitors are queried on every call. An error string returned by `read` rejects the call.
  return [read = std::move(read)](CommandCall call, const CommandScopes&) {
    auto monitors = call.handle().state().backend->monitors();
    if (!monitors) return detail::reject(std::move(call), monitors.error().to_string());
    auto answer = read(call, *monitors);
    if (!answer) return detail::reject(std::move(call), answer.error());
    detail::reply_json(std::move(call), std::move(*answer));
  };
}

}  // namespace

Plugin window() {
  Plugin plugin;
  plugin.name = "window";
  auto& commands = plugin.commands;

  commands["get_all_windows"] = [](CommandCall call, const CommandScopes&) {
    Json labels = Json::array();
    // Lists every window in snapshot order, including windows that have no web view.
    for (const auto& window : call.handle().state().window_snapshot()) labels.push_back(window->label());
    detail::reply_json(std::move(call), std::move(labels));
  };

  commands["title"] = fact([](const WindowFacts& f) { return Json(f.title); });
  commands["theme"] = fact([](const WindowFacts& f) { return Json(to_string(f.theme)); });
  commands["scale_factor"] = fact([](const WindowFacts& f) { return Json(f.scale_factor); });
  commands["is_visible"] = fact([](const WindowFacts& f) { return Json(f.visible); });
  commands["is_focused"] = fact([](const WindowFacts& f) { return Json(f.focused); });
  commands["is_fullscreen"] = fact([](const WindowFacts& f) { return Json(f.fullscreen); });
  commands["is_maximized"] = fact([](const WindowFacts& f) { return Json(f.maximized); });
  commands["is_minimized"] = fact([](const WindowFacts& f) { return Json(f.minimized); });
  commands["is_decorated"] = fact([](const WindowFacts& f) { return Json(f.decorated); });
  commands["is_resizable"] = fact([](const WindowFacts& f) { return Json(f.resizable); });
  commands["is_maximizable"] = fact([](const WindowFacts& f) { return Json(f.maximizable); });
  commands["is_minimizable"] = fact([](const WindowFacts& f) { return Json(f.minimizable); });
  commands["is_closable"] = fact([](const WindowFacts& f) { return Json(f.closable); });
  commands["is_always_on_top"] = fact([](const WindowFacts& f) { return Json(f.always_on_top); });
  commands["is_enabled"] = fact([](const WindowFacts& f) { return Json(f.enabled); });
  // For example, an inner size of 1000 × 700 at scale 1.5 answers 1500 × 1050.
  commands["inner_position"] = fact([](const WindowFacts& f) { return position_json(f.inner_position, f.scale_factor); });
  commands["outer_position"] = fact([](const WindowFacts& f) { return position_json(f.outer_position, f.scale_factor); });
  commands["inner_size"] = fact([](const WindowFacts& f) { return size_json(f.inner_size, f.scale_factor); });
  commands["outer_size"] = fact([](const WindowFacts& f) { return size_json(f.outer_size, f.scale_factor); });

  commands["show"] = action([](WindowImpl& window, const CommandCall&) { return window.show(); });
  commands["set_focus"] = action([](WindowImpl& window, const CommandCall&) { return window.set_focus(); });
  commands["start_dragging"] = action([](WindowImpl& window, const CommandCall&) { return window.start_dragging(); });
  // As a double click on the title bar: only a window that may be resized and maximised changes.
  commands["internal_toggle_maximize"] = action([](WindowImpl& window, const CommandCall&) -> Result<void> {
    // If the facts can't be read, their error is returned and rejects the call.
    auto facts = window.facts();
    if (!facts) return std::unexpected(facts.error());
    // Succeeding without a change means the caller gets null just as if the window had toggled.
    if (!facts->resizable || !facts->maximizable) return {};
    return window.toggle_maximize();
  });
  commands["set_theme"] = action([](WindowImpl& window, const CommandCall& call) -> Result<void> {
    // An absent "value" leaves no theme, and `set_theme` receives an empty optional. A present
    // string must parse as a theme or the call is rejected.
    auto value = detail::read_optional_arg<std::string>(call, "value");
    if (!value) return fail(value.error());
    std::optional<Theme> theme;
    if (*value) {
      theme = theme_from_string(**value);
      if (!theme) return fail("unknown theme: " + **value + " (expected light or dark)");
    }
    return window.set_theme(theme);
  });

  commands["available_monitors"] = displays([](const CommandCall&, const std::vector<Monitor>& monitors)
                                                -> std::expected<Json, std::string> {
    Json all = Json::array();
    // The monitors are listed in the backend's order.
    for (const auto& monitor : monitors) all.push_back(monitor_json(monitor));
    return all;
  });
  commands["primary_monitor"] = displays([](const CommandCall&, const std::vector<Monitor>& monitors)
                                             -> std::expected<Json, std::string> {
    // The first monitor flagged primary is reported. If none is flagged, the answer is null rather
    // than a rejection.
    for (const auto& monitor : monitors)
      if (monitor.primary) return monitor_json(monitor);
    return Json(nullptr);
  });
  commands["monitor_from_point"] = displays([](const CommandCall& call, const std::vector<Monitor>& monitors)
                                                -> std::expected<Json, std::string> {
    // Both coordinates are required and are compared directly with the monitors' physical
    // rectangles, without scaling.
    auto x = read_command_arg<double>(call, "x");
    if (!x) return std::unexpected(x.error());
    auto y = read_command_arg<double>(call, "y");
    if (!y) return std::unexpected(y.error());
    return monitor_json(monitor_at(monitors, *x, *y));
  });
  // The display that holds the window's centre.
  commands["current_monitor"] = displays([](const CommandCall& call, const std::vector<Monitor>& monitors)
                                             -> std::expected<Json, std::string> {
    auto window = window_of(call);
    if (!window) return std::unexpected(window.error());
    auto facts = (*window)->facts();
    if (!facts) return std::unexpected(facts.error().to_string());
    double scale = facts->scale_factor;
    // The centre is found in logical units and then scaled, so it can be compared with the
    // physical monitor rectangles. For example, an outer position of (100, 50) and size (800, 600)
    // at scale 1.5 give a centre of (500, 350), which becomes (750, 525).
    double x = (facts->outer_position.x + facts->outer_size.width / 2) * scale;
    double y = (facts->outer_position.y + facts->outer_size.height / 2) * scale;
    return monitor_json(monitor_at(monitors, x, y));
  });
  commands["cursor_position"] = [](CommandCall call, const CommandScopes&) {
    // The cursor position comes from the backend already physical, so it is passed on unscaled.
    auto position = call.handle().state().backend->cursor_position();
    if (!position) return detail::reject(std::move(call), position.error().to_string());
    detail::reply_json(std::move(call), position_json(*position));
  };

  // These names are registered so the commands exist, and each answers through `not_on_linux` with
  // its own message.
  commands["activity_name"] = detail::not_on_linux("activity names exist only on Android, not on Linux");
  commands["scene_identifier"] = detail::not_on_linux("scene identifiers exist only on iOS, not on Linux");
  return plugin;
}

}  // namespace shell::plugins
