#pragma once
// Desktop services that the application's own code calls directly.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/error.hpp"
#include "shell/json.hpp"

namespace shell {

class ShellHandle;

// Shows a system notification. `icon` is an icon-theme name: a path, a URI or any other text shows the application's
// own icon instead. `sound` is a sound-theme name, or the file name of one of the application's own sounds.
// Safe from any thread; never waits for the desktop's notification server (its failures are logged).
Result<void> show_notification(const ShellHandle& app, std::string_view title, std::optional<std::string> body,
                               std::optional<std::string> icon, std::optional<std::string> sound);

// Opens the URL with the user's default handler for its scheme (never through a shell).
Result<void> open_external_url(const ShellHandle& app, std::string_view url);

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct OpenFileDialog {
  std::vector<FileFilter> filters;
  std::optional<std::string> title;
  std::optional<std::filesystem::path> directory;
  std::optional<std::string> file_name;
  std::optional<std::string> parent_window;  // the label of the window the dialog belongs to
};

// Shows an open-file dialog for one file on the main thread and returns at once. When the user closes it,
// `on_closed` runs on a waiting thread (never the main thread) with the chosen path, or none after a cancel.
// Fails when the dialog cannot be handed to the main thread (the event loop has ended).
Result<void> show_open_file_dialog(const ShellHandle& app, OpenFileDialog dialog,
                                   std::function<void(std::optional<std::filesystem::path>)> on_closed);

// The user defaults: small values that persist across launches, kept in one file under the user's configuration
// directory. Reading gives none when the key has no value. Safe from any thread.
std::optional<Json> read_user_default(const ShellHandle& app, std::string_view key);
Result<void> write_user_default(const ShellHandle& app, std::string_view key, Json value);

}  // namespace shell
