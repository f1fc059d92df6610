/*
 * Repairs a saved window geometry against the monitors of the current session before it is
 * applied. Each monitor becomes its work area in logical units. Sizes are clamped between the
 * window's minimum and the largest such area, and non-finite positions fall back to the built
 * position. A window whose title area lies on no monitor is centred on the primary one.
 */
#include "core/window_placement.hpp"

#include <algorithm>
#include <cmath>

namespace shell::detail {
namespace {

constexpr double MAX_UNMEASURED_LENGTH = 16384;

struct Area {
  double x = 0, y = 0, width = 0, height = 0;
};

// A monitor's work area in logical units, as window positions are given.
Area logical_work_area(const Monitor& monitor) {
  // A zero, negative or non-finite scale counts as 1. For example, the right monitor of the tests
  // is 2560 wide at scale 2, which gives 1280 logical units.
  const double scale = monitor.scale_factor > 0 && std::isfinite(monitor.scale_factor) ? monitor.scale_factor : 1;
  // The work area is used only when both of its sides are positive; otherwise the full monitor
  // bounds stand in.
  const bool has_work_area = monitor.work_area_size.width > 0 && monitor.work_area_size.height > 0;
  const auto position = has_work_area ? monitor.work_area_position : monitor.position;
  const auto size = has_work_area ? monitor.work_area_size : monitor.size;
  return {position.x / scale, position.y / scale, size.width / scale, size.height / scale};
}

// The title strip must lie wholly inside the area vertically, and overlap it horizontally by 64
// units, or by the full width for a narrower window. For example, a window 1000 wide at x 1800 on
// an area ending at 1920 shows 120, so it counts as on.
bool title_area_on(const Area& area, Point position, Size size) {
  const double left = std::max(position.x, area.x);
  const double right = std::min(position.x + size.width, area.x + area.width);
  const double visible_width = right - left;
  return position.y >= area.y && position.y + TITLE_AREA_HEIGHT <= area.y + area.height &&
         visible_width >= std::min(TITLE_AREA_MIN_VISIBLE, size.width);
}

double clamp_length(double value, double low, double high) {
  if (!std::isfinite(value)) return low;
  // A non-finite value, NaN included, becomes low. The upper bound is raised to low because
  // std::clamp needs low ≤ high, so a minimum width of 2000 against a largest monitor of 1920
  // gives 2000.
  return std::clamp(value, low, std::max(low, high));
}

}  // namespace

WindowGeometry sane_geometry(WindowGeometry saved, const WindowGeometry& built, std::optional<Size> min_size,
                             const std::vector<Monitor>& monitors) {
  // Restoring may show a window; it never hides one that is built visible.
  saved.visible = saved.visible || built.visible;
  std::vector<Area> areas;
  for (const auto& monitor : monitors) {
    auto area = logical_work_area(monitor);
    if (area.width > 0 && area.height > 0) areas.push_back(area);
  }
  // Each side of the minimum is at least 1, with or without min_size.
  const Size minimum{min_size ? std::max(1.0, min_size->width) : 1.0, min_size ? std::max(1.0, min_size->height) : 1.0};
  // Without a monitor to measure, no window grows past what a display server can draw.
  Size largest = areas.empty() ? Size{std::max(built.size.width, MAX_UNMEASURED_LENGTH),
                                      std::max(built.size.height, MAX_UNMEASURED_LENGTH)}
                               : Size{0, 0};
  // The width and the height of largest can come from different monitors; the tests' pair gives
  // 1920 × 1048.
  for (const auto& area : areas) largest = {std::max(largest.width, area.width), std::max(largest.height, area.height)};
  saved.size = {clamp_length(saved.size.width, minimum.width, largest.width),
                clamp_length(saved.size.height, minimum.height, largest.height)};
  if (!std::isfinite(saved.position.x) || !std::isfinite(saved.position.y)) saved.position = built.position;
  if (areas.empty()) return saved;
  if (std::ranges::any_of(areas, [&](const Area& area) { return title_area_on(area, saved.position, saved.size); }))
    return saved;
  // Off every monitor: centred on the primary one.
  auto primary = std::ranges::find_if(monitors, [](const Monitor& m) { return m.primary; });
  // Without a primary monitor, the first monitor with a measurable area is used.
  const Area area = primary != monitors.end() ? logical_work_area(*primary) : areas.front();
  // A window larger than the area is pinned to its top-left corner by the max with 0. For example,
  // 1000 × 700 on (0, 32, 1920, 1048) lands at (460, 32 + 174 = 206).
  saved.position = {area.x + std::max(0.0, (area.width - saved.size.width) / 2),
                    area.y + std::max(0.0, (area.height - saved.size.height) / 2)};
  return saved;
}

}  // namespace shell::detail
