#pragma once
// "webcal" calendar subscriptions opened with the application, held until the web application takes them.
#include <mutex>
#include <optional>
#include <string>

#include "shell/app.hpp"
#include "shell/json.hpp"
#include "shell/url.hpp"

namespace kestrelon_desktop_lib::calendar_link {

// The most recent calendar link, as the URL parser writes it; a newer one replaces it.
class PendingCalendarLink {
 public:
  void hold(std::string link);
  std::optional<std::string> take();

 private:
  std::mutex mutex_;
  std::optional<std::string> link_;
};

// Holds the link, opens the main window once start-up has finished, and tells the web application.
void hold_calendar_link(const shell::ShellHandle& app, const shell::Url& url);

// Body of the command: the held link, which is cleared; null when none.
shell::Json take_pending_calendar_link(const shell::ShellHandle& app);

}  // namespace kestrelon_desktop_lib::calendar_link
