/*
 * Provides the "path" plugin, whose commands work out POSIX path texts for the page and map the
 * page's base-folder numbers to real folders. normalize, dirname, basename and resolve work on
 * "/"-separated strings, and resolve alone reads the filesystem, for the working folder.
 * base_directory reads the backend's user folders and the bundle identifier. Each command body
 * returns either a JSON value or an error text, and text_command turns that into a reply or a
 * rejection.
 */
#include <filesystem>
#include <system_error>

#include "core/app_state.hpp"
#include "core/backend.hpp"
#include "core/context_access.hpp"
#include "plugins/plugin_support.hpp"
#include "shell/format.hpp"
#include "plugins/built_in_plugins.hpp"

namespace shell::plugins {
namespace {

// ---- path texts, as the web application's path helpers treat them (POSIX, "/" separated) ---------------------

std::string normalize(std::string_view path) {
  // Only relative paths keep a ".." that climbs above their start; an absolute path simply drops a
  // ".." that would go above the root.
  bool absolute = path.starts_with('/');
  // A lone "/" is not counted as having a trailing slash, so it can never come back as "//".
  bool trailing = path.size() > 1 && path.ends_with('/');
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // The "<=" lets the text after the last slash, and an empty path, be read as a segment. For
  // "a/b" the segments are "a" and "b"; then start becomes 4, past the size 3, and the loop ends.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto segment = path.substr(start, end - start);
    // A ".." removes the last kept segment unless that segment is itself "..". For "../a/../../b"
    // the kept list grows as [".."], then ["..","a"], then [".."], then ["..",".."], then
    // ["..","..","b"].
    if (segment == "..") {
      if (!kept.empty() && kept.back() != "..")
        kept.pop_back();
      else if (!absolute)
        kept.push_back(segment);
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    start = end + 1;
  }
  // An absolute path with nothing kept comes out as just "/".
  std::string result = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) result += '/';
    result += kept[i];
  }
  // Only a relative path can reach this empty result, for example "" or "a/..", which both give
  // ".".
  if (result.empty()) return ".";
  // The trailing slash is put back, so "/a/b/../c/./d/" gives "/a/c/d/".
  if (trailing && result != "/") result += '/';
  return result;
}

// The size check keeps a lone "/" intact instead of emptying it.
std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return path;
}

// Trailing slashes are stripped first, so "/home/u//" has the parent "/home". With no slash the
// result is "."; with a slash only at index 0 it is "/". Otherwise any trailing slashes on the
// prefix are stripped too, so "/a//b" gives "/a".
std::string dirname(std::string_view path) {
  path = without_trailing_slashes(path);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(without_trailing_slashes(path.substr(0, slash)));
}

// "/" has no base name and gives an empty string, which the basename and extname commands handle
// differently. "/home/u/" gives "u".
std::string basename(std::string_view path) {
  path = without_trailing_slashes(path);
  if (path == "/") return "";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Paths are prepended from last to first until an absolute one is reached, so everything before
// that one is ignored. For ["/x","y","/home/u","a/./b/.."] the loop stops at "/home/u" with
// "/home/u/a/./b/..", which normalizes to "/home/u/a".
std::expected<std::string, std::string> resolve(const std::vector<std::string>& paths) {
  std::string joined;
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    if (it->empty()) continue;
    joined = joined.empty() ? *it : *it + "/" + joined;
    if (it->starts_with('/')) break;
  }
  // A result that is still relative is anchored on the current working folder; if every path was
  // empty, the result is that folder itself.
  if (!joined.starts_with('/')) {
    std::error_code error;
    auto cwd = std::filesystem::current_path(error);
    if (error) return std::unexpected(shell::format("cannot find the working folder: {}", error.message()));
    joined = joined.empty() ? cwd.string() : cwd.string() + "/" + joined;
  }
  // Unlike normalize and join, resolve drops the trailing slash, so "/tmp/" gives "/tmp".
  return std::string(without_trailing_slashes(normalize(joined)));
}

// ---- the user's and the application's folders ---------------------------------------------------------------

// The numbers the web application uses for its base folders.
enum class BaseDirectory {
  // The numbers follow declaration order starting from Audio = 1: Config is 3, Download is 7,
  // AppConfig is 13, Home is 21 and Template is 23. Reordering the list changes what every number
  // means.
  Audio = 1, Cache, Config, Data, LocalData, Document, Download, Picture, Public, Video, Resource, Temp,
  AppConfig, AppData, AppLocalData, AppCache, AppLog, Desktop, Executable, Font, Home, Runtime, Template,
};

// A folder the backend does not report, or reports as empty, becomes an error that names it.
std::expected<std::filesystem::path, std::string> known(const std::optional<std::filesystem::path>& folder,
                                                        std::string_view name) {
  if (!folder || folder->empty()) return std::unexpected(shell::format("there is no {} folder here", name));
  return *folder;
}

// A backend failure is passed on as its text. Cache, config, data and home are returned directly,
// without the known() check.
std::expected<std::filesystem::path, std::string> base_directory(const ShellHandle& app, std::uint16_t number) {
  auto dirs = app.state().backend->user_dirs();
  if (!dirs) return std::unexpected(dirs.error().to_string());
  auto identifier = detail::bundle_identifier(app);
  auto app_folder = [&](const std::filesystem::path& base) -> std::expected<std::filesystem::path, std::string> {
    // Refusing an empty identifier, one containing "/" or one starting with "." keeps "base /
    // identifier" a single child of the base folder.
    if (identifier.empty() || identifier.find('/') != std::string::npos || identifier.starts_with('.'))
      return std::unexpected("the application has no bundle identifier to name its folder");
    return base / identifier;
  };
  // A number outside 1..23 matches no case and reaches the "unknown base folder" error below; for
  // example, 99.
  switch (static_cast<BaseDirectory>(number)) {
    case BaseDirectory::Audio: return known(dirs->music, "music");
    case BaseDirectory::Cache: return dirs->cache;
    case BaseDirectory::Config: return dirs->config;
    case BaseDirectory::Data:
    // Data and LocalData map to the same folder, as do AppData and AppLocalData below.
    case BaseDirectory::LocalData: return dirs->data;
    case BaseDirectory::Document: return known(dirs->documents, "documents");
    case BaseDirectory::Download: return known(dirs->downloads, "downloads");
    case BaseDirectory::Picture: return known(dirs->pictures, "pictures");
    case BaseDirectory::Public: return known(dirs->public_share, "public");
    case BaseDirectory::Video: return known(dirs->videos, "videos");
    case BaseDirectory::Resource: {
      std::error_code error;
      // The folder holding the running program is read from the /proc/self/exe link.
      auto program = std::filesystem::read_symlink("/proc/self/exe", error);
      if (error) return std::unexpected(shell::format("cannot find the running program: {}", error.message()));
      return program.parent_path();
    }
    case BaseDirectory::Temp: {
      std::error_code error;
      auto temp = std::filesystem::temp_directory_path(error);
      if (error) return std::unexpected(shell::format("there is no temporary folder: {}", error.message()));
      return temp;
    }
    case BaseDirectory::AppConfig: return app_folder(dirs->config);
    case BaseDirectory::AppData:
    case BaseDirectory::AppLocalData: return app_folder(dirs->data);
    case BaseDirectory::AppCache: return app_folder(dirs->cache);
    case BaseDirectory::AppLog: {
      auto folder = app_folder(dirs->data);
      // An app_folder error is passed on unchanged.
      if (!folder) return folder;
      return *folder / "logs";
    }
    case BaseDirectory::Desktop: return known(dirs->desktop, "desktop");
    case BaseDirectory::Executable: return known(dirs->executables, "executables");
    // Fonts sit under the shared data folder, not under the application's own folder.
    case BaseDirectory::Font: return dirs->data / "fonts";
    case BaseDirectory::Home: return dirs->home;
    case BaseDirectory::Runtime: return known(dirs->runtime, "runtime");
    case BaseDirectory::Template: return known(dirs->templates, "templates");
  }
  return std::unexpected(shell::format("unknown base folder: {}", number));
}

// Wraps a body in a PluginCommand that ignores the command scopes and answers each call once: a
// reply with the JSON value, or a rejection with the error text.
template <class Body>
PluginCommand text_command(Body body) {
  return [body](CommandCall call, const CommandScopes&) {
    std::expected<Json, std::string> answer = body(call);
    if (!answer) return detail::reject(std::move(call), answer.error());
    detail::reply_json(std::move(call), std::move(*answer));
  };
}

}  // namespace

Plugin path() {
  Plugin plugin;
  plugin.name = "path";
  auto& commands = plugin.commands;
  commands["normalize"] = text_command([](const CommandCall& call) -> std::expected<Json, std::string> {
    auto path = read_command_arg<std::string>(call, "path");
    if (!path) return std::unexpected(path.error());
    return normalize(*path);
  });
  // Non-empty entries are glued with "/" even when a later one is absolute, then normalized. So
  // ["a","/b"] becomes "a//b" and then "a/b", and an empty list gives ".".
  commands["join"] = text_command([](const CommandCall& call) -> std::expected<Json, std::string> {
    auto paths = read_command_arg<std::vector<std::string>>(call, "paths");
    if (!paths) return std::unexpected(paths.error());
    std::string joined;
    for (const auto& path : *paths) {
      if (path.empty()) continue;
      if (!joined.empty()) joined += '/';
      joined += path;
    }
    return normalize(joined);
  });
  commands["resolve"] = text_command([](const CommandCall& call) -> std::expected<Json, std::string> {
    auto paths = read_command_arg<std::vector<std::string>>(call, "paths");
    if (!paths) return std::unexpected(paths.error());
    auto resolved = resolve(*paths);
    if (!resolved) return std::unexpected(resolved.error());
    return *resolved;
  });
  commands["dirname"] = text_command([](const CommandCall& call) -> std::expected<Json, std::string> {
    auto path = read_command_arg<std::string>(call, "path");
    if (!path) return std::unexpected(path.error());
    // Without this check an empty path would reach dirname and come back as ".".
    if (path->empty()) return std::unexpected("the path is empty");
    return dirname(*path);
  });
  commands["basename"] = text_command([](const CommandCall& call) -> std::expected<Json, std::string> {
    auto path = read_command_arg<std::string>(call, "path");
    if (!path) return std::unexpected(path.error());
    // The extension is optional; only a malformed value is an error.
    auto ext = detail::read_optional_arg<std::string>(call, "ext");
    if (!ext) return std::unexpected(ext.error());
    auto name = basename(*path);
    if (name.empty()) return std::unexpected(shell::format("the path has no file name: {}", *path));
    // The suffix is removed only when it is non-empty and shorter than the name. "a.ics" with
    // ".ics" gives "a", while a name that equals the suffix is left whole.
    if (*ext && !(*ext)->empty() && name.size() > (*ext)->size() && name.ends_with(**ext))
      name.resize(name.size() - (*ext)->size());
    return name;
  });
  commands["extname"] = text_command([](const CommandCall& call) -> std::expected<Json, std::string> {
    auto path = read_command_arg<std::string>(call, "path");
    if (!path) return std::unexpected(path.error());
    auto name = basename(*path);
    auto dot = name.rfind('.');
    // A name with no dot, with its only dot first (as in ".bashrc") or ending in a dot is refused.
    // Otherwise only the last extension comes back, without its dot: "archive.tar.gz" gives "gz".
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size())
      return std::unexpected(shell::format("the path has no extension: {}", *path));
    return name.substr(dot + 1);
  });
  commands["is_absolute"] = text_command([](const CommandCall& call) -> std::expected<Json, std::string> {
    auto path = read_command_arg<std::string>(call, "path");
    if (!path) return std::unexpected(path.error());
    // Only a leading "/" counts, so an empty path is not absolute.
    return path->starts_with('/');
  });
  commands["resolve_directory"] = text_command([](const CommandCall& call) -> std::expected<Json, std::string> {
    auto number = read_command_arg<std::uint16_t>(call, "directory");
    if (!number) return std::unexpected(number.error());
    auto path = detail::read_optional_arg<std::string>(call, "path");
    if (!path) return std::unexpected(path.error());
    auto base = base_directory(call.handle(), *number);
    if (!base) return std::unexpected(base.error());
    // A missing or empty path answers with the base folder as the backend gave it; otherwise the
    // relative path is appended and the whole text is normalized.
    if (!*path || (*path)->empty()) return base->string();
    if ((*path)->starts_with('/')) return std::unexpected(shell::format("the path must be relative: {}", **path));
    return normalize(base->string() + "/" + **path);
  });
  return plugin;
}

}  // namespace shell::plugins
