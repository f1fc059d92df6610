#include "gtk/hotkeys.hpp"

#include <array>
#include <memory>
#include <string_view>

#include <keybinder.h>

#include "shell/format.hpp"
#include "shell/log.hpp"

namespace shell::gtk {
namespace {

constexpr std::string_view LOG_TARGET = "shell::gtk::hotkeys";

struct KeySym {
  std::uint32_t usage;  // USB HID usage id, as Hotkey::key_code holds it
  std::string_view name;
};

// X key symbol names of the physical keys that hot keys name.
constexpr std::array KEY_SYMS = {
    KeySym{0x28, "Return"},      KeySym{0x29, "Escape"},      KeySym{0x2A, "BackSpace"},  KeySym{0x2B, "Tab"},
    KeySym{0x2C, "space"},       KeySym{0x2D, "minus"},       KeySym{0x2E, "equal"},      KeySym{0x2F, "bracketleft"},
    KeySym{0x30, "bracketright"}, KeySym{0x31, "backslash"},  KeySym{0x33, "semicolon"},  KeySym{0x34, "apostrophe"},
    KeySym{0x35, "grave"},       KeySym{0x36, "comma"},       KeySym{0x37, "period"},     KeySym{0x38, "slash"},
    KeySym{0x39, "Caps_Lock"},   KeySym{0x46, "Print"},       KeySym{0x47, "Scroll_Lock"}, KeySym{0x48, "Pause"},
    KeySym{0x49, "Insert"},      KeySym{0x4A, "Home"},        KeySym{0x4B, "Page_Up"},    KeySym{0x4C, "Delete"},
    KeySym{0x4D, "End"},         KeySym{0x4E, "Page_Down"},   KeySym{0x4F, "Right"},      KeySym{0x50, "Left"},
    KeySym{0x51, "Down"},        KeySym{0x52, "Up"},          KeySym{0x53, "Num_Lock"},
};

std::optional<std::string> key_name(std::uint32_t usage) {
  if (usage >= 0x04 && usage <= 0x1D) return std::string(1, static_cast<char>('a' + (usage - 0x04)));
  if (usage >= 0x1E && usage <= 0x26) return std::string(1, static_cast<char>('1' + (usage - 0x1E)));
  if (usage == 0x27) return "0";
  if (usage >= 0x3A && usage <= 0x45) {
    // Appended rather than `"F" + std::to_string(...)`, on which GCC 12 at -O3 reports a false -Wrestrict.
    std::string name = "F";
    name += std::to_string(usage - 0x3A + 1);
    return name;
  }
  for (const auto& key : KEY_SYMS)
    if (key.usage == usage) return std::string(key.name);
  return std::nullopt;
}

bool keybinder_ready() {
  static const bool supported = [] {
    if (!keybinder_supported()) return false;
    keybinder_init();
    // Hot keys name physical keys: Shift is a modifier to grab, not a level that changes the key.
    keybinder_set_use_cooked_accelerators(FALSE);
    return true;
  }();
  return supported;
}

}  // namespace

std::optional<std::string> hotkey_accelerator(const Hotkey& hotkey) {
  auto key = key_name(hotkey.key_code);
  if (!key) return std::nullopt;
  std::string accelerator;
  if (hotkey.modifiers & modifiers::CONTROL) accelerator += "<Control>";
  if (hotkey.modifiers & modifiers::SUPER) accelerator += "<Super>";
  if (hotkey.modifiers & modifiers::ALT) accelerator += "<Alt>";
  if (hotkey.modifiers & modifiers::SHIFT) accelerator += "<Shift>";
  accelerator += *key;
  return accelerator;
}

Result<void> bind_hotkey(const Hotkey& hotkey, std::function<void()> pressed) {
  if (!keybinder_ready()) {
    log_message(LogLevel::Warn, LOG_TARGET,
                "this display server offers no system-wide hot keys; the global shortcut is not available");
    return fail("system-wide hot keys are not supported by this display server");
  }
  auto accelerator = hotkey_accelerator(hotkey);
  if (!accelerator) return fail(shell::format("the key with code {} cannot be grabbed", hotkey.key_code));
  auto handler = std::make_unique<std::function<void()>>(std::move(pressed));
  const bool bound = keybinder_bind_full(
      accelerator->c_str(), [](const char*, void* data) { (*static_cast<std::function<void()>*>(data))(); },
      handler.get(), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  if (!bound) return fail(shell::format("the hot key {} is taken by another program", *accelerator));
  handler.release();  // keybinder owns it now
  log_message(LogLevel::Debug, LOG_TARGET, shell::format("hot key {} registered", *accelerator));
  return {};
}

}  // namespace shell::gtk
