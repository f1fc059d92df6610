#pragma once
// A Kestrelon application on the headless backend, for the desktop tests.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "shell/app.hpp"
#include "shell/log.hpp"
#include "shell_headless/headless.hpp"
#include "window.hpp"

namespace kestrelon_desktop_lib::testing {

inline constexpr const char* APP_PAGE = "kestrelon-app://localhost/index.html";

// Builds the application from `builder` and runs the ready sequence; the test thread is the main thread.
inline shell::Application start_app(shell::ShellBuilder builder) {
  auto app = shell::build_application(std::move(builder), nullptr);
  if (!app) ADD_FAILURE() << "build_application: " << app.error().to_string();
  shell::headless::of(app->handle()).start(*app, [](const shell::ShellHandle&, const shell::RunEvent&) {});
  return std::move(*app);
}

// The texts logged at `level` under `target`.
inline std::vector<std::string> logged(const shell::headless::Headless& headless, shell::LogLevel level,
                                       std::string_view target) {
  std::vector<std::string> texts;
  for (const auto& record : headless.log_records())
    if (record.level == level && record.target == target) texts.push_back(record.text);
  return texts;
}

// A builder with the main window's two flags, registered as start-up registers them.
inline shell::ShellBuilder builder_with_window_flags() {
  shell::ShellBuilder builder;
  builder.register_managed_state<window::StartupFinished>();
  builder.register_managed_state<window::HideAfterFullScreen>();
  return builder;
}

inline void finish_startup(const shell::ShellHandle& app) {
  shell::managed_state<window::StartupFinished>(app)->value = true;
}

// A window of the test's own that records every emitted event, so emission shows without the main window.
inline constexpr const char* PROBE_WINDOW = "probe";

inline void open_probe_window(const shell::ShellHandle& app) {
  shell::WindowSettings probe;
  probe.label = PROBE_WINDOW;
  if (auto built = shell::build_window(app, probe); !built) ADD_FAILURE() << "probe window: " << built.error().to_string();
}

// "name payload" of every event the probe window received, in order.
inline std::vector<std::string> probe_events(const shell::ShellHandle& app) {
  std::vector<std::string> out;
  for (const auto& event : shell::headless::of(app).emitted(PROBE_WINDOW))
    out.push_back(event.event + " " + event.payload.dump());
  return out;
}

}  // namespace kestrelon_desktop_lib::testing
