/*
 * Checks sane_geometry against two side-by-side monitors of different scale, using a table of
 * saved geometries with expected results, and separately checks the visibility rule and the case
 * with no known monitors.
 */
#include "core/window_placement.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace shell::detail {
namespace {

// Two monitors side by side: a primary 1920 × 1080 with a 32-pixel panel at the top, and a 2560 × 1440 one at
// twice the scale (1280 × 720 logical) to its right.
std::vector<Monitor> two_monitors() {
  // In logical units the right monitor becomes (1920, 0, 1280 × 720), so it starts where the
  // primary ends. The largest size is therefore 1920 × 1048.
  return {Monitor{"primary", {0, 0}, {1920, 1080}, {0, 32}, {1920, 1048}, 1, true},
          Monitor{"right", {3840, 0}, {2560, 1440}, {3840, 0}, {2560, 1440}, 2, false}};
}

TEST(SaneGeometry, KeepsWhatFitsAndBringsTheRestBackOnScreen) {
  const WindowGeometry built{{1400, 900}, {260, 90}, false, true, true, false};
  const Size minimum{800, 600};
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    Size size;
    Point position;
    Size want_size;
    Point want_position;
  };
  // In the ±1e300 case the width clamps to 1920 and the height to the minimum 600. The title is
  // then off both monitors, so the window is centred at (0, 32 + (1048 − 600) / 2 = 256). In the
  // infinite and NaN case the size takes the minimum 800 × 600, and the position falls back to the
  // built (260, 90), whose title fits on the primary.
  const Case cases[] = {
      {"fits on the primary", {1000, 700}, {100, 100}, {1000, 700}, {100, 100}},
      {"fits on the second, in logical units", {1000, 600}, {1950, 50}, {1000, 600}, {1950, 50}},
      {"hanging off the right, title still on", {1000, 700}, {1800, 100}, {1000, 700}, {1800, 100}},
      {"below the minimum", {200, 100}, {100, 100}, {800, 600}, {100, 100}},
      {"larger than the largest monitor", {5000, 4000}, {0, 32}, {1920, 1048}, {0, 32}},
      {"far off every monitor", {1000, 700}, {-100000, -100000}, {1000, 700}, {460, 206}},
      {"title under the top panel", {1000, 700}, {100, 0}, {1000, 700}, {460, 206}},
      {"title below the bottom", {1000, 700}, {100, 1070}, {1000, 700}, {460, 206}},
      {"±1e300", {1e300, -1e300}, {1e300, -1e300}, {1920, 600}, {0, 256}},
      {"infinite and NaN", {inf, nan}, {nan, inf}, {800, 600}, {260, 90}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const WindowGeometry saved{c.size, c.position, false, true, true, false};
    auto sane = sane_geometry(saved, built, minimum, two_monitors());
    EXPECT_EQ(sane.size, c.want_size);
    EXPECT_EQ(sane.position, c.want_position);
  }
}

TEST(SaneGeometry, NeverHidesAWindowBuiltVisible) {
  const WindowGeometry built{{1400, 900}, {0, 32}, false, true, true, false};
  WindowGeometry saved = built;
  saved.visible = false;
  EXPECT_TRUE(sane_geometry(saved, built, std::nullopt, two_monitors()).visible);
}

TEST(SaneGeometry, WithoutKnownMonitorsKeepsThePlaceAndBoundsTheSize) {
  const WindowGeometry built{{1400, 900}, {10, 20}, false, true, true, false};
  const WindowGeometry saved{{1e300, 700}, {-100000, 5}, false, true, true, false};
  auto sane = sane_geometry(saved, built, Size{800, 600}, {});
  // With no monitors the bound is max(1400, 16384), so 1e300 becomes 16384. The far-off position
  // is kept because there is nothing to check it against.
  EXPECT_EQ(sane.size, (Size{16384, 700}));
  EXPECT_EQ(sane.position, (Point{-100000, 5}));
}

}  // namespace
}  // namespace shell::detail
