// The status area: items as the application set them, and a user who chooses and opens.
#include "shell_headless/status_area.hpp"

#include <utility>

#include "core/status_backend.hpp"
#include "shell/app.hpp"
#include "shell/image.hpp"

namespace shell::headless {

// Shared by the adapter the core drives and every StatusBarItemModel copy a test reads, so each
// setting made through the adapter is visible to the test; each field is read and written under
// mutex, and fills counts set_menu calls.
struct StatusBarItemModel::Shared {
  mutable std::mutex mutex;
  StatusBarItemOptions options;
  bool visible = true;
  AttributedText title;
  std::optional<Font> font;
  std::string accessibility_label;
  std::vector<StatusMenuItem> menu;
  int fills = 0;
  detail::StatusBarCallbacks callbacks;
};

namespace {

// Depth-first search that returns the first item whose checked state is engaged and whose id
// matches, looking through an item's submenu before its later siblings; an item with no checked
// state never matches, even when its id does.
StatusMenuItem* find_check_item(std::vector<StatusMenuItem>& items, const std::string& id) {
  for (auto& item : items) {
    if (item.checked && item.id == id) return &item;
    if (item.submenu)
      if (auto* found = find_check_item(*item.submenu, id)) return found;
  }
  return nullptr;
}

class HeadlessStatusBarItem final : public detail::StatusBarItemImpl {
 public:
  explicit HeadlessStatusBarItem(std::shared_ptr<StatusBarItemModel::Shared> shared) : shared_(std::move(shared)) {}

  Result<void> set_visible(bool visible) override { return set(&StatusBarItemModel::Shared::visible, visible); }
  Result<void> set_title(const AttributedText& title) override {
    return set(&StatusBarItemModel::Shared::title, title);
  }
  Result<void> set_font(const Font& font) override {
    return set(&StatusBarItemModel::Shared::font, std::optional(font));
  }
  Result<void> set_accessibility_label(const std::string& label) override {
    return set(&StatusBarItemModel::Shared::accessibility_label, label);
  }
  // Replaces the whole menu and counts the fill, so a test can tell how often the application
  // rebuilt it.
  Result<void> set_menu(const std::vector<StatusMenuItem>& items) override {
    std::lock_guard lock(shared_->mutex);
    shared_->menu = items;
    ++shared_->fills;
    return {};
  }
  // Fails when the id names no check item anywhere in the menu tree; only the first match is
  // changed.
  Result<void> set_item_checked(const std::string& id, bool checked) override {
    std::lock_guard lock(shared_->mutex);
    auto* item = find_check_item(shared_->menu, id);
    if (item == nullptr) return fail("no check item " + id + " in the menu");
    item->checked = checked;
    return {};
  }

 private:
  // One locked assignment through a pointer to member; T is deduced from both arguments, which is
  // why set_font wraps its font in std::optional first.
  template <class T>
  Result<void> set(T StatusBarItemModel::Shared::*field, T value) {
    std::lock_guard lock(shared_->mutex);
    (*shared_).*field = std::move(value);
    return {};
  }

  std::shared_ptr<StatusBarItemModel::Shared> shared_;
};

}  // namespace

StatusBarItemOptions StatusBarItemModel::options() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->options;
}
bool StatusBarItemModel::visible() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->visible;
}
AttributedText StatusBarItemModel::title() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->title;
}
std::optional<Font> StatusBarItemModel::font() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->font;
}
std::string StatusBarItemModel::accessibility_label() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->accessibility_label;
}
std::vector<StatusMenuItem> StatusBarItemModel::menu() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->menu;
}
int StatusBarItemModel::menu_fills() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->fills;
}

// Walks the titles one menu level at a time, matching only entries of Kind::Item; for {"View",
// "Zoom"} it finds "View" in the top menu, then "Zoom" in its submenu. It returns false when a
// title is missing, when titles go past an item without a submenu, when titles is empty, or when
// the last item is disabled or opens a submenu.
bool StatusBarItemModel::choose(const std::vector<std::string>& titles) {
  StatusMenuItem chosen;
  std::function<void(const StatusMenuItem&)> callback;
  {
    std::lock_guard lock(shared_->mutex);
    const std::vector<StatusMenuItem>* level = &shared_->menu;
    StatusMenuItem* found = nullptr;
    for (const auto& title : titles) {
      // The previous title named an item without a submenu, but more titles remain.
      if (level == nullptr) return false;
      found = nullptr;
      for (const auto& item : *level)
        if (item.kind == StatusMenuItem::Kind::Item && item.title == title) {
          // level points to const, but into shared_->menu, which this method may change, so the
          // cast lets the toggle below write through it.
          found = const_cast<StatusMenuItem*>(&item);
          break;
        }
      if (found == nullptr) return false;
      level = found->submenu ? &*found->submenu : nullptr;
    }
    if (found == nullptr || !found->enabled || found->submenu) return false;
    // A check item flips before it is copied, so the callback sees the new state.
    if (found->checked) found->checked = !*found->checked;
    chosen = *found;
    callback = shared_->callbacks.chosen;
  }
  // Runs after the lock is released, so the callback can call back into the item without blocking
  // on its mutex.
  if (callback) callback(chosen);
  return true;
}

void StatusBarItemModel::open_menu() {
  std::function<void()> callback;
  {
    std::lock_guard lock(shared_->mutex);
    callback = shared_->callbacks.will_open;
  }
  // Like choose, the callback runs outside the lock.
  if (callback) callback();
}

std::vector<StatusBarItemModel> StatusArea::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

void StatusArea::set_text_width(std::function<double(std::string_view, const Font&)> width) {
  std::lock_guard lock(mutex_);
  width_ = std::move(width);
}

// The model appended to items_ and the returned adapter share one Shared; visibility starts from
// options.visible.
std::shared_ptr<detail::StatusBarItemImpl> StatusArea::create_item(const StatusBarItemOptions& options,
                                                                   detail::StatusBarCallbacks callbacks) {
  auto shared = std::make_shared<StatusBarItemModel::Shared>();
  shared->options = options;
  shared->visible = options.visible;
  shared->callbacks = std::move(callbacks);
  std::lock_guard lock(mutex_);
  items_.emplace_back(shared);
  return std::make_shared<HeadlessStatusBarItem>(std::move(shared));
}

// Uses the test's width function when one is set, otherwise 7 per UTF-16 code unit, so "Hi"
// measures 14. The function is copied under the lock and called outside it.
double StatusArea::measure_text_width(std::string_view text, const Font& font) const {
  std::function<double(std::string_view, const Font&)> width;
  {
    std::lock_guard lock(mutex_);
    width = width_;
  }
  if (width) return width(text, font);
  return 7.0 * static_cast<double>(utf16_length(text));
}

bool StatusArea::image_decodes(std::span<const std::uint8_t> bytes) const {
  // The header names the size before anything is decoded: width and height at bytes 16 to 23.
  if (bytes.size() < 24 || bytes.size() > MAX_STATUS_IMAGE_BYTES) return false;
  const auto be32 = [&](std::size_t at) {
    return (std::uint64_t{bytes[at]} << 24) | (std::uint64_t{bytes[at + 1]} << 16) |
           (std::uint64_t{bytes[at + 2]} << 8) | std::uint64_t{bytes[at + 3]};
  };
  // Each factor is below 2^32, so the product fits in 64 bits and cannot wrap.
  if (be32(16) * be32(20) > MAX_STATUS_IMAGE_PIXELS) return false;
  return decode_image(bytes).has_value();
}

namespace {

// The application's status area, as the core reaches it.
struct StatusAreaSeam final : detail::StatusAreaBackend {
  StatusArea area;
  Result<std::shared_ptr<detail::StatusBarItemImpl>> create_item(const StatusBarItemOptions& options,
                                                                 detail::StatusBarCallbacks callbacks) override {
    return area.create_item(options, std::move(callbacks));
  }
  bool image_decodes(std::span<const std::uint8_t> bytes) override { return area.image_decodes(bytes); }
  double measure_text_width(std::string_view text, const Font& font) override {
    return area.measure_text_width(text, font);
  }
};

// Returns the app's StatusAreaSeam through managed_state_or_register; status_area and
// status_area_seam both go through here, so items the core creates are the ones the test's
// StatusArea lists.
StatusAreaSeam& seam(const ShellHandle& app) {
  return *managed_state_or_register<StatusAreaSeam>(app);
}

}  // namespace

StatusArea& status_area(const ShellHandle& app) { return seam(app).area; }

detail::StatusAreaBackend& status_area_seam(const ShellHandle& app) { return seam(app); }

}  // namespace shell::headless
