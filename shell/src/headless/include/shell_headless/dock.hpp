#pragma once
// The headless model of the Dock menu's delegate: scripted the way a test needs it (no delegate, a target class
// that some other code registered, a delegate that serves its own Dock menu or does not answer), and the user's
// side (asking for the menu, choosing an item).
#include <set>
#include <string>
#include <vector>

#include "shell/dock.hpp"

namespace shell::headless {

struct DockModel {
  // The script; a fresh model has a delegate that serves whatever it is given.
  bool has_delegate = true;
  bool delegate_has_own_menu = false;  // its class already implements the Dock-menu method
  bool delegate_answers = true;        // it answers for the method once added
  std::set<std::string, std::less<>> registered_classes;

  // What the application did.
  int methods_added = 0;
  DockMenuSource source;  // set once the method was added

  // What the Dock would show now: none when nothing is served.
  const DockMenu* menu() const { return source && delegate_answers ? source() : nullptr; }
  std::vector<std::string> titles() const;
};

// The application's model; main thread.
DockModel& dock(const ShellHandle& app);

}  // namespace shell::headless
