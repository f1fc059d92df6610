#pragma once
// What the start-up tests share: applications built as the program builds them, each with a runtime directory
// of its own, and one error reporting client for the whole test program.
#include <filesystem>
#include <memory>
#include <string>

#include <stdlib.h>

#include "kestrelon_desktop_settings.hpp"
#include "lib.hpp"

namespace kestrelon_desktop_lib::testing {

// Points XDG_RUNTIME_DIR at a new directory below `base`: a second application in the same runtime directory
// would be a later start and hand over to the first.
inline void use_new_runtime_dir(const std::filesystem::path& base, int& count) {
  auto runtime = base / ("runtime-" + std::to_string(++count));
  std::filesystem::create_directory(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

// Started once, without the crash companion, which would be this test program started again.
inline std::shared_ptr<shell::ErrorReportingClient> test_reporting() {
  static auto client = [] {
    auto options = reporting_options({settings::ERROR_REPORTING_DSN}, "staging");
    options.crash_reporter = false;
    return shell::start_error_reporting(options);
  }();
  return client;
}

}  // namespace kestrelon_desktop_lib::testing
