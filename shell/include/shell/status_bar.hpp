#pragma once
// An item in the system's status area (on Linux the panel's indicator area): an image, a title beside it and a
// drop-down menu whose items call back into the application. Every operation runs on the main thread.
//
// What a desktop cannot draw (fonts, colours, tab stops of a title) is kept by the item all the same, so the
// application states what it means once and each backend draws what it can.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/error.hpp"

namespace shell {

class ShellHandle;

enum class FontKind {
  System,                 // the system font
  MonospacedDigitSystem,  // the system font with digits of one width, for titles that count
  Menu,                   // the font of menu items
};

struct Font {
  FontKind kind = FontKind::System;
  double size = 0;  // points; 0: the standard size of the kind
  friend bool operator==(const Font&, const Font&) = default;
};

enum class TextColour { Label, SecondaryLabel };

// Attributes over a range of a text, counted in UTF-16 code units from its start.
struct TextRun {
  std::size_t start = 0;
  std::size_t length = 0;
  std::optional<Font> font{};
  std::optional<TextColour> colour{};
  std::optional<double> tab_stop{};  // one left-aligned tab stop, in points from the start of the line
  friend bool operator==(const TextRun&, const TextRun&) = default;
};

struct AttributedText {
  std::string text{};
  std::vector<TextRun> runs{};  // applied in order; a later run wins where two overlap
  friend bool operator==(const AttributedText&, const AttributedText&) = default;
};

// The number of UTF-16 code units of a UTF-8 text: the unit of TextRun.
std::size_t utf16_length(std::string_view text);

// Images from outside are refused beyond these before anything is decoded.
inline constexpr std::size_t MAX_STATUS_IMAGE_BYTES = 1024 * 1024;
inline constexpr std::uint64_t MAX_STATUS_IMAGE_PIXELS = 1024 * 1024;

// An encoded image (PNG, JPEG, GIF, ICO, SVG...) and the square size, in points, it is shown at. A template image
// is a monochrome mask that the desktop tints for its panel.
struct StatusImage {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  double size = 16;
  bool is_template = true;
  friend bool operator==(const StatusImage&, const StatusImage&) = default;
};

// The image when the bytes decode as the desktop decodes images (within the limits above); otherwise none.
std::optional<StatusImage> status_image(const ShellHandle& app, std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                                        double size, bool is_template);

// The width, in points, of a line of text in a font.
double measure_text_width(const ShellHandle& app, std::string_view text, const Font& font);

// Who receives an item's action.
enum class StatusTarget {
  None,         // the item has no action
  Handler,      // the item's menu handler (StatusBarItem::set_menu_handler)
  Application,  // the application itself; the one action it knows is "terminate:", a request to quit
};

struct StatusMenuItem {
  enum class Kind { Item, SectionHeader, Separator };
  Kind kind = Kind::Item;
  std::string id{};  // names a check item for StatusBarItem::set_item_checked; may be empty
  std::string title{};
  std::optional<AttributedText> attributed_title{};
  std::string action{};  // the action's name, handed to the target; empty: none
  StatusTarget target = StatusTarget::None;
  std::optional<std::string> represented_object{};  // handed to the target with the action
  bool enabled = true;
  std::optional<bool> checked{};  // set for check items
  std::optional<StatusImage> image{};
  std::optional<std::vector<StatusMenuItem>> submenu{};
  friend bool operator==(const StatusMenuItem&, const StatusMenuItem&) = default;
};

// An item of the menu was chosen: its action and represented object, as the item carries them.
struct StatusMenuChoice {
  std::string action;
  std::optional<std::string> represented_object;
};

struct StatusBarItemOptions {
  std::string autosave_name{};  // where the desktop remembers the item's place
  std::optional<StatusImage> image{};
  // The same image as a symbolic icon (SVG) under this name, for desktops that draw status icons from the icon
  // theme and recolour symbolic ones for light and dark panels.
  std::string icon_name{};
  std::optional<std::string> symbolic_svg{};
  bool visible = true;
};

// A created item. Copies share it; it stays in the status area for as long as the application runs.
class StatusBarItem {
 public:
  struct Impl;
  explicit StatusBarItem(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  Result<void> set_visible(bool visible) const;
  // The title beside the image (an empty text shows the image alone).
  Result<void> set_title(const AttributedText& title) const;
  Result<void> set_font(const Font& font) const;
  Result<void> set_accessibility_label(const std::string& label) const;
  // Replaces the whole menu.
  Result<void> set_menu(const std::vector<StatusMenuItem>& items) const;
  // Sets the check mark of the item named `id` (in any submenu) without running its action.
  Result<void> set_item_checked(const std::string& id, bool checked) const;
  // Called on the main thread for each chosen item whose target is Handler.
  void set_menu_handler(std::function<void(const StatusMenuChoice&)> handler) const;
  // Called on the main thread just before the menu opens, where the desktop says so.
  void set_menu_will_open_handler(std::function<void()> handler) const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Creates an item in the status area. Main thread only.
Result<StatusBarItem> create_status_bar_item(const ShellHandle& app, StatusBarItemOptions options);

}  // namespace shell
