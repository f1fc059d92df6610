#pragma once
// The Dock menu's delegate on Linux desktops: the desktop entry's actions (dock.cpp).
#include "core/dock_backend.hpp"

namespace shell::gtk {

detail::DockBackend& dock(const ShellHandle& app);

}  // namespace shell::gtk
