/*
 * Backs the application services. Notifications and external links go straight to the backend. The
 * open-file dialog is posted to the main thread, and its answer is handed to a background task.
 * User defaults live in one JSON file under the backend's user configuration directory, in a
 * subdirectory named by the bundle identifier. That file object is managed state of the
 * application, made by the first read or write that finds a usable directory.
 */
#include "shell/services.hpp"

#include "shell/format.hpp"

#include "system/app_dirs.hpp"
#include "core/app_state.hpp"
#include "core/backend.hpp"
#include "system/user_defaults.hpp"
#include "core/context_access.hpp"
#include "shell/threads.hpp"

namespace shell {
namespace detail {

Result<std::filesystem::path> app_config_dir(const ShellHandle& app) {
  auto identifier = bundle_identifier(app);
  if (identifier.empty()) return fail("the application has no bundle identifier");
  // The identifier becomes one path component, so it must not be empty, climb out of the
  // configuration directory or add levels; "com.example.app" gives <config>/com.example.app.
  if (identifier == "." || identifier == ".." || identifier.find('/') != std::string::npos)
    return fail(shell::format("the bundle identifier cannot name a directory: {}", identifier));
  return app.state().backend->user_config_dir() / identifier;
}

namespace {

constexpr std::string_view USER_DEFAULTS_FILE = ".user-defaults.json";

// One file per application, made on first use; it serialises its readers and writers.
std::shared_ptr<UserDefaultsFile> user_defaults(const ShellHandle& app) {
  if (auto file = managed_state<UserDefaultsFile>(app)) return file;
  // With no usable directory no file object is made, so the next call tries again.
  auto directory = app_config_dir(app);
  if (!directory) return nullptr;
  register_managed_state<UserDefaultsFile>(app, *directory / USER_DEFAULTS_FILE);
  // The object is fetched from the application after registering, so every caller shares the one
  // it holds.
  return managed_state<UserDefaultsFile>(app);
}

}  // namespace
}  // namespace detail

Result<void> show_notification(const ShellHandle& app, std::string_view title, std::optional<std::string> body,
                               std::optional<std::string> icon, std::optional<std::string> sound) {
  return app.state().backend->show_notification(detail::NotificationContent{
      .title = std::string(title), .body = std::move(body), .icon = std::move(icon), .sound = std::move(sound)});
}

Result<void> open_external_url(const ShellHandle& app, std::string_view url) {
  return app.state().backend->open_url(std::string(url));
}

Result<void> show_open_file_dialog(const ShellHandle& app, OpenFileDialog dialog,
                                   std::function<void(std::optional<std::filesystem::path>)> on_closed) {
  detail::FileDialogRequest request{
      .kind = detail::FileDialogKind::Open,
      .title = std::move(dialog.title),
      .filters = std::move(dialog.filters),
      .directory = std::move(dialog.directory),
      .file_name = std::move(dialog.file_name),
      .parent_window = std::move(dialog.parent_window),
  };
  // If posting fails, as the tests show for an ended loop, the error is returned and on_closed is
  // never called.
  return post_to_main_thread(app, [app, request = std::move(request), on_closed = std::move(on_closed)]() mutable {
    app.state().backend->show_file_dialog(
        request, [on_closed = std::move(on_closed)](std::optional<std::filesystem::path> chosen) mutable {
          // The caller may block on what was chosen (reading a file), which must not hold up the main thread.
          start_background_task(
              [on_closed = std::move(on_closed), chosen = std::move(chosen)] { on_closed(chosen); });
        });
  });
}

std::optional<Json> read_user_default(const ShellHandle& app, std::string_view key) {
  auto file = detail::user_defaults(app);
  if (!file) return std::nullopt;
  return file->read(key);
}

Result<void> write_user_default(const ShellHandle& app, std::string_view key, Json value) {
  auto file = detail::user_defaults(app);
  // Without a file, the directory is worked out again only to report why: its own error when it
  // fails, otherwise a general message.
  if (!file) {
    auto directory = detail::app_config_dir(app);
    return std::unexpected(directory ? ShellError("the user defaults are not available") : directory.error());
  }
  auto written = file->write(key, std::move(value));
  if (!written) return fail(shell::format("cannot store the user default {}: {}", key, written.error()));
  return {};
}

}  // namespace shell
