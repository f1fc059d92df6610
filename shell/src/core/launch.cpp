#include "shell/launch.hpp"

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
}

LaunchRequest read_launch_arguments(const std::vector<std::string>& args, std::string_view cwd) {
  LaunchRequest request;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& argument = args[i];
    if (argument.empty()) continue;
    if (argument.starts_with(DOCK_MENU_ARGUMENT)) {
      request.dock_menu_items.push_back(argument.substr(DOCK_MENU_ARGUMENT.size()));
      continue;
    }
    if (argument.starts_with('-')) continue;
    if (parse_url(argument)) {
      request.urls.push_back(argument);
      continue;
    }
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
