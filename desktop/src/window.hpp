#pragma once
// Kestrelon's one application window, "main": built on first use, hidden instead of closed.
#include <atomic>

#include "shell/app.hpp"
#include "shell/window.hpp"

namespace kestrelon_desktop_lib::window {

// True once start-up has asked for the main window to be shown; never set back.
struct StartupFinished {
  std::atomic<bool> value{false};
};

// Set when the main window is closed in full screen: it hides once full screen has been left.
struct HideAfterFullScreen {
  std::atomic<bool> value{false};
};

// x: the close button's left edge; y: added to a button's height to give the height of the button area.
inline constexpr shell::Point TRAFFIC_LIGHT_INSET{18.0, 26.0};

inline constexpr const char* MAIN_WINDOW_LABEL = "main";

// Everything the main window is built with.
shell::WindowSettings main_window_settings();

// Shows and focuses the main window, building it first when it does not exist. Callable from any thread:
// the work runs on the main thread, so concurrent callers build one window.
shell::Result<void> open_main_window(const shell::ShellHandle& app);

// For openers that come from the user or the system: a failure is logged and reported.
void show_window(const shell::ShellHandle& app);

// For input from outside: does nothing until start-up has shown the window once.
void open_main_window_after_startup(const shell::ShellHandle& app);

// The main window's event handler (main thread).
void on_main_window_event(const shell::ShellHandle& app, const shell::Window& window,
                          const shell::WindowEvent& event);

// Puts the close, minimise and zoom buttons at TRAFFIC_LIGHT_INSET along the window's top edge. Does nothing
// when a button or one of the two views above the close button is missing.
void place_window_buttons(const shell::NativeWindow& native);

}  // namespace kestrelon_desktop_lib::window
