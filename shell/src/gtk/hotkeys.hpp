#pragma once
// System-wide hot keys through keybinder (X11). Main thread only.
#include <functional>
#include <optional>
#include <string>

#include "shell/error.hpp"
#include "shell/hotkey.hpp"

namespace shell::gtk {

// The keybinder accelerator of a hot key, e.g. "<Super><Alt><Shift>d"; nothing for a key it cannot name.
std::optional<std::string> hotkey_accelerator(const Hotkey& hotkey);

// Grabs the hot key; `pressed` runs on the main thread at each press. Fails where the display server
// offers no global grabs (the failure is also logged) or when the key is taken.
Result<void> bind_hotkey(const Hotkey& hotkey, std::function<void()> pressed);

}  // namespace shell::gtk
