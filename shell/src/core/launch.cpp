#include "shell/launch.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "core/backend.hpp"
#include "shell/app.hpp"
#include "shell/dock.hpp"
#include "shell/format.hpp"
#include "shell/log.hpp"
#include "shell/url.hpp"
#include "shell/utf8.hpp"

namespace shell {
namespace {
constexpr std::string_view LOG_TARGET = "shell::launch";
// Longer arguments are neither links nor paths anyone opens; reading them would only cost time.
constexpr std::size_t MAX_URL_ARGUMENT = 64 * 1024;
constexpr std::size_t MAX_PATH_ARGUMENT = 4096;  // PATH_MAX

// The scheme the text starts with, lower case, or none: every absolute URL starts with one and ":".
std::optional<std::string> leading_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ':') {
      std::string scheme(text.substr(0, i));
      std::ranges::transform(scheme, scheme.begin(), [](unsigned char l) { return std::tolower(l); });
      return scheme;
    }
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

bool written_as_url(std::string_view text, std::span<const std::string> link_schemes) {
  const auto scheme = leading_scheme(text);
  if (!scheme) return false;
  const auto rest = text.substr(scheme->size() + 1);
  if (rest.starts_with("//")) return true;
  if (*scheme == "file") return rest.starts_with('/');
  return std::ranges::find(link_schemes, *scheme) != link_schemes.end();
}

LaunchArgument ignored(std::string why) { return {LaunchArgumentKind::Ignored, std::move(why)}; }

// What the kernel opens for the path: its folder with every link followed (so ".." leaves a link's target, not the
// link), and its own name as given, so that a link named "team.ics" stays a calendar file.
std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code error;
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    auto whole = std::filesystem::weakly_canonical(path, error);
    return error ? path.lexically_normal() : whole;
  }
  auto folder = std::filesystem::weakly_canonical(path.parent_path(), error);
  return error ? path.lexically_normal() : folder / name;
}

}  // namespace

LaunchArgument read_launch_argument(std::string_view argument, std::span<const std::string> link_schemes) {
  if (argument.empty()) return {};
  if (argument.size() > MAX_URL_ARGUMENT)
    return ignored(shell::format("Ignoring a start argument of {} bytes: the longest read is {}", argument.size(),
                                 MAX_URL_ARGUMENT));
  if (argument.starts_with(DOCK_MENU_ARGUMENT)) {
    // No item has such an id, and the id would reach the log.
    if (!is_valid_utf8(argument)) return ignored("Ignoring a Dock menu item that is not valid UTF-8");
    return {LaunchArgumentKind::DockMenuItem, {}};
  }
  if (argument.starts_with('-')) return {};
  if (written_as_url(argument, link_schemes)) {
    // The URL parser would repair the text, and the application would act on a link nobody sent.
    if (!is_valid_utf8(argument))
      return ignored(shell::format("Ignoring a link that is not valid UTF-8: {}",
                                   redact_url(argument).value_or("<unparseable link>")));
    if (parse_url(argument)) return {LaunchArgumentKind::Url, {}};
  }
  if (argument.size() > MAX_PATH_ARGUMENT)
    return ignored(shell::format("Ignoring a path of {} bytes: the longest read is {}", argument.size(),
                                 MAX_PATH_ARGUMENT));
  return {LaunchArgumentKind::Path, {}};
}

LaunchRequest read_launch_arguments(const std::vector<std::string>& args, std::string_view cwd,
                                    std::span<const std::string> link_schemes) {
  LaunchRequest request;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& argument = args[i];
    auto read = read_launch_argument(argument, link_schemes);
    switch (read.kind) {
      case LaunchArgumentKind::Url: request.urls.push_back(argument); break;
      case LaunchArgumentKind::DockMenuItem:
        request.dock_menu_items.push_back(argument.substr(DOCK_MENU_ARGUMENT.size()));
        break;
      case LaunchArgumentKind::Ignored: request.ignored.push_back(std::move(read.ignored_why)); break;
      case LaunchArgumentKind::Unused: break;
      case LaunchArgumentKind::Path: {
        std::filesystem::path path(argument);
        if (path.is_relative()) {
          const std::filesystem::path base(cwd);
          if (!base.is_absolute()) break;
          path = base / path;
        }
        request.urls.push_back(file_url_from_path(resolved(path)));
        break;
      }
    }
  }
  return request;
}

void route_launch(const ShellHandle& app, const LaunchRequest& request) {
  for (const auto& line : request.ignored) print_stderr(line);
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
