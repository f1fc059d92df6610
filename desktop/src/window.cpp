#include "window.hpp"

#include <array>
#include <cstddef>
#include <variant>

#include "shell/format.hpp"
#include "shell/log.hpp"
#include "shell/reporting.hpp"

namespace kestrelon_desktop_lib::window {
namespace {

constexpr std::string_view LOG_TARGET = "kestrelon_desktop_lib::window";

// The window's own handler: a close hides (after leaving full screen when needed).
void register_event_handler(const shell::ShellHandle& app, const shell::Window& window) {
  auto registered = window.on_window_event(
      [app, window](const shell::WindowEvent& event) { on_main_window_event(app, window, event); });
  (void)registered;  // without the handler the window still works; it just closes like any other
}

// Runs on the main thread, so the look-up and the build cannot interleave with another opener.
shell::Result<void> open_on_main_thread(const shell::ShellHandle& app) {
  if (auto existing = shell::find_window(app, MAIN_WINDOW_LABEL)) {
    // Opening again cancels a hide that a close in full screen left pending.
    if (auto hide_after = shell::managed_state<HideAfterFullScreen>(app)) hide_after->value.store(false);
    if (auto shown = existing->show(); !shown) return shown;
    return existing->set_focus();
  }

  auto built = shell::build_window(app, main_window_settings());
  if (!built) return std::unexpected(built.error());
  register_event_handler(app, *built);

  // The window itself is opaque with the system background; only the web view stays transparent.
  auto native = built->native_window();
  if (!native) return {};
  native->set_opaque(true);
  native->set_window_background_color();
  return {};
}

}  // namespace

shell::WindowSettings main_window_settings() {
  shell::WindowSettings settings;
  settings.label = MAIN_WINDOW_LABEL;
  settings.url = "index.html";
  settings.inner_size = {1400, 900};
  settings.min_inner_size = shell::Size{800, 600};
  settings.title = "";
  settings.title_bar_style = shell::TitleBarStyle::Overlay;
  settings.hidden_title = false;
  settings.transparent = true;
  settings.center = true;
  settings.visible = true;
  settings.traffic_light_position = TRAFFIC_LIGHT_INSET;
  settings.drag_drop_handler = false;
  settings.allow_link_preview = false;
  return settings;
}

shell::Result<void> open_main_window(const shell::ShellHandle& app) {
  auto ran = shell::run_on_main_and_wait(app, [app] { return open_on_main_thread(app); });
  if (!ran) return std::unexpected(ran.error());
  return *ran;
}

void show_window(const shell::ShellHandle& app) {
  auto opened = open_main_window(app);
  if (opened) return;
  shell::log_message(shell::LogLevel::Error, LOG_TARGET,
                     shell::format("Failed to show the window: {}", opened.error().to_string()));
  shell::report_error(opened.error());
}

void open_main_window_after_startup(const shell::ShellHandle& app) {
  auto finished = shell::managed_state<StartupFinished>(app);
  if (!finished || !finished->value.load()) return;
  auto opened = open_main_window(app);
  if (opened) return;
  shell::log_message(shell::LogLevel::Error, LOG_TARGET,
                     shell::format("Failed to open the window: {}", opened.error().to_string()));
}

void on_main_window_event(const shell::ShellHandle& app, const shell::Window& window,
                          const shell::WindowEvent& event) {
  auto hide_after = shell::managed_state<HideAfterFullScreen>(app);

  if (const auto* close = std::get_if<shell::CloseRequestedEvent>(&event)) {
    close->prevent_close();
    if (window.is_fullscreen().value_or(false)) {
      // Hiding a full-screen window would leave an empty space; leave full screen and hide on the way out.
      if (hide_after) hide_after->value.store(true);
      (void)window.set_fullscreen(false);
    } else {
      (void)window.hide();
    }
    return;
  }

  if (std::holds_alternative<shell::ResizedEvent>(event)) {
    if (auto native = window.native_window()) place_window_buttons(*native);
    // An unanswered query counts as still in full screen: never hide in the middle of the transition.
    if (window.is_fullscreen().value_or(true)) return;
    if (hide_after && hide_after->value.exchange(false)) (void)window.hide();
  }
}

void place_window_buttons(const shell::NativeWindow& native) {
  auto close = native.standard_window_button(shell::WindowButton::Close);
  auto minimise = native.standard_window_button(shell::WindowButton::Miniaturize);
  auto zoom = native.standard_window_button(shell::WindowButton::Zoom);
  if (!close || !minimise || !zoom) return;
  auto title_bar = close->superview();
  if (!title_bar) return;
  auto container = title_bar->superview();
  if (!container) return;

  // Frames grow upwards, so the container sits at the window's top edge.
  const double height = close->frame().size.height + TRAFFIC_LIGHT_INSET.y;
  shell::Rect area = container->frame();
  area.size.height = height;
  area.origin.y = native.frame().size.height - height;
  container->set_frame(area);

  const double spacing = minimise->frame().origin.x - close->frame().origin.x;
  const std::array buttons{*close, *minimise, *zoom};
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    const double y = buttons[i].frame().origin.y;
    buttons[i].set_frame_origin({TRAFFIC_LIGHT_INSET.x + static_cast<double>(i) * spacing, y});
  }
}

}  // namespace kestrelon_desktop_lib::window
