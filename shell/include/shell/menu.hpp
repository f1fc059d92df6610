#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/image.hpp"

namespace shell {

// Items whose behaviour the platform supplies.
enum class PredefinedRole {
  About, Services, Hide, HideOthers, ShowAll, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll,
  Minimize, Zoom, Fullscreen, CloseWindow, Separator, BringAllToFront
};

// What the About item shows in the platform's About panel; fields left empty are not shown.
struct AboutMetadata {
  std::optional<std::string> name{};
  std::optional<std::string> version{};
  std::optional<std::string> copyright{};
  std::optional<Image> icon{};
  friend bool operator==(const AboutMetadata&, const AboutMetadata&) = default;
};

// One node of a menu model: a plain item, a check item, a predefined item or a submenu.
struct MenuItem {
  std::string id{};
  std::string text{};
  bool enabled = true;
  std::optional<std::string> accelerator{};  // e.g. "CmdOrCtrl+N"
  std::optional<bool> checked{};             // set for check items
  std::optional<PredefinedRole> role{};      // set for predefined items
  std::optional<std::vector<MenuItem>> submenu{};
  std::optional<AboutMetadata> about{};      // set for the predefined About item
  std::optional<Image> icon{};               // drawn beside the text
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

struct Menu {
  std::vector<MenuItem> items{};
  friend bool operator==(const Menu&, const Menu&) = default;
};

// The first item with this id, depth first through the submenus; null when there is none.
MenuItem* find_menu_item(Menu& menu, std::string_view id);
const MenuItem* find_menu_item(const Menu& menu, std::string_view id);

// The platform's standard title of a predefined item ("&" marks the mnemonic); `app_name` completes About, Hide
// and Quit.
std::string predefined_title(PredefinedRole role, std::string_view app_name);
// The platform's standard accelerator of a predefined item on this desktop, or none.
std::optional<std::string> predefined_accelerator(PredefinedRole role);

// A text as shown: a single "&" is dropped (it marks the next character as the mnemonic), "&&" shows one "&".
std::string menu_text_without_mnemonic(std::string_view text);

// An accelerator such as "CmdOrCtrl+Shift+T": modifiers (CmdOrCtrl, CommandOrControl, Ctrl, Control, Alt, Option,
// Shift, Super, in any letter case) and one key (a letter, a digit, F1 to F24 or a named key), joined by "+".
struct Accelerator {
  std::uint32_t modifiers = 0;  // shell::modifiers flags (shell/hotkey.hpp); CmdOrCtrl is Control here
  std::string key;              // upper-case letter or digit, "F11", or a named key such as "Escape"
  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

}  // namespace shell
