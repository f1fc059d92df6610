#pragma once
// The headless model of the desktop's default-application registry: the test sets which application opens what,
// and whether the desktop refuses requests; every request is recorded and answered at once.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace shell {
class ShellHandle;
}

namespace shell::headless {

struct DefaultAppsModel {
  // MIME type ("text/calendar", "x-scheme-handler/webcal") to the identifier of the application that opens it.
  std::map<std::string, std::string, std::less<>> handlers;
  // When set, each request is refused with this text and nothing changes.
  std::optional<std::string> refusal;
  // The MIME type of each request, in order.
  std::vector<std::string> requests;
};

// The application's model; main thread.
DefaultAppsModel& default_apps(const ShellHandle& app);

}  // namespace shell::headless
