#pragma once
// The status-area item on Linux: an Ayatana application indicator whose menu the library exports over D-Bus.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/status_backend.hpp"
#include "gtk/glib_ptr.hpp"

namespace shell::gtk {

// Encoded image bytes as the desktop decodes them, scaled to fit `size` pixels square (0: as they are). None when
// they do not decode, or their size is beyond the limits, which the header tells before pixels are allocated.
GObjectPtr<GdkPixbuf> decode_status_image(std::span<const std::uint8_t> bytes, int size);

// The width in pixels of a line of text in the desktop's font (its size changed when the font names one).
double measure_text(std::string_view text, const Font& font);

// The status area of one application: its items are indicators named after the application's identifier.
class GtkStatusArea final : public detail::StatusAreaBackend {
 public:
  explicit GtkStatusArea(std::string identifier) : identifier_(std::move(identifier)) {}
  Result<std::shared_ptr<detail::StatusBarItemImpl>> create_item(const StatusBarItemOptions& options,
                                                                 detail::StatusBarCallbacks callbacks) override;
  bool image_decodes(std::span<const std::uint8_t> bytes) override { return decode_status_image(bytes, 0) != nullptr; }
  double measure_text_width(std::string_view text, const Font& font) override { return measure_text(text, font); }

 private:
  std::string identifier_;
};

GtkStatusArea& status_area(const ShellHandle& app);

}  // namespace shell::gtk
