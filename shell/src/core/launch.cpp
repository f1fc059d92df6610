#include "shell/launch.hpp"

#include <cctype>
#include <filesystem>

#include "core/backend.hpp"
#include "shell/app.hpp"
#include "shell/dock.hpp"
#include "shell/format.hpp"
#include "shell/log.hpp"
#include "shell/url.hpp"

namespace shell {
namespace {
constexpr std::string_view LOG_TARGET = "shell::launch";
// Longer arguments are neither links nor paths anyone opens; reading them would only cost time.
constexpr std::size_t MAX_URL_ARGUMENT = 64 * 1024;
constexpr std::size_t MAX_PATH_ARGUMENT = 4096;  // PATH_MAX

// Whether the text starts with a scheme and ":", as every absolute URL does; cheap, so that only candidates are
// parsed.
bool has_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ':') return true;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}
}  // namespace

LaunchRequest read_launch_arguments(const std::vector<std::string>& args, std::string_view cwd) {
  LaunchRequest request;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& argument = args[i];
    if (argument.empty()) continue;
    if (argument.starts_with(DOCK_MENU_ARGUMENT)) {
      request.dock_menu_items.push_back(argument.substr(DOCK_MENU_ARGUMENT.size()));
      continue;
    }
    if (argument.starts_with('-') || argument.size() > MAX_URL_ARGUMENT) continue;
    if (has_scheme(argument) && parse_url(argument)) {
      request.urls.push_back(argument);
      continue;
    }
    if (argument.size() > MAX_PATH_ARGUMENT) continue;
    std::filesystem::path path(argument);
    if (path.is_relative()) {
      const std::filesystem::path base(cwd);
      if (!base.is_absolute()) continue;
      path = base / path;
    }
    request.urls.push_back(file_url_from_path(path.lexically_normal()));
  }
  return request;
}

void route_launch(const ShellHandle& app, const LaunchRequest& request) {
  if (!request.urls.empty()) {
    OpenedEvent opened;
    opened.urls = request.urls;
    opened.from_arguments = true;
    detail::dispatch_run_event(app, opened);
  }
  for (const auto& id : request.dock_menu_items)
    if (auto chosen = choose_dock_menu_item(app, id); !chosen)
      log_message(LogLevel::Error, LOG_TARGET,
                  shell::format("A Dock menu item a launcher asked for was not chosen: {}", chosen.error().to_string()));
}

}  // namespace shell
