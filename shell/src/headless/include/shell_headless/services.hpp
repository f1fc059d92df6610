#pragma once
// The headless model of the desktop services the plug-ins use: recorders of what was shown and opened, scripted
// file dialogs, a clipboard, and a configuration directory of the test's own.
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/error.hpp"
#include "shell/image.hpp"
#include "shell/services.hpp"
#include "shell/theme.hpp"

namespace shell::detail {
struct NotificationContent;
struct FileDialogRequest;
struct UserDirs;
}  // namespace shell::detail

namespace shell::headless {

enum class Operation;  // headless.hpp

struct ShownNotification {
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> icon;
  std::optional<std::string> sound;
  friend bool operator==(const ShownNotification&, const ShownNotification&) = default;
};

struct ShownFileDialog {
  bool save = false;
  std::optional<std::string> title;
  std::vector<FileFilter> filters;
  std::optional<std::filesystem::path> directory;
  std::optional<std::string> file_name;
  std::optional<std::string> parent_window;
  bool can_create_directories = true;
};

class Services {
 public:
  // The failure set for an operation, if any (the backend's switches).
  using FailureCheck = std::function<std::optional<ShellError>(Operation operation)>;

  explicit Services(FailureCheck failure);
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;
  ~Services();

  std::vector<ShownNotification> notifications() const;
  // The actions (id, title) offered with the notification at `index`, its place in notifications().
  std::vector<std::pair<std::string, std::string>> notification_actions(std::size_t index) const;
  // The user chooses one of its actions, which also closes it, as a notification server does; false when it is
  // closed already or offered no such action.
  bool choose_notification_action(std::size_t index, const std::string& action_id);
  // It closes (expires or is dismissed); false when it is closed already.
  bool close_notification(std::size_t index);
  // Whether the application took it off the desktop (before the user or the server closed it).
  bool notification_withdrawn(std::size_t index) const;
  // Whether the session has a notification server (true until set).
  void set_notification_server(bool present);
  bool notification_server() const;
  std::vector<std::string> opened_urls() const;
  std::vector<std::vector<std::filesystem::path>> revealed() const;

  // File dialogs. A dialog takes the oldest scripted answer as soon as it is shown (a path, or none for a
  // cancel); with nothing scripted it stays open until answer_file_dialog, which must run on the main thread.
  void script_file_dialog(std::optional<std::filesystem::path> answer);
  bool answer_file_dialog(std::optional<std::filesystem::path> answer);
  std::vector<ShownFileDialog> file_dialogs() const;
  std::size_t open_file_dialogs() const;

  // The clipboard holds text or an image, not both, as a system clipboard does.
  std::optional<std::string> clipboard_text() const;
  std::optional<Image> clipboard_image() const;
  void set_clipboard_text(std::optional<std::string> text);
  void set_clipboard_image(std::optional<Image> image);

  // A fresh directory of this backend (removed with it) until the test sets another.
  std::filesystem::path user_config_dir() const;
  void set_user_config_dir(std::filesystem::path directory);

  // The user's folders: all of them below a fresh home of this backend (removed with it) until set.
  detail::UserDirs user_dirs() const;
  void set_user_dirs(detail::UserDirs dirs);

  bool restarted() const;
  // The theme the application asked for (none: the system's), and how many times it asked.
  std::optional<Theme> app_theme() const;
  int app_theme_changes() const;

  // ---- for the backend
  Result<void> show_notification(const detail::NotificationContent& notification);
  Result<void> open_url(const std::string& url);
  Result<void> reveal(const std::vector<std::filesystem::path>& paths);
  void show_file_dialog(const detail::FileDialogRequest& request,
                        std::move_only_function<void(std::optional<std::filesystem::path>)> done);
  Result<std::optional<std::string>> read_clipboard_text();
  Result<std::optional<Image>> read_clipboard_image();
  Result<void> write_clipboard_text(const std::string& text);
  Result<void> write_clipboard_image(const Image& image);
  Result<void> clear_clipboard();
  void record_restart();
  void set_app_theme(std::optional<Theme> theme);

 private:
  FailureCheck failure_;
  mutable std::mutex mutex_;
  std::vector<ShownNotification> notifications_;
  struct Feedback;
  std::vector<std::shared_ptr<Feedback>> feedback_;  // beside notifications_
  bool notification_server_ = true;
  std::vector<std::string> opened_urls_;
  std::vector<std::vector<std::filesystem::path>> revealed_;
  std::deque<std::optional<std::filesystem::path>> scripted_answers_;
  std::deque<std::move_only_function<void(std::optional<std::filesystem::path>)>> open_dialogs_;
  std::vector<ShownFileDialog> dialogs_;
  std::optional<std::string> clipboard_text_;
  std::optional<Image> clipboard_image_;
  mutable std::filesystem::path own_config_dir_;
  std::optional<std::filesystem::path> config_dir_;
  mutable std::filesystem::path own_home_;
  std::shared_ptr<detail::UserDirs> user_dirs_;
  bool restarted_ = false;
  std::optional<Theme> app_theme_;
  int app_theme_changes_ = 0;
};

}  // namespace shell::headless
