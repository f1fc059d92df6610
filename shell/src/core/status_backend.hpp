#pragma once
// The seam between the core and a backend's status area, beside backend.hpp. Not part of the public API.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/status_bar.hpp"

namespace shell {
class ShellHandle;
}

namespace shell::detail {

// What a status-area item reports, on the main thread: an item of its menu was chosen, its menu is about to open.
struct StatusBarCallbacks {
  std::function<void(const StatusMenuItem& item)> chosen;
  std::function<void()> will_open;
};

// One item in the status area; main thread.
class StatusBarItemImpl {
 public:
  virtual ~StatusBarItemImpl() = default;
  virtual Result<void> set_visible(bool visible) = 0;
  virtual Result<void> set_title(const AttributedText& title) = 0;
  virtual Result<void> set_font(const Font& font) = 0;
  virtual Result<void> set_accessibility_label(const std::string& label) = 0;
  virtual Result<void> set_menu(const std::vector<StatusMenuItem>& items) = 0;
  // Without running the item's action.
  virtual Result<void> set_item_checked(const std::string& id, bool checked) = 0;
};

class StatusAreaBackend {
 public:
  virtual ~StatusAreaBackend() = default;
  // Main thread.
  virtual Result<std::shared_ptr<StatusBarItemImpl>> create_item(const StatusBarItemOptions& options,
                                                                 StatusBarCallbacks callbacks) = 0;
  // Whether the bytes decode as an image, within the limits of shell/status_bar.hpp.
  virtual bool image_decodes(std::span<const std::uint8_t> bytes) = 0;
  // Points; main thread.
  virtual double measure_text_width(std::string_view text, const Font& font) = 0;
};

// The status area of the application's backend; defined by the backend library, beside make_backend().
StatusAreaBackend& status_area_backend(const ShellHandle& app);

}  // namespace shell::detail
