#pragma once
// What happens when the user works the menu-bar item's menu.
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/status_bar.hpp"

namespace kestrelon_desktop_lib {

// The one receiver of the menu's actions (by their names: "showEvent:" and the others) and of its opening. Every
// method runs on the main thread. It keeps the application it was made for.
class KestrelonMenuBarTarget {
 public:
  explicit KestrelonMenuBarTarget(shell::ShellHandle app) : app_(std::move(app)) {}

  // Calls the method the action names; another action does nothing.
  void perform(const shell::StatusMenuChoice& sender);

  void showEvent(const shell::StatusMenuChoice& sender);
  void joinCall(const shell::StatusMenuChoice& sender);
  void openApp(const shell::StatusMenuChoice& sender);
  void newEvent(const shell::StatusMenuChoice& sender);
  void toggleTitleShown(const shell::StatusMenuChoice& sender);
  void menuWillOpen();

 private:
  shell::ShellHandle app_;
};

namespace tray {

// Tells the web application which action the user chose: "show_event", "join_call", "open_app" or "new_event".
void action_chosen(const shell::ShellHandle& app, std::string_view action);

// The address a call link opens, or none when it is not a web link: trimmed, "https://" put in front when it
// holds no "://", parsed, and only with the scheme http or https.
std::optional<std::string> call_link_address(std::string_view link);

}  // namespace tray
}  // namespace kestrelon_desktop_lib
