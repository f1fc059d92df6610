#pragma once
// Notifications through the desktop's notification server (org.freedesktop.Notifications on the session bus).
// The calls leave from a thread of their own and are asynchronous: a server that is slow, hung or absent holds up
// neither the caller nor the next notification, and whatever fails is logged.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backend.hpp"
#include "shell/context.hpp"

namespace shell::gtk {

// What the server is sent for one notification.
struct NotifyRequest {
  std::string summary;
  std::string body;
  std::string app_icon;                   // an icon-theme name, or empty
  std::optional<WindowIcon> image;        // the application's own icon, in place of an icon that was refused
  std::optional<std::string> sound_file;  // one of the application's own sound files
  std::optional<std::string> sound_name;  // a name in the desktop's sound theme
  std::vector<detail::NotificationAction> actions{};
  // Called on the notifier's thread when the server reports the user's choice of one of `actions`, or the close.
  std::function<void(const std::string& action_id)> on_action{};
  std::function<void()> on_closed{};
  // Bound once the server has shown it: closing then asks the server to take it away (CloseNotification).
  std::shared_ptr<detail::NotificationCloser> closer{};
};

// A name an icon or sound theme looks up: letters, digits, "-", "_" and ".", beginning with a letter or digit.
// Never a path or a URI, which a server would open as it stands.
bool is_theme_name(std::string_view text);

// The text with "&", "<", ">", '"' and "'" written as entities, for a server that reads markup.
std::string escape_markup(std::string_view text);

// The request for one notification. The caller's icon goes only as a theme name (else the application's own icon);
// a sound is one of the application's own files in `sounds` when it names one, else a theme name.
NotifyRequest make_notify_request(const detail::NotificationContent& content, const WindowIcon* app_icon,
                                  const std::filesystem::path& sounds);

// The application's own sounds: the folder "sounds" beside the executable, or share/<executable>/sounds under its
// installation prefix.
std::filesystem::path own_sounds_dir();

// The one notifier of the process. It starts on first use and asks the server at once what it can do, so the
// first notification need not wait for that answer.
class Notifier {
 public:
  static Notifier& instance();
  Notifier();  // instance() makes the one notifier; a second would ask and connect for nothing
  // Queues the notification and returns at once.
  void show(NotifyRequest request);
  // Whether a notification server runs on the session bus or would be started for a notification. `answer` runs
  // once on the notifier's thread, within a few seconds however the bus behaves.
  void ask_available(std::function<void(bool)> answer);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace shell::gtk
