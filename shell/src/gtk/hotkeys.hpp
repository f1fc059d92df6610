#pragma once
// System-wide hot keys: keybinder's key grabs on X11, the desktop portal's global shortcuts on Wayland. Main
// thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/error.hpp"
#include "shell/hotkey.hpp"

namespace shell::gtk {

// The key symbol name of a physical key ("d", "F12", "Up"); nothing for a key without one here.
std::optional<std::string> hotkey_key_name(std::uint32_t key_code);

// The keybinder accelerator of a hot key, e.g. "<Super><Alt><Shift>d"; nothing for a key it cannot name.
std::optional<std::string> hotkey_accelerator(const Hotkey& hotkey);

// True in a Wayland session, also for a program drawn through XWayland, whose key grabs reach X11 programs only.
bool wayland_session();

class PortalShortcuts;

// The hot keys this process has registered, by whichever way the session offers.
class SystemHotkeys {
 public:
  SystemHotkeys();
  ~SystemHotkeys();
  SystemHotkeys(const SystemHotkeys&) = delete;
  SystemHotkeys& operator=(const SystemHotkeys&) = delete;

  // Registers the hot key; `event` runs on the main thread for each press (and release, where the session tells).
  // Fails when the key is taken, and when the session has no way to register one (then `unavailable` says why).
  Result<void> bind(const Hotkey& hotkey, std::function<void(HotkeyState)> event);
  std::optional<std::string> unavailable() const { return unavailable_; }

 private:
  Result<void> bind_x11(const Hotkey& hotkey, std::function<void(HotkeyState)> event);
  Result<void> bind_portal(const Hotkey& hotkey, std::function<void(HotkeyState)> event);

  std::vector<Hotkey> bound_;
  std::unique_ptr<PortalShortcuts> portal_;
  std::optional<std::string> unavailable_;
};

}  // namespace shell::gtk
