#pragma once
// Starts of the program by file managers, browsers and launchers. On Linux they open things with the application
// by starting the program with them as arguments (the desktop entry's %U); there are no system "open" events. The
// first start routes its own arguments once the application is ready; a later start's arguments reach the running
// instance through the single-instance plug-in, which routes them the same way.
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class ShellHandle;

struct LaunchRequest {
  std::vector<std::string> urls;             // in the order of the arguments
  std::vector<std::string> dock_menu_items;  // ids of Dock menu items the launcher asked for
  friend bool operator==(const LaunchRequest&, const LaunchRequest&) = default;
};

// Reads one start's arguments, the program's path first (dropped). An absolute URL is kept exactly as written;
// DOCK_MENU_ARGUMENT (shell/dock.hpp) names a Dock menu item; any other argument that starts with "-" is an option
// and ignored; anything else is a path, resolved against the working directory `cwd` and made a "file" URL (a
// relative path is dropped when `cwd` is not absolute).
LaunchRequest read_launch_arguments(const std::vector<std::string>& args, std::string_view cwd);

// Main thread: the URLs as one run event of opened URLs marked as coming from arguments, then each Dock menu item
// chosen in order. An item that cannot be chosen is logged.
void route_launch(const ShellHandle& app, const LaunchRequest& request);

}  // namespace shell
