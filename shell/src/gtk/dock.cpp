// The Dock menu on Linux desktops. Launchers (GNOME Shell, KDE Plasma and others) show the actions of the
// application's desktop entry on its icon's menu; the installed entry lists them, and each starts the program with
// "--dock-menu=<id>", which the launch routing hands to choose_dock_menu_item in the running instance. The
// application's delegate is the backend itself: it is always there and serves the menu it is given.
#include "gtk/dock.hpp"

#include <set>

#include "shell/app.hpp"

namespace shell::gtk {
namespace {

struct GtkDock final : detail::DockBackend {
  std::set<std::string, std::less<>> classes;
  DockMenuSource source;

  bool has_application_delegate() override { return true; }
  bool target_class_registered(std::string_view name) override { return classes.contains(name); }
  void register_target_class(std::string name) override { classes.insert(std::move(name)); }
  bool add_dock_menu_method(DockMenuSource given) override {
    if (source) return false;
    source = std::move(given);
    return true;
  }
  bool delegate_answers_dock_menu() override { return static_cast<bool>(source); }
  const DockMenu* dock_menu() override { return source ? source() : nullptr; }
};

}  // namespace

detail::DockBackend& dock(const ShellHandle& app) {
  return *managed_state_or_register<GtkDock>(app);
}

}  // namespace shell::gtk
