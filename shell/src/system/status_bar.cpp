// The status-area item over whichever backend the program links.
#include "shell/status_bar.hpp"

#include <mutex>
#include <utility>

#include "core/backend.hpp"
#include "core/status_backend.hpp"
#include "shell/app.hpp"

namespace shell {

// Shared between the item and the backend callbacks. The callbacks hold it weakly, so once every
// StatusBarItem copy is gone, a late menu event finds nothing and does nothing. The mutex guards
// only the two handlers, which the setters may replace while a callback reads them.
struct StatusBarItem::Impl {
  std::shared_ptr<detail::StatusBarItemImpl> backend;
  std::mutex mutex;
  std::function<void(const StatusMenuChoice&)> handler;
  std::function<void()> will_open;
};

// Counts UTF-16 code units from UTF-8 bytes: continuation bytes are skipped, and each lead byte
// adds one unit, or two from 0xF0 up. "é" (two bytes) gives 1, a four-byte emoji gives 2, and "aé"
// gives 2.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: counted with its lead
    units += byte >= 0xF0 ? 2 : 1;        // four-byte sequences lie outside the basic plane: two units
  }
  return units;
}

Result<void> StatusBarItem::set_visible(bool visible) const { return impl_->backend->set_visible(visible); }
Result<void> StatusBarItem::set_title(const AttributedText& title) const { return impl_->backend->set_title(title); }
Result<void> StatusBarItem::set_font(const Font& font) const { return impl_->backend->set_font(font); }
Result<void> StatusBarItem::set_accessibility_label(const std::string& label) const {
  return impl_->backend->set_accessibility_label(label);
}
Result<void> StatusBarItem::set_menu(const std::vector<StatusMenuItem>& items) const {
  return impl_->backend->set_menu(items);
}
Result<void> StatusBarItem::set_item_checked(const std::string& id, bool checked) const {
  return impl_->backend->set_item_checked(id, checked);
}
void StatusBarItem::set_menu_handler(std::function<void(const StatusMenuChoice&)> handler) const {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}
void StatusBarItem::set_menu_will_open_handler(std::function<void()> handler) const {
  std::lock_guard lock(impl_->mutex);
  impl_->will_open = std::move(handler);
}

Result<StatusBarItem> create_status_bar_item(const ShellHandle& app, StatusBarItemOptions options) {
  if (!in_main_thread(app)) return fail("a status bar item can only be created on the main thread");
  auto impl = std::make_shared<StatusBarItem::Impl>();
  std::weak_ptr<StatusBarItem::Impl> weak = impl;
  detail::StatusBarCallbacks callbacks;
  // Application-targeted items are handled without the item, so they still work after it is gone;
  // any such item other than terminate: is ignored here.
  callbacks.chosen = [weak, app](const StatusMenuItem& item) {
    if (item.target == StatusTarget::Application) {
      // Quitting ends the application as the menu's Quit does: an exit request may be refused by the application.
      if (item.action == "terminate:") detail::quit_application(app);
      return;
    }
    auto self = weak.lock();
    if (!self || item.target != StatusTarget::Handler) return;
    std::function<void(const StatusMenuChoice&)> handler;
    {
      std::lock_guard lock(self->mutex);
      // The handler is copied under the lock and called after the lock is released, so a handler
      // that replaces itself or blocks neither deadlocks nor stalls the setters.
      handler = self->handler;
    }
    if (handler) handler(StatusMenuChoice{item.action, item.represented_object});
  };
  callbacks.will_open = [weak] {
    auto self = weak.lock();
    if (!self) return;
    std::function<void()> will_open;
    {
      std::lock_guard lock(self->mutex);
      will_open = self->will_open;
    }
    if (will_open) will_open();
  };
  // The callbacks use only the handlers and never impl->backend, so the backend can be stored
  // after they are handed over.
  auto backend = detail::status_area_backend(app).create_item(options, std::move(callbacks));
  if (!backend) return std::unexpected(backend.error());
  impl->backend = std::move(*backend);
  return StatusBarItem(std::move(impl));
}

std::optional<StatusImage> status_image(const ShellHandle& app, std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                                        double size, bool is_template) {
  // An image is refused when it is missing, empty, over MAX_STATUS_IMAGE_BYTES or not decodable by
  // the backend; the byte buffer is shared into the result through its pointer.
  if (!bytes || bytes->empty() || bytes->size() > MAX_STATUS_IMAGE_BYTES) return std::nullopt;
  if (!detail::status_area_backend(app).image_decodes(*bytes)) return std::nullopt;
  return StatusImage{std::move(bytes), size, is_template};
}

double measure_text_width(const ShellHandle& app, std::string_view text, const Font& font) {
  return detail::status_area_backend(app).measure_text_width(text, font);
}

}  // namespace shell
