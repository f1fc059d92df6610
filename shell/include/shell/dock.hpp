#pragma once
// The Dock menu: the menu of the application's icon in the dock or launcher. The application's delegate serves it
// when asked, and its items send their actions to a target object. On Linux desktops the menu is the desktop
// entry's actions: choosing one starts the program with DOCK_MENU_ARGUMENT and the item's id, which reaches the
// running instance (see shell/launch.hpp). Every operation here runs on the main thread.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/error.hpp"

namespace shell {

class ShellHandle;

// The argument by which a launcher asks for a Dock menu item: "--dock-menu=" and the item's id.
inline constexpr std::string_view DOCK_MENU_ARGUMENT = "--dock-menu=";

struct DockMenuItem {
  std::string id;      // names the item to the launcher (the desktop entry's action)
  std::string title;   // as shown
  std::string action;  // handed to the menu's target
  std::string key_equivalent{};
};

struct DockMenu {
  std::vector<DockMenuItem> items;
  // Receives the action of the chosen item, on the main thread.
  std::function<void(std::string_view action)> target;
};

// What the delegate answers when asked for its Dock menu: the menu, or null for none. The menu stays owned by
// whoever gave the source.
using DockMenuSource = std::function<const DockMenu*()>;

// The application's delegate, whose class serves the Dock menu; false when the application has none.
bool has_application_delegate(const ShellHandle& app);

// Action targets are objects of classes registered once per process under a unique name.
bool target_class_registered(const ShellHandle& app, std::string_view name);
void register_target_class(const ShellHandle& app, std::string name);

// Adds the Dock-menu method to the delegate's class. Refused (false, nothing changes) when the class already
// implements one of its own.
bool add_dock_menu_method(const ShellHandle& app, DockMenuSource source);

// Whether the delegate now answers when the Dock asks for its menu.
bool delegate_answers_dock_menu(const ShellHandle& app);

// The user chose the item with this id: the delegate is asked for its menu and the item's action goes to the
// menu's target. Fails when no menu is served or it has no such item.
Result<void> choose_dock_menu_item(const ShellHandle& app, std::string_view id);

}  // namespace shell
