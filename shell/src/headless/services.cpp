/*
 * Holds the headless desktop-service state behind one mutex. The backend calls show_notification,
 * open_url, reveal, show_file_dialog and the clipboard functions. Most of these first ask failure_
 * whether the test switched that Operation to fail, and otherwise record what they were given. The
 * test reads those records and plays the user's or the server's side: choosing or closing a
 * notification, or answering a file dialog. Callbacks into the application run outside the lock,
 * so they may call back into Services. Temporary directories made on demand for the configuration
 * directory and home are removed by the destructor.
 */
#include "shell_headless/services.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "core/backend.hpp"
#include "shell_headless/headless.hpp"

namespace shell::headless {

Services::Services(FailureCheck failure) : failure_(std::move(failure)) {}

// Only directories this object created are removed; empty means none was made. A directory set by
// the test is left alone, and errors are ignored so destruction cannot throw.
Services::~Services() {
  for (const auto& own : {own_config_dir_, own_home_}) {
    if (own.empty()) continue;
    std::error_code ignored;
    std::filesystem::remove_all(own, ignored);
  }
}

std::vector<ShownNotification> Services::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<std::string> Services::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

std::vector<std::vector<std::filesystem::path>> Services::revealed() const {
  std::lock_guard lock(mutex_);
  return revealed_;
}

// Answers queue in order; each shown dialog takes the front one.
void Services::script_file_dialog(std::optional<std::filesystem::path> answer) {
  std::lock_guard lock(mutex_);
  scripted_answers_.push_back(std::move(answer));
}

// The oldest open dialog gets the answer. With two open, the first shown is answered first.
bool Services::answer_file_dialog(std::optional<std::filesystem::path> answer) {
  std::move_only_function<void(std::optional<std::filesystem::path>)> done;
  {
    std::lock_guard lock(mutex_);
    if (open_dialogs_.empty()) return false;
    done = std::move(open_dialogs_.front());
    open_dialogs_.pop_front();
  }
  // done runs outside the lock because the application may show another dialog from it, and that
  // locks mutex_.
  done(std::move(answer));
  return true;
}

std::vector<ShownFileDialog> Services::file_dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

std::size_t Services::open_file_dialogs() const {
  std::lock_guard lock(mutex_);
  return open_dialogs_.size();
}

std::optional<std::string> Services::clipboard_text() const {
  std::lock_guard lock(mutex_);
  return clipboard_text_;
}

std::optional<Image> Services::clipboard_image() const {
  std::lock_guard lock(mutex_);
  return clipboard_image_;
}

// Text and image exclude each other, so set_clipboard_text(nullopt) leaves the clipboard empty.
void Services::set_clipboard_text(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  clipboard_text_ = std::move(text);
  clipboard_image_.reset();
}

void Services::set_clipboard_image(std::optional<Image> image) {
  std::lock_guard lock(mutex_);
  clipboard_image_ = std::move(image);
  clipboard_text_.reset();
}

// A directory set by the test wins. Otherwise mkdtemp fills in the XXXXXX of pattern in place, and
// that unique directory is made once and cached (hence the mutable field) for later calls. A
// failure is fatal.
std::filesystem::path Services::user_config_dir() const {
  std::lock_guard lock(mutex_);
  if (config_dir_) return *config_dir_;
  if (own_config_dir_.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrelon-config-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fatal("cannot create the headless configuration directory");
    own_config_dir_ = pattern;
  }
  return own_config_dir_;
}

void Services::set_user_config_dir(std::filesystem::path directory) {
  std::lock_guard lock(mutex_);
  config_dir_ = std::move(directory);
}

// The lock is released before user_config_dir() because that takes mutex_ too, and std::mutex is
// not recursive. Example: home H gives data H/.local/share and config as user_config_dir reports
// it.
detail::UserDirs Services::user_dirs() const {
  std::filesystem::path home;
  {
    std::lock_guard lock(mutex_);
    if (user_dirs_) return *user_dirs_;
    if (own_home_.empty()) {
      std::string pattern = (std::filesystem::temp_directory_path() / "kestrelon-home-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) fatal("cannot create the headless home folder");
      own_home_ = pattern;
    }
    home = own_home_;
  }
  detail::UserDirs dirs;
  dirs.home = home;
  dirs.config = user_config_dir();
  dirs.data = home / ".local/share";
  dirs.cache = home / ".cache";
  dirs.runtime = home / "run";
  dirs.executables = home / ".local/bin";
  dirs.desktop = home / "Desktop";
  dirs.documents = home / "Documents";
  dirs.downloads = home / "Downloads";
  dirs.music = home / "Music";
  dirs.pictures = home / "Pictures";
  dirs.public_share = home / "Public";
  dirs.templates = home / "Templates";
  dirs.videos = home / "Videos";
  return dirs;
}

// Once set, user_dirs returns this copy as is, and its config no longer follows
// set_user_config_dir.
void Services::set_user_dirs(detail::UserDirs dirs) {
  std::lock_guard lock(mutex_);
  user_dirs_ = std::make_shared<detail::UserDirs>(std::move(dirs));
}

bool Services::restarted() const {
  std::lock_guard lock(mutex_);
  return restarted_;
}

// Per-notification state, kept at the same index as its entry in notifications_. open turns false
// on any close, chosen action or withdrawal; withdrawn turns true only through the application's
// closer.
struct Services::Feedback {
  std::vector<detail::NotificationAction> actions;
  std::function<void(const std::string&)> on_action;
  std::function<void()> on_closed;
  bool open = true;
  bool withdrawn = false;  // closed by the application
};

Result<void> Services::show_notification(const detail::NotificationContent& notification) {
  // The failure check comes first, so a failing show records nothing.
  if (auto failure = failure_(Operation::ShowNotification)) return std::unexpected(*failure);
  auto feedback = std::make_shared<Feedback>(
      Feedback{notification.actions, notification.on_action, notification.on_closed, true, false});
  {
    std::lock_guard lock(mutex_);
    notifications_.push_back({notification.title, notification.body, notification.icon, notification.sound});
    feedback_.push_back(feedback);
  }
  // As a server does: the application's close takes it away and is reported like any other close.
  if (notification.closer)
    notification.closer->bind([this, weak = std::weak_ptr<Feedback>(feedback)] {
      auto closing = weak.lock();
      if (!closing) return;
      {
        std::lock_guard lock(mutex_);
        // The open check makes a close happen once: a withdrawal after the user closed or chose
        // does nothing, so on_closed fires at most once.
        if (!closing->open) return;
        closing->open = false;
        closing->withdrawn = true;
      }
      if (closing->on_closed) closing->on_closed();
    });
  return {};
}

bool Services::notification_withdrawn(std::size_t index) const {
  std::lock_guard lock(mutex_);
  // An out-of-range index gives false rather than failing.
  return index < feedback_.size() && feedback_[index]->withdrawn;
}

std::vector<std::pair<std::string, std::string>> Services::notification_actions(std::size_t index) const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::string>> actions;
  // An out-of-range index gives an empty list.
  if (index < feedback_.size())
    for (const auto& action : feedback_[index]->actions) actions.emplace_back(action.id, action.title);
  return actions;
}

bool Services::choose_notification_action(std::size_t index, const std::string& action_id) {
  std::shared_ptr<Feedback> feedback;
  {
    std::lock_guard lock(mutex_);
    // Nothing is called unless the index is valid, the notification is still open and it offered
    // this action.
    if (index >= feedback_.size() || !feedback_[index]->open) return false;
    feedback = feedback_[index];
    if (std::ranges::none_of(feedback->actions, [&](const auto& action) { return action.id == action_id; }))
      return false;
    // open is cleared under the lock before the callbacks, so a re-entrant choose or close on the
    // same index returns false.
    feedback->open = false;
  }
  // Outside the lock: the application may show another notification from here.
  if (feedback->on_action) feedback->on_action(action_id);
  // The action is reported first, then the close, as with a server that closes a notification when
  // an action is chosen.
  if (feedback->on_closed) feedback->on_closed();
  return true;
}

bool Services::close_notification(std::size_t index) {
  std::shared_ptr<Feedback> feedback;
  {
    std::lock_guard lock(mutex_);
    if (index >= feedback_.size() || !feedback_[index]->open) return false;
    feedback = feedback_[index];
    feedback->open = false;
  }
  if (feedback->on_closed) feedback->on_closed();
  return true;
}

void Services::set_notification_server(bool present) {
  std::lock_guard lock(mutex_);
  notification_server_ = present;
}

bool Services::notification_server() const {
  std::lock_guard lock(mutex_);
  return notification_server_;
}

Result<void> Services::open_url(const std::string& url) {
  if (auto failure = failure_(Operation::OpenUrl)) return std::unexpected(*failure);
  std::lock_guard lock(mutex_);
  opened_urls_.push_back(url);
  return {};
}

Result<void> Services::reveal(const std::vector<std::filesystem::path>& paths) {
  if (auto failure = failure_(Operation::RevealItems)) return std::unexpected(*failure);
  std::lock_guard lock(mutex_);
  revealed_.push_back(paths);
  return {};
}

void Services::show_file_dialog(const detail::FileDialogRequest& request,
                                std::move_only_function<void(std::optional<std::filesystem::path>)> done) {
  // The outer optional tells "nothing scripted" from a scripted cancel, which is an empty inner
  // optional.
  std::optional<std::optional<std::filesystem::path>> answer;
  {
    std::lock_guard lock(mutex_);
    // Every dialog is recorded, including one answered at once from the script.
    dialogs_.push_back({request.kind == detail::FileDialogKind::Save, request.title, request.filters,
                        request.directory, request.file_name, request.parent_window,
                        request.can_create_directories});
    if (scripted_answers_.empty()) {
      open_dialogs_.push_back(std::move(done));
      return;
    }
    answer = std::move(scripted_answers_.front());
    scripted_answers_.pop_front();
  }
  // The scripted answer is delivered outside the lock, for the same re-entrancy reason as
  // answer_file_dialog.
  done(std::move(*answer));
}

Result<std::optional<std::string>> Services::read_clipboard_text() {
  if (auto failure = failure_(Operation::ReadClipboard)) return std::unexpected(*failure);
  std::lock_guard lock(mutex_);
  // While an image is on the clipboard, this succeeds with no text.
  return clipboard_text_;
}

Result<std::optional<Image>> Services::read_clipboard_image() {
  if (auto failure = failure_(Operation::ReadClipboard)) return std::unexpected(*failure);
  std::lock_guard lock(mutex_);
  return clipboard_image_;
}

Result<void> Services::write_clipboard_text(const std::string& text) {
  if (auto failure = failure_(Operation::WriteClipboard)) return std::unexpected(*failure);
  // No lock here: set_clipboard_text takes mutex_ itself, and locking it twice would deadlock.
  set_clipboard_text(text);
  return {};
}

Result<void> Services::write_clipboard_image(const Image& image) {
  if (auto failure = failure_(Operation::WriteClipboard)) return std::unexpected(*failure);
  set_clipboard_image(image);
  return {};
}

Result<void> Services::clear_clipboard() {
  // Clearing is governed by the same WriteClipboard switch as writing.
  if (auto failure = failure_(Operation::WriteClipboard)) return std::unexpected(*failure);
  std::lock_guard lock(mutex_);
  clipboard_text_.reset();
  clipboard_image_.reset();
  return {};
}

std::optional<Theme> Services::app_theme() const {
  std::lock_guard lock(mutex_);
  return app_theme_;
}

int Services::app_theme_changes() const {
  std::lock_guard lock(mutex_);
  return app_theme_changes_;
}

void Services::set_app_theme(std::optional<Theme> theme) {
  std::lock_guard lock(mutex_);
  app_theme_ = theme;
  // Every call counts, even one that repeats the current theme; nullopt means the system's theme.
  ++app_theme_changes_;
}

void Services::record_restart() {
  std::lock_guard lock(mutex_);
  // Only the request is recorded; the flag is never reset for this object.
  restarted_ = true;
}

}  // namespace shell::headless
