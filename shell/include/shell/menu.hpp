#pragma once
#include <optional>
#include <string>
#include <vector>

namespace shell {

// Items whose behaviour the platform supplies.
enum class PredefinedRole {
  About, Services, Hide, HideOthers, ShowAll, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll,
  Minimize, Zoom, Fullscreen, CloseWindow, Separator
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
};

struct Menu {
  std::vector<MenuItem> items{};
};

}  // namespace shell
