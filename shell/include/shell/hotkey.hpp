#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/error.hpp"

namespace shell {

// Modifier flags of a hot key.
namespace modifiers {
inline constexpr std::uint32_t SHIFT = 1u << 0;
inline constexpr std::uint32_t CONTROL = 1u << 1;
inline constexpr std::uint32_t ALT = 1u << 2;
inline constexpr std::uint32_t SUPER = 1u << 3;
}  // namespace modifiers

// A system-wide hot key: modifiers, the physical key code, and an identifier derived from the two.
// Key codes are the USB HID usage ids of the physical keys ("KeyA" is 0x04), which the W3C code names map to.
struct Hotkey {
  std::uint32_t modifiers = 0;
  std::uint32_t key_code = 0;  // physical key, e.g. the code named "KeyD"
  std::uint32_t id = 0;
  friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

enum class HotkeyState { Pressed, Released };

// "super+alt+shift+KeyD" and the like: modifiers (super/cmd/command/meta, alt/option, shift, ctrl/control, in
// any letter case) and one key by its W3C code name; the error says what did not parse.
std::expected<Hotkey, std::string> parse_hotkey(std::string_view text);

// The W3C code name of a key code ("KeyD"), or empty for a code parse_hotkey never yields.
std::string_view key_code_name(std::uint32_t key_code);

class ShellHandle;
// Registers the hot key with the system through the global-shortcut plug-in (on the main thread).
Result<void> register_hotkey(const ShellHandle& app, const Hotkey& hotkey);

// Why this session has no way at all to register a system-wide hot key (a display server without global grabs,
// a Wayland session whose desktop portal offers no global shortcuts), once a registration has found out;
// nothing otherwise. A registration refused for its key alone (taken by another program) leaves it empty.
std::optional<std::string> hotkeys_unavailable(const ShellHandle& app);

}  // namespace shell
