#pragma once
// A display, in physical pixels of the virtual screen (origin at the top left).
#include <cstdint>
#include <string>

namespace shell {

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition position{};
  PhysicalSize size{};
  PhysicalPosition work_area_position{};  // without panels and docks
  PhysicalSize work_area_size{};
  double scale_factor = 1;
  bool primary = false;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

}  // namespace shell
