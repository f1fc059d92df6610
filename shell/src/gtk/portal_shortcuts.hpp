#pragma once
// System-wide hot keys on Wayland, through the desktop portal's GlobalShortcuts interface. Main thread only.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shell/error.hpp"
#include "shell/hotkey.hpp"

namespace shell::gtk {

// Where binding through the portal went wrong: the session has no way to bind a key at all (no portal, no
// global shortcuts, the user declined), or the portal answered without the key (taken).
struct PortalFailure {
  bool unavailable = false;
  std::string text;
};

// The portal's trigger text of a hot key, e.g. "LOGO+ALT+SHIFT+d"; empty for a key it cannot name.
std::string portal_trigger(const Hotkey& hotkey);

class PortalShortcuts {
 public:
  // Connects to the session bus and asks whether the portal offers global shortcuts.
  static std::expected<std::unique_ptr<PortalShortcuts>, PortalFailure> open();
  ~PortalShortcuts();
  PortalShortcuts(const PortalShortcuts&) = delete;
  PortalShortcuts& operator=(const PortalShortcuts&) = delete;

  // Binds the hot key in a session of its own; `event` runs on the main thread at each activation (pressed)
  // and deactivation (released). Waits for the portal's answer.
  std::expected<void, PortalFailure> bind(const Hotkey& hotkey, std::function<void(HotkeyState)> event);

  struct Impl;
  explicit PortalShortcuts(std::unique_ptr<Impl> impl);  // made by open()

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell::gtk
