/*
 * Opens a native save dialog for the calling window, configured from the optional options object,
 * and replies with the chosen path, or null when the user cancels. Every option field is read
 * first, then checked in turn, so the first invalid field decides the rejection. The backend
 * invokes the callback when the dialog closes. The callback also adds the resolved chosen path to
 * the fs plug-in's scope, so that plug-in can reach the file.
 */
#include <filesystem>
#include "shell/format.hpp"
#include <system_error>

#include "core/app_state.hpp"
#include "core/backend.hpp"
#include "plugins/fs_scope.hpp"
#include "plugins/plugin_support.hpp"
#include "shell/plugins.hpp"

namespace shell::plugins {
namespace {

// A missing or null filters field means no filters. Each entry must be an object with both a name
// and an extensions list, and any violation gives the same message.
std::expected<std::vector<FileFilter>, std::string> read_filters(const Json& options) {
  std::vector<FileFilter> filters;
  auto found = options.find("filters");
  if (found == options.end() || found->is_null()) return filters;
  if (!found->is_array()) return std::unexpected("filters: expected an array");
  for (const auto& entry : *found) {
    auto name = detail::read_optional_field<std::string>(entry, "name");
    auto extensions = detail::read_optional_field<std::vector<std::string>>(entry, "extensions");
    if (!entry.is_object() || !name || !*name || !extensions || !*extensions)
      return std::unexpected("filters: each filter needs a name and a list of extensions");
    filters.push_back(FileFilter{std::move(**name), std::move(**extensions)});
  }
  return filters;
}

// The starting point: a folder, or a file name within a folder.
void apply_default_path(detail::FileDialogRequest& request, const std::string& text) {
  // An absolute path to an existing folder becomes the start folder alone. Any other text is
  // split: "/home/u/report.txt" gives folder "/home/u" and file name "report.txt", while
  // "report.txt" sets only the file name.
  std::filesystem::path path(text);
  std::error_code error;
  if (path.is_absolute() && std::filesystem::is_directory(path, error)) {
    request.directory = path;
    return;
  }
  if (path.has_parent_path()) request.directory = path.parent_path();
  if (path.has_filename()) request.file_name = path.filename().string();
}

void save(CommandCall call, const CommandScopes&) {
  // Omitted options count as an empty object; anything present that is not an object is refused.
  auto options = detail::read_optional_arg<Json>(call, "options");
  if (!options) return detail::reject(std::move(call), options.error());
  Json given = options->value_or(Json::object());
  if (!given.is_object())
    return detail::reject(std::move(call), "invalid args `options` for command `save`: expected an object");

  detail::FileDialogRequest request;
  request.kind = detail::FileDialogKind::Save;
  request.parent_window = call.caller().window_label;
  // The fields are read first and checked in order: title, defaultPath, canCreateDirectories,
  // filters. The first failure decides the rejection text.
  auto title = detail::read_optional_field<std::string>(given, "title");
  auto default_path = detail::read_optional_field<std::string>(given, "defaultPath");
  auto can_create = detail::read_optional_field<bool>(given, "canCreateDirectories");
  auto filters = read_filters(given);
  if (!title) return detail::reject(std::move(call), "invalid save options: " + title.error());
  if (!default_path) return detail::reject(std::move(call), "invalid save options: " + default_path.error());
  if (!can_create) return detail::reject(std::move(call), "invalid save options: " + can_create.error());
  if (!filters) return detail::reject(std::move(call), "invalid save options: " + filters.error());
  request.title = *title;
  request.filters = std::move(*filters);
  // Creating directories is allowed unless the caller passes false.
  request.can_create_directories = can_create->value_or(true);
  if (*default_path) apply_default_path(request, **default_path);

  // The handle is copied before call is moved into the callback, which still needs the handle to
  // reach the fs scope.
  auto app = call.handle();
  app.state().backend->show_file_dialog(
      request, [app, call = std::move(call)](std::optional<std::filesystem::path> chosen) mutable {
        if (!chosen) return detail::reply_null(std::move(call));
        // What the user picked is theirs to write: the fs plug-in may reach it from now on.
        if (auto resolved = detail::resolve_path(chosen->string())) detail::fs_scope(app).allow(*resolved);
        detail::reply_json(std::move(call), chosen->string());
      });
}

}  // namespace

Plugin dialog() {
  Plugin plugin;
  plugin.name = "dialog";
  plugin.commands["save"] = save;
  return plugin;
}

}  // namespace shell::plugins
