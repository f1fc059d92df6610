// The Dock menu's delegate, as the test scripts it.
#include "shell_headless/dock.hpp"

#include "core/dock_backend.hpp"
#include "shell/app.hpp"

namespace shell::headless {

// Gives the titles of the shown menu's items in order, or an empty list when menu() gives no menu.
std::vector<std::string> DockModel::titles() const {
  std::vector<std::string> out;
  if (const auto* shown = menu())
    for (const auto& item : shown->items) out.push_back(item.title);
  return out;
}

namespace {

// Backend behind the Dock-menu code: each query reads the model the test sets, and each change is
// written into it for the test to inspect.
struct DockSeam final : detail::DockBackend {
  DockModel model;
  bool has_application_delegate() override { return model.has_delegate; }
  bool target_class_registered(std::string_view name) override { return model.registered_classes.contains(name); }
  void register_target_class(std::string name) override { model.registered_classes.insert(std::move(name)); }
  // Refuses when the delegate already has its own menu or a source is already installed, so a
  // second call adds nothing; methods_added counts only successful additions.
  bool add_dock_menu_method(DockMenuSource source) override {
    if (model.delegate_has_own_menu || model.source) return false;
    ++model.methods_added;
    model.source = std::move(source);
    return true;
  }
  // True only when a source was added and the test lets the delegate answer.
  bool delegate_answers_dock_menu() override { return model.source && model.delegate_answers; }
  const DockMenu* dock_menu() override { return model.menu(); }
};

DockSeam& seam(const ShellHandle& app) {
  return *managed_state_or_register<DockSeam>(app);
}

}  // namespace

DockModel& dock(const ShellHandle& app) { return seam(app).model; }

detail::DockBackend& dock_seam(const ShellHandle& app) { return seam(app); }

}  // namespace shell::headless
