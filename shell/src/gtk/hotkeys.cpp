/*
 * Registers system-wide hot keys. SystemHotkeys::bind rejects a key it has already recorded. It
 * then uses the desktop portal's global shortcuts in a Wayland session and keybinder's X11 key
 * grabs otherwise, and records only keys that succeed. The portal connection is opened on first
 * need and dropped when it reports itself unavailable. keybinder is loaded at run time through
 * load_once. hotkey_key_name and hotkey_accelerator turn a USB HID usage id and modifier flags
 * into the text keybinder parses.
 */
#include "gtk/hotkeys.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string_view>

#include <gdk/gdkwayland.h>
#include <keybinder.h>

#include "gtk/portal_shortcuts.hpp"
#include "shell/format.hpp"
#include "shell/log.hpp"
#include "system/loaded_library.hpp"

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

}  // namespace

// Letters, digits and F1–F12 come from contiguous usage ranges; every other key is looked up in
// KEY_SYMS. For example, 0x07 gives 'a'+3, "d", and 0x45 gives "F" plus 0x45-0x3A+1, which is
// "F12".
std::optional<std::string> hotkey_key_name(std::uint32_t usage) {
  if (usage >= 0x04 && usage <= 0x1D) return std::string(1, static_cast<char>('a' + (usage - 0x04)));
  if (usage >= 0x1E && usage <= 0x26) return std::string(1, static_cast<char>('1' + (usage - 0x1E)));
  // "0" follows "9" in HID order, so it cannot use the '1'-plus-offset formula above.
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

namespace {

// keybinder is loaded by the first hot key rather than at start-up.
struct Keybinder {
  // Each field has the exact type of its keybinder function, so binding fills a correctly typed
  // pointer; each stays null until bound.
  decltype(::keybinder_supported)* supported = nullptr;
  decltype(::keybinder_init)* init = nullptr;
  decltype(::keybinder_set_use_cooked_accelerators)* set_use_cooked_accelerators = nullptr;
  decltype(::keybinder_bind_full)* bind_full = nullptr;
};

// keybinder, ready for key grabs; the error says why there are none.
std::expected<Keybinder, std::string> load_keybinder() {
  auto library = detail::LoadedLibrary::open(SHELL_KEYBINDER_LIBRARY);
  if (!library) return std::unexpected(library.error());
  Keybinder api;
  library->bind(api.supported, "keybinder_supported");
  library->bind(api.init, "keybinder_init");
  library->bind(api.set_use_cooked_accelerators, "keybinder_set_use_cooked_accelerators");
  library->bind(api.bind_full, "keybinder_bind_full");
  // Checked after all four binds, so a missing symbol fails the load before any null pointer is
  // called.
  if (auto bound = library->bound(); !bound) return std::unexpected(bound.error());
  // supported() is checked before init(), and a display without support yields an error, not a
  // keybinder.
  if (!api.supported()) return std::unexpected("this display server offers no system-wide hot keys");
  api.init();
  // Hot keys name physical keys: Shift is a modifier to grab, not a level that changes the key.
  api.set_use_cooked_accelerators(FALSE);
  return api;
}

}  // namespace

// Modifiers are always written in the order Control, Super, Alt, Shift. For example, CONTROL|SHIFT
// with usage 0x3B gives "<Control><Shift>F2".
std::optional<std::string> hotkey_accelerator(const Hotkey& hotkey) {
  auto key = hotkey_key_name(hotkey.key_code);
  // A key without a name yields nothing rather than a modifiers-only string.
  if (!key) return std::nullopt;
  std::string accelerator;
  if (hotkey.modifiers & modifiers::CONTROL) accelerator += "<Control>";
  if (hotkey.modifiers & modifiers::SUPER) accelerator += "<Super>";
  if (hotkey.modifiers & modifiers::ALT) accelerator += "<Alt>";
  if (hotkey.modifiers & modifiers::SHIFT) accelerator += "<Shift>";
  accelerator += *key;
  return accelerator;
}

bool wayland_session() {
  if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) return true;
  // Falls back to the environment so a program drawn through XWayland, whose GDK display is X11,
  // still counts; an empty WAYLAND_DISPLAY counts as unset.
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return wayland != nullptr && *wayland != '\0';
}

SystemHotkeys::SystemHotkeys() = default;
SystemHotkeys::~SystemHotkeys() = default;

Result<void> SystemHotkeys::bind(const Hotkey& hotkey, std::function<void(HotkeyState)> event) {
  // Compared against successful registrations only, so a key that failed can be tried again.
  if (std::ranges::find(bound_, hotkey) != bound_.end()) return fail("the hot key is already registered");
  // Cleared so that unavailable() reflects this attempt alone; a success, or a key that is taken,
  // leaves it empty.
  unavailable_.reset();  // what this attempt finds out
  auto bound = wayland_session() ? bind_portal(hotkey, std::move(event)) : bind_x11(hotkey, std::move(event));
  if (bound) bound_.push_back(hotkey);
  return bound;
}

Result<void> SystemHotkeys::bind_portal(const Hotkey& hotkey, std::function<void(HotkeyState)> event) {
  // If opening fails, portal_ stays empty and the next bind tries to open it again.
  if (!portal_) {
    auto opened = PortalShortcuts::open();
    if (!opened) {
      unavailable_ = opened.error().text;
      return fail(opened.error().text);
    }
    portal_ = std::move(*opened);
  }
  auto bound = portal_->bind(hotkey, std::move(event));
  if (!bound) {
    // Only failures flagged unavailable drop the connection; other failures keep it for later
    // keys.
    if (bound.error().unavailable) {
      unavailable_ = bound.error().text;
      portal_.reset();  // the next registration asks the portal afresh
    }
    return fail(bound.error().text);
  }
  return {};
}

Result<void> SystemHotkeys::bind_x11(const Hotkey& hotkey, std::function<void(HotkeyState)> event) {
  // A failed load is stored as the reason no hot key can be registered, then returned as the
  // error.
  auto api = detail::load_once<load_keybinder>();
  if (!api) {
    unavailable_ = api.error();
    return fail(*unavailable_);
  }
  auto accelerator = hotkey_accelerator(hotkey);
  // An unnamed key fails alone and leaves unavailable_ empty, since other keys may still be
  // grabbed.
  if (!accelerator) return fail(shell::format("the key with code {} cannot be grabbed", hotkey.key_code));
  // Key grabs report presses only.
  auto handler = std::make_unique<std::function<void()>>([event = std::move(event)] { event(HotkeyState::Pressed); });
  // The first lambda casts the user data back and calls it on each grab; the second deletes it
  // when keybinder destroys the binding.
  const bool bound = (*api)->bind_full(
      accelerator->c_str(), [](const char*, void* data) { (*static_cast<std::function<void()>*>(data))(); },
      handler.get(), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  if (!bound) return fail(shell::format("the hot key {} is taken by another program", *accelerator));
  // Released only after bind_full succeeds; on a failure return the unique_ptr still deletes the
  // function.
  handler.release();  // keybinder owns it now
  log_message(LogLevel::Debug, LOG_TARGET, shell::format("hot key {} registered", *accelerator));
  return {};
}

}  // namespace shell::gtk
