#pragma once
// The headless model of the status area: every item the application made, with everything it set, and the user's
// side (choosing a menu item, opening the menu). Text widths are scripted by the test.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/error.hpp"
#include "shell/status_bar.hpp"

namespace shell {
class ShellHandle;
}
namespace shell::detail {
struct StatusBarCallbacks;
class StatusBarItemImpl;
}  // namespace shell::detail

namespace shell::headless {

class StatusBarItemModel {
 public:
  struct Shared;
  explicit StatusBarItemModel(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  StatusBarItemOptions options() const;
  bool visible() const;
  AttributedText title() const;
  std::optional<Font> font() const;
  std::string accessibility_label() const;
  std::vector<StatusMenuItem> menu() const;
  int menu_fills() const;  // how many times the whole menu was set

  // The user chooses the item reached by these titles, from the top menu down through submenus; a check item
  // changes its mark first, as a menu does. False when there is no such enabled item, or it only opens a submenu.
  // Main thread.
  bool choose(const std::vector<std::string>& titles);
  // The user opens the menu. Main thread.
  void open_menu();

 private:
  std::shared_ptr<Shared> shared_;
};

class StatusArea {
 public:
  StatusArea() = default;
  StatusArea(const StatusArea&) = delete;
  StatusArea& operator=(const StatusArea&) = delete;

  // In the order they were made.
  std::vector<StatusBarItemModel> items() const;

  // The width, in points, of a text in a font: 7 points a UTF-16 unit until the test sets its own.
  void set_text_width(std::function<double(std::string_view text, const Font& font)> width);

  // ---- for the backend
  std::shared_ptr<detail::StatusBarItemImpl> create_item(const StatusBarItemOptions& options,
                                                         detail::StatusBarCallbacks callbacks);
  // A PNG whose header names no more than MAX_STATUS_IMAGE_PIXELS.
  bool image_decodes(std::span<const std::uint8_t> bytes) const;
  double measure_text_width(std::string_view text, const Font& font) const;

 private:
  mutable std::mutex mutex_;
  std::vector<StatusBarItemModel> items_;
  std::function<double(std::string_view, const Font&)> width_;
};

// The status area of an application on this backend.
StatusArea& status_area(const ShellHandle& app);

}  // namespace shell::headless
