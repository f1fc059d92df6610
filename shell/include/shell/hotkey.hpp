#pragma once
#include <cstdint>
#include <expected>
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
struct Hotkey {
  std::uint32_t modifiers = 0;
  std::uint32_t key_code = 0;  // physical key, e.g. the code named "KeyD"
  std::uint32_t id = 0;
  friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

enum class HotkeyState { Pressed, Released };

// "super+alt+shift+KeyD" and the like; the error says what did not parse.
std::expected<Hotkey, std::string> parse_hotkey(std::string_view text);

class ShellHandle;
// Registers the hot key with the system through the global-shortcut plug-in (on the main thread).
Result<void> register_hotkey(const ShellHandle& app, const Hotkey& hotkey);

}  // namespace shell
