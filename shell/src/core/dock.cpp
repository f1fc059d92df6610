/*
 * Exposes the application delegate's Dock menu through the application's backend. Most calls pass
 * straight to it, and choose_dock_menu_item acts out a menu item as if it had been picked, calling
 * the menu's target with the item's action.
 */
#include "shell/dock.hpp"

#include "core/dock_backend.hpp"
#include "shell/app.hpp"
#include "shell/format.hpp"

namespace shell {

bool has_application_delegate(const ShellHandle& app) { return detail::dock_backend(app).has_application_delegate(); }

bool target_class_registered(const ShellHandle& app, std::string_view name) {
  return detail::dock_backend(app).target_class_registered(name);
}

void register_target_class(const ShellHandle& app, std::string name) {
  detail::dock_backend(app).register_target_class(std::move(name));
}

bool add_dock_menu_method(const ShellHandle& app, DockMenuSource source) {
  return detail::dock_backend(app).add_dock_menu_method(std::move(source));
}

bool delegate_answers_dock_menu(const ShellHandle& app) { return detail::dock_backend(app).delegate_answers_dock_menu(); }

Result<void> choose_dock_menu_item(const ShellHandle& app, std::string_view id) {
  // Read afresh on each call, since what the delegate serves may have changed or be gone.
  const DockMenu* menu = detail::dock_backend(app).dock_menu();
  if (menu == nullptr) return fail("the application serves no Dock menu");
  // Only the first item with that id is acted on. Finding it with no target or an empty action is
  // still a success, with nothing called.
  for (const auto& item : menu->items) {
    if (item.id != id) continue;
    // A copy: the target may change what the menu holds.
    auto target = menu->target;
    const std::string action = item.action;
    if (target && !action.empty()) target(action);
    return {};
  }
  return fail("the Dock menu has no such item");
}

}  // namespace shell
