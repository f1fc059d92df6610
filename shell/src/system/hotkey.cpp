/*
 * Turns hot key text such as `super+alt+KeyD` into a Hotkey made of modifier flags, a USB HID key
 * code and an identifier combining both. Names are looked up case-insensitively in two fixed
 * tables. It also maps codes back to names, and hands availability checks and registration to the
 * backend on the main thread, waiting for the answer.
 */
#include "shell/hotkey.hpp"

#include <array>
#include "shell/format.hpp"
#include <utility>

#include "core/app_state.hpp"

namespace shell {

namespace {

struct KeyName {
  std::string_view name;
  std::uint32_t code;
};

// W3C code names and their USB HID usage ids.
constexpr std::array KEYS = {
    KeyName{"KeyA", 0x04}, KeyName{"KeyB", 0x05}, KeyName{"KeyC", 0x06}, KeyName{"KeyD", 0x07},
    KeyName{"KeyE", 0x08}, KeyName{"KeyF", 0x09}, KeyName{"KeyG", 0x0A}, KeyName{"KeyH", 0x0B},
    KeyName{"KeyI", 0x0C}, KeyName{"KeyJ", 0x0D}, KeyName{"KeyK", 0x0E}, KeyName{"KeyL", 0x0F},
    KeyName{"KeyM", 0x10}, KeyName{"KeyN", 0x11}, KeyName{"KeyO", 0x12}, KeyName{"KeyP", 0x13},
    KeyName{"KeyQ", 0x14}, KeyName{"KeyR", 0x15}, KeyName{"KeyS", 0x16}, KeyName{"KeyT", 0x17},
    KeyName{"KeyU", 0x18}, KeyName{"KeyV", 0x19}, KeyName{"KeyW", 0x1A}, KeyName{"KeyX", 0x1B},
    KeyName{"KeyY", 0x1C}, KeyName{"KeyZ", 0x1D}, KeyName{"Digit1", 0x1E}, KeyName{"Digit2", 0x1F},
    KeyName{"Digit3", 0x20}, KeyName{"Digit4", 0x21}, KeyName{"Digit5", 0x22}, KeyName{"Digit6", 0x23},
    KeyName{"Digit7", 0x24}, KeyName{"Digit8", 0x25}, KeyName{"Digit9", 0x26}, KeyName{"Digit0", 0x27},
    KeyName{"Enter", 0x28}, KeyName{"Escape", 0x29}, KeyName{"Backspace", 0x2A}, KeyName{"Tab", 0x2B},
    KeyName{"Space", 0x2C}, KeyName{"Minus", 0x2D}, KeyName{"Equal", 0x2E}, KeyName{"BracketLeft", 0x2F},
    KeyName{"BracketRight", 0x30}, KeyName{"Backslash", 0x31}, KeyName{"Semicolon", 0x33},
    KeyName{"Quote", 0x34}, KeyName{"Backquote", 0x35}, KeyName{"Comma", 0x36}, KeyName{"Period", 0x37},
    KeyName{"Slash", 0x38}, KeyName{"CapsLock", 0x39}, KeyName{"F1", 0x3A}, KeyName{"F2", 0x3B},
    KeyName{"F3", 0x3C}, KeyName{"F4", 0x3D}, KeyName{"F5", 0x3E}, KeyName{"F6", 0x3F}, KeyName{"F7", 0x40},
    KeyName{"F8", 0x41}, KeyName{"F9", 0x42}, KeyName{"F10", 0x43}, KeyName{"F11", 0x44}, KeyName{"F12", 0x45},
    KeyName{"PrintScreen", 0x46}, KeyName{"ScrollLock", 0x47}, KeyName{"Pause", 0x48}, KeyName{"Insert", 0x49},
    KeyName{"Home", 0x4A}, KeyName{"PageUp", 0x4B}, KeyName{"Delete", 0x4C}, KeyName{"End", 0x4D},
    KeyName{"PageDown", 0x4E}, KeyName{"ArrowRight", 0x4F}, KeyName{"ArrowLeft", 0x50},
    KeyName{"ArrowDown", 0x51}, KeyName{"ArrowUp", 0x52}, KeyName{"NumLock", 0x53},
};

struct ModifierName {
  std::string_view name;
  std::uint32_t flag;
};

// Several names share a flag: `cmd`, `command`, `meta` and `super` all give SUPER, and `option`
// and `alt` both give ALT.
constexpr std::array MODIFIERS = {
    ModifierName{"super", modifiers::SUPER}, ModifierName{"cmd", modifiers::SUPER},
    ModifierName{"command", modifiers::SUPER}, ModifierName{"meta", modifiers::SUPER},
    ModifierName{"alt", modifiers::ALT}, ModifierName{"option", modifiers::ALT},
    ModifierName{"shift", modifiers::SHIFT}, ModifierName{"ctrl", modifiers::CONTROL},
    ModifierName{"control", modifiers::CONTROL},
};

// Folds only ASCII A to Z; any other byte must match exactly.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Every part before the last `+` must be a modifier, and the last part must be a key.
// `Cmd+Option+keyd` ORs SUPER and ALT, then matches KeyD and takes 0x07. A repeated modifier ORs
// the same bit again, so it changes nothing.
std::expected<Hotkey, std::string> parse_hotkey(std::string_view text) {
  if (text.empty()) return std::unexpected("empty hot key");
  Hotkey hotkey;
  bool has_key = false;
  std::string_view rest = text;
  for (;;) {
    auto plus = rest.find('+');
    auto token = rest.substr(0, plus);
    // Catches a leading or doubled `+`, and a trailing one, whose last part is empty.
    if (token.empty()) return std::unexpected(shell::format("empty part in hot key `{}`", text));
    bool last = plus == std::string_view::npos;
    if (!last) {
      auto modifier = std::ranges::find_if(MODIFIERS, [&](const auto& m) { return equal_ignoring_case(m.name, token); });
      if (modifier == MODIFIERS.end())
        return std::unexpected(shell::format("unknown modifier `{}` in hot key `{}`", token, text));
      hotkey.modifiers |= modifier->flag;
      rest.remove_prefix(plus + 1);
      continue;
    }
    auto key = std::ranges::find_if(KEYS, [&](const auto& k) { return equal_ignoring_case(k.name, token); });
    if (key == KEYS.end()) {
      // A modifier name in the last place means the text ends without a key, which gets its own
      // message.
      bool is_modifier =
          std::ranges::any_of(MODIFIERS, [&](const auto& m) { return equal_ignoring_case(m.name, token); });
      if (is_modifier) return std::unexpected(shell::format("hot key `{}` has no key", text));
      return std::unexpected(shell::format("unknown key `{}` in hot key `{}`", token, text));
    }
    hotkey.key_code = key->code;
    has_key = true;
    break;
  }
  if (!has_key) return std::unexpected(shell::format("hot key `{}` has no key", text));
  // Modifiers take four bits and key codes fewer than sixteen, so the identifier is unique.
  hotkey.id = (hotkey.modifiers << 16) | hotkey.key_code;
  return hotkey;
}

// A linear search of the key table; a code it lacks gives an empty view.
std::string_view key_code_name(std::uint32_t key_code) {
  auto key = std::ranges::find_if(KEYS, [&](const auto& k) { return k.code == key_code; });
  return key == KEYS.end() ? std::string_view{} : key->name;
}

std::optional<std::string> hotkeys_unavailable(const ShellHandle& app) {
  // The backend is called only on the main thread; this blocks until it has answered.
  auto answer = run_on_main_and_wait(app, [&] { return app.state().backend->hotkeys_unavailable(); });
  // When the hand-off itself gives no value, no reason is returned.
  return answer ? *answer : std::nullopt;
}

Result<void> register_hotkey(const ShellHandle& app, const Hotkey& hotkey) {
  auto registered = run_on_main_and_wait(app, [&] { return app.state().backend->register_hotkey(app, hotkey); });
  // A failed hand-off returns its own error; otherwise the backend's result, success or refusal,
  // passes through unchanged.
  if (!registered) return std::unexpected(registered.error());
  return *registered;
}

}  // namespace shell
