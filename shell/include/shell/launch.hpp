#pragma once
// Starts of the program by file managers, browsers and launchers. On Linux they open things with the application
// by starting the program with them as arguments (the desktop entry's %U); there are no system "open" events. The
// first start routes its own arguments once the application is ready; a later start's arguments reach the running
// instance through the single-instance plug-in, which routes them the same way.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class ShellHandle;

// How one argument of a start is read.
enum class LaunchArgumentKind {
  Url,           // kept exactly as written
  Path,          // a local path, made a "file" URL
  DockMenuItem,  // DOCK_MENU_ARGUMENT (shell/dock.hpp) and an item's id
  Unused,        // an option, or empty: nothing to open
  Ignored,       // something that cannot be opened as given: left out with a line that says so
};

struct LaunchArgument {
  LaunchArgumentKind kind = LaunchArgumentKind::Unused;
  std::string ignored_why;  // for Ignored: one printable line, with any link's query redacted
};

// An argument is a URL when it starts with a scheme and ":" and either has an authority ("scheme://…"), or its
// scheme is one of `link_schemes` (lower case: the application's own link schemes), or it is a "file" URL of an
// absolute path. Any other word, a colon in it or not ("team:standup.ics", "file:notes.ics"), is a path. A URL
// that is not valid UTF-8 and an argument too long to be a link or a path are ignored.
LaunchArgument read_launch_argument(std::string_view argument, std::span<const std::string> link_schemes);

struct LaunchRequest {
  std::vector<std::string> urls;             // in the order of the arguments
  std::vector<std::string> dock_menu_items;  // ids of Dock menu items the launcher asked for
  std::vector<std::string> ignored;          // one printable line per argument left out
  friend bool operator==(const LaunchRequest&, const LaunchRequest&) = default;
};

// Reads one start's arguments, the program's path first (dropped), each as read_launch_argument reads it. A path is
// resolved as the kernel resolves it: a relative one against the working directory `cwd`, following symbolic links
// before "..", so "link/../a.ics" names the file beside the link's target (a relative path is dropped when `cwd`
// is not absolute).
LaunchRequest read_launch_arguments(const std::vector<std::string>& args, std::string_view cwd,
                                    std::span<const std::string> link_schemes);

// Main thread: each ignored argument's line on standard error, then the URLs as one run event of opened URLs marked
// as coming from arguments, then each Dock menu item chosen in order. An item that cannot be chosen is logged.
void route_launch(const ShellHandle& app, const LaunchRequest& request);

}  // namespace shell
