#pragma once
// Where a restored window may go: saved sizes and places checked against the monitors of this session.
#include <optional>
#include <vector>

#include "shell/monitor.hpp"
#include "shell/window.hpp"

namespace shell::detail {

// The height of a window's title area, which must stay on a monitor so the window can be moved.
inline constexpr double TITLE_AREA_HEIGHT = 32;
// Of the title area, at least this much of its width must be on the monitor.
inline constexpr double TITLE_AREA_MIN_VISIBLE = 64;

// Makes a saved geometry safe to apply to a window built as `built`: sizes between the window's minimum and the
// largest monitor, a position that keeps the title area on some monitor (otherwise the window is centred on the
// primary one), and a window that restoring never hides. Without known monitors the built place is kept.
WindowGeometry sane_geometry(WindowGeometry saved, const WindowGeometry& built, std::optional<Size> min_size,
                             const std::vector<Monitor>& monitors);

}  // namespace shell::detail
