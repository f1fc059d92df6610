#pragma once
// The seam between the core and a backend's Dock menu, beside backend.hpp. Not part of the public API.
#include <string>
#include <string_view>

#include "shell/dock.hpp"

namespace shell::detail {

// The application delegate's side of the Dock menu; main thread.
class DockBackend {
 public:
  virtual ~DockBackend() = default;
  virtual bool has_application_delegate() = 0;
  virtual bool target_class_registered(std::string_view name) = 0;
  virtual void register_target_class(std::string name) = 0;
  // False when the delegate's class implements the method already.
  virtual bool add_dock_menu_method(DockMenuSource source) = 0;
  virtual bool delegate_answers_dock_menu() = 0;
  // What the delegate serves now, or null.
  virtual const DockMenu* dock_menu() = 0;
};

// The Dock of the application's backend; defined by the backend library, beside make_backend().
DockBackend& dock_backend(const ShellHandle& app);

}  // namespace shell::detail
