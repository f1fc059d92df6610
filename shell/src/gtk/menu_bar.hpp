#pragma once
// The application menu drawn as a window's menu bar.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

#include "shell/menu.hpp"

namespace shell::gtk {

// What the bar does when the user chooses an entry. Called on the main thread, inside the toolkit's signal.
struct MenuBarActions {
  std::function<void(const std::string& id, std::optional<bool> checked)> item;  // checked: a check item's new mark
  std::function<void(PredefinedRole role, const MenuItem& item)> predefined;
};

// A menu text in the toolkit's mnemonic syntax: "&" marks the mnemonic ("_"), "&&" is one "&", "_" is doubled.
std::string mnemonic_label(std::string_view text);

// One menu of the items, drawn as the bar draws its menus; its accelerators are added to `accelerators` if given,
// and neither shown nor bound without.
GtkWidget* build_menu(const std::vector<MenuItem>& items, GtkAccelGroup* accelerators, std::string_view app_name,
                      const std::shared_ptr<const MenuBarActions>& actions);

// The bar, with the accelerators added to `accelerators`. Services, Hide Others and Show All mean nothing on
// this desktop and are not drawn; neither are separators that would then stand twice or at an end.
GtkWidget* build_menu_bar(const Menu& menu, GtkAccelGroup* accelerators, std::string_view app_name,
                          std::shared_ptr<const MenuBarActions> actions);

// The About panel: name, version, copyright and icon of the item's fields; closed by the user.
void show_about_dialog(GtkWindow* parent, const AboutMetadata& about);

}  // namespace shell::gtk
