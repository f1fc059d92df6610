#pragma once
// A Kestrelon application on the headless backend, for the desktop tests.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "shell/app.hpp"
#include "shell/log.hpp"
#include "shell_headless/headless.hpp"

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

}  // namespace kestrelon_desktop_lib::testing
