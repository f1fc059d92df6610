// The status-area item on Linux: an Ayatana application indicator. The panel shows its icon and label and draws
// its menu from a GtkMenu that the library exports over D-Bus (dbusmenu); what a panel cannot draw (fonts,
// colours, tab stops) is left out of the drawing.
#include "gtk/status_bar.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>
#include <vector>

#include "core/context_access.hpp"
#include "shell/app.hpp"
#include "shell/format.hpp"
#include "shell/log.hpp"
#include "system/loaded_library.hpp"

namespace shell::gtk {
namespace {

constexpr std::string_view LOG_TARGET = "shell::gtk::status_bar";

// Feeding stops as soon as the loader has read a size beyond the limits from the header.
struct Decoding {
  bool too_large = false;
  int size = 0;
};

void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* decoding = static_cast<Decoding*>(data);
  if (width <= 0 || height <= 0 ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > MAX_STATUS_IMAGE_PIXELS) {
    decoding->too_large = true;
    gdk_pixbuf_loader_set_size(loader, 1, 1);  // loaders that read everything first then draw nothing large
    return;
  }
  if (decoding->size > 0) {
    const double scale = std::min(1.0 * decoding->size / width, 1.0 * decoding->size / height);
    gdk_pixbuf_loader_set_size(loader, std::max(1, static_cast<int>(width * scale)),
                               std::max(1, static_cast<int>(height * scale)));
  }
}

// dbusmenu reads "_" as the mark of a mnemonic; "__" stands for one underscore.
std::string escape_mnemonics(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '_') out.push_back('_');
    out.push_back(c);
  }
  return out;
}

// A panel menu has no tab stops: the tab between a row's time and its title becomes two spaces.
std::string drawn_text(const StatusMenuItem& item) {
  const std::string& text = item.attributed_title ? item.attributed_title->text : item.title;
  std::string out;
  for (char c : text) {
    if (c == '\t') out.append("  ");
    else out.push_back(c);
  }
  return out;
}

// The indicator library (and the menu libraries it brings along) is loaded by the first item rather than at
// start-up.
struct Indicators {
  decltype(::app_indicator_get_type)* get_type = nullptr;
  decltype(::app_indicator_set_status)* set_status = nullptr;
  decltype(::app_indicator_set_label)* set_label = nullptr;
  decltype(::app_indicator_set_title)* set_title = nullptr;
  decltype(::app_indicator_set_icon_full)* set_icon_full = nullptr;
  decltype(::app_indicator_set_menu)* set_menu = nullptr;
  GType shell_indicator_type = G_TYPE_INVALID;
};

// The indicator class without the library's fallback: where no panel's watcher is on the bus, the library would
// put up an old-style tray icon, which panels no longer show and which has crashed the library's own callbacks.
// Without it the item waits, and registers once a watcher appears, and again when the panel comes back.
void shell_indicator_class_init(gpointer klass, gpointer) {
  static_cast<AppIndicatorClass*>(klass)->fallback = nullptr;
  static_cast<AppIndicatorClass*>(klass)->unfallback = nullptr;
}

std::expected<Indicators, std::string> load_indicators() {
  auto library = detail::LoadedLibrary::open(SHELL_APPINDICATOR_LIBRARY);
  if (!library) return std::unexpected(library.error());
  Indicators api;
  library->bind(api.get_type, "app_indicator_get_type");
  library->bind(api.set_status, "app_indicator_set_status");
  library->bind(api.set_label, "app_indicator_set_label");
  library->bind(api.set_title, "app_indicator_set_title");
  library->bind(api.set_icon_full, "app_indicator_set_icon_full");
  library->bind(api.set_menu, "app_indicator_set_menu");
  if (auto bound = library->bound(); !bound) return std::unexpected(bound.error());
  api.shell_indicator_type =
      g_type_register_static_simple(api.get_type(), "ShellIndicator", sizeof(AppIndicatorClass),
                                    &shell_indicator_class_init, sizeof(AppIndicator), nullptr, GTypeFlags{});
  return api;
}

// The same picture: the same bytes, shared or equal, at the same size.
bool same_image(const std::optional<StatusImage>& a, const std::optional<StatusImage>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->size == b->size && (a->bytes == b->bytes || (a->bytes && b->bytes && *a->bytes == *b->bytes));
}

// What a panel draws of an item: a change elsewhere (fonts, colours, tab stops, actions) leaves its widget alone.
bool drawn_alike(const StatusMenuItem& a, const StatusMenuItem& b) {
  const auto& a_text = a.attributed_title ? a.attributed_title->text : a.title;
  const auto& b_text = b.attributed_title ? b.attributed_title->text : b.title;
  return a.kind == b.kind && a_text == b_text && a.enabled == b.enabled && a.checked == b.checked &&
         same_image(a.image, b.image) && a.submenu.has_value() == b.submenu.has_value();
}

// Which widget draws an item; an item changes in place only within its kind of widget.
enum class WidgetKind { Separator, Check, Image, Plain };

WidgetKind widget_kind(const StatusMenuItem& item) {
  if (item.kind == StatusMenuItem::Kind::Separator) return WidgetKind::Separator;
  if (item.checked) return WidgetKind::Check;
  if (item.image && item.image->bytes) return WidgetKind::Image;
  return WidgetKind::Plain;
}

// Decoded row images, shared by the rows of one fill that show the same bytes.
using DecodedImages = std::map<const std::vector<std::uint8_t>*, GObjectPtr<GdkPixbuf>>;

GtkWidget* image_widget(const StatusMenuItem& item, DecodedImages& decoded) {
  if (!item.image || !item.image->bytes) return nullptr;
  auto [found, fresh] = decoded.try_emplace(item.image->bytes.get());
  if (fresh) found->second = decode_status_image(*item.image->bytes, static_cast<int>(item.image->size));
  return found->second ? gtk_image_new_from_pixbuf(found->second.get()) : nullptr;
}

class Indicator final : public detail::StatusBarItemImpl {
 public:
  Indicator(const Indicators& api, AppIndicator* indicator, GtkWidget* menu, detail::StatusBarCallbacks callbacks,
            std::string icon_name)
      : api_(api),
        indicator_(indicator),
        menu_(menu),
        callbacks_(std::move(callbacks)),
        icon_name_(std::move(icon_name)) {}
  ~Indicator() override {
    if (root_) g_signal_handlers_disconnect_by_data(root_.get(), this);
    g_signal_handlers_disconnect_by_data(indicator_.get(), this);
    DecodedImages none;
    sync(GTK_MENU_SHELL(menu_.get()), drawn_, {}, none);
  }

  // Where the host says the menu is about to show (dbusmenu's AboutToShow on the root); best effort.
  void connect_menu_will_open() {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(indicator_.get()), "dbus-menu-server") == nullptr) return;
    DbusmenuServer* server = nullptr;
    g_object_get(indicator_.get(), "dbus-menu-server", &server, nullptr);
    if (server == nullptr) return;
    DbusmenuMenuitem* root = nullptr;
    g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &root, nullptr);
    g_object_unref(server);
    if (root == nullptr) return;
    root_ = GObjectPtr<DbusmenuMenuitem>(root);
    g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, G_CALLBACK(&Indicator::on_about_to_show), this);
  }

  // Says when a panel takes the item, and when the panel goes (and the item waits for it to come back).
  void report_connection() {
    g_signal_connect(indicator_.get(), APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(&Indicator::on_connection_changed), this);
  }

  Result<void> set_visible(bool visible) override {
    api_.set_status(indicator_.get(), visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return {};
  }

  Result<void> set_title(const AttributedText& title) override {
    api_.set_label(indicator_.get(), title.text.c_str(), nullptr);
    // Panels that show no label show the title as the item's name or tooltip instead.
    title_ = title.text;
    api_.set_title(indicator_.get(), title_.empty() ? label_.c_str() : title_.c_str());
    return {};
  }

  Result<void> set_font(const Font&) override { return {}; }  // the panel chooses its font

  Result<void> set_accessibility_label(const std::string& label) override {
    api_.set_icon_full(indicator_.get(), icon_name_.c_str(), label.c_str());
    label_ = label;
    if (title_.empty()) api_.set_title(indicator_.get(), label_.c_str());
    return {};
  }

  // Changes the menu in place: entries that draw the same stay as they are, so the panel (which mirrors every
  // widget over D-Bus) hears only of what changed.
  Result<void> set_menu(const std::vector<StatusMenuItem>& items) override {
    DecodedImages decoded;
    sync(GTK_MENU_SHELL(menu_.get()), drawn_, items, decoded);
    check_items_.clear();
    find_check_items(drawn_);
    return {};
  }

  Result<void> set_item_checked(const std::string& id, bool checked) override {
    auto found = check_items_.find(id);
    if (found == check_items_.end()) return fail(shell::format("no check item {} in the menu", id));
    set_active(*found->second, checked);
    return {};
  }

 private:
  // One entry of a menu as drawn: its widget, and the item it stands for now.
  struct Drawn {
    Indicator* owner;
    StatusMenuItem item;  // its submenu's items are in `children`, so the submenu here is left empty
    GtkWidget* widget = nullptr;  // held by its menu
    gulong activate = 0;
    std::vector<std::unique_ptr<Drawn>> children;
  };
  using DrawnList = std::vector<std::unique_ptr<Drawn>>;

  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* drawn = static_cast<Drawn*>(data);
    const StatusMenuItem item = drawn->item;  // the action may change the menu
    if (item.kind != StatusMenuItem::Kind::Item || item.target == StatusTarget::None || item.action.empty()) return;
    if (drawn->owner->callbacks_.chosen) drawn->owner->callbacks_.chosen(item);
  }

  static gboolean on_about_to_show(DbusmenuMenuitem*, gpointer data) {
    auto* self = static_cast<Indicator*>(data);
    if (self->callbacks_.will_open) self->callbacks_.will_open();
    return FALSE;
  }

  static void on_connection_changed(AppIndicator*, gboolean connected, gpointer) {
    log_message(LogLevel::Info, LOG_TARGET,
                connected ? "the panel shows the status item"
                          : "the panel's status notifier watcher has gone; the item comes back with it");
  }

  // Sets a check mark without running the item's action.
  static void set_active(Drawn& drawn, bool checked) {
    drawn.item.checked = checked;
    auto* check = GTK_CHECK_MENU_ITEM(drawn.widget);
    if (gtk_check_menu_item_get_active(check) == checked) return;
    g_signal_handler_block(drawn.widget, drawn.activate);
    gtk_check_menu_item_set_active(check, checked);
    g_signal_handler_unblock(drawn.widget, drawn.activate);
  }

  void find_check_items(const DrawnList& list) {
    for (const auto& drawn : list) {
      const auto& item = drawn->item;
      if (item.checked && !item.id.empty() && item.target != StatusTarget::None && !item.action.empty())
        check_items_.try_emplace(item.id, drawn.get());
      find_check_items(drawn->children);
    }
  }

  // Makes `drawn`, the entries of `shell`, draw `items`. The entries that both ends share are kept; between them
  // each entry changes in place where it can, and the rest are inserted or removed.
  void sync(GtkMenuShell* shell, DrawnList& drawn, const std::vector<StatusMenuItem>& items, DecodedImages& decoded) {
    const std::size_t common = std::min(drawn.size(), items.size());
    std::size_t head = 0;
    while (head < common && drawn_alike(drawn[head]->item, items[head])) ++head;
    std::size_t tail = 0;
    while (tail < common - head &&
           drawn_alike(drawn[drawn.size() - 1 - tail]->item, items[items.size() - 1 - tail]))
      ++tail;
    const std::size_t old_middle = drawn.size() - head - tail;
    const std::size_t new_middle = items.size() - head - tail;

    for (std::size_t i = 0; i < std::min(old_middle, new_middle); ++i) {
      auto& entry = drawn[head + i];
      const auto& item = items[head + i];
      if (drawn_alike(entry->item, item)) continue;
      if (widget_kind(entry->item) == widget_kind(item) && entry->item.submenu.has_value() == item.submenu.has_value())
        redraw(*entry, item, decoded);
      else
        replace(shell, drawn, head + i, item, decoded);
    }
    if (old_middle > new_middle) {
      const auto first = drawn.begin() + static_cast<std::ptrdiff_t>(head + new_middle);
      const auto last = first + static_cast<std::ptrdiff_t>(old_middle - new_middle);
      for (auto at = first; at != last; ++at) remove(shell, **at);
      drawn.erase(first, last);
    } else {
      for (std::size_t i = old_middle; i < new_middle; ++i) {
        const std::size_t at = head + i;
        drawn.insert(drawn.begin() + static_cast<std::ptrdiff_t>(at), make(items[at], decoded));
        gtk_menu_shell_insert(shell, drawn[at]->widget, static_cast<gint>(at));
      }
    }
    // Every entry now draws its item; it also carries the item's action and represented object from here on.
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto& entry = *drawn[i];
      if (items[i].submenu)
        sync(GTK_MENU_SHELL(gtk_menu_item_get_submenu(GTK_MENU_ITEM(entry.widget))), entry.children, *items[i].submenu,
             decoded);
      adopt(entry, items[i]);
    }
  }

  static void adopt(Drawn& entry, const StatusMenuItem& item) {
    entry.item.id = item.id;
    entry.item.title = item.title;
    entry.item.attributed_title = item.attributed_title;
    entry.item.action = item.action;
    entry.item.target = item.target;
    entry.item.represented_object = item.represented_object;
    entry.item.enabled = item.enabled;
    entry.item.image = item.image;
    entry.item.kind = item.kind;
    // A check mark follows the item, also where the user's click changed the widget since.
    if (item.checked) set_active(entry, *item.checked);
    entry.item.checked = item.checked;
  }

  std::unique_ptr<Drawn> make(const StatusMenuItem& item, DecodedImages& decoded) {
    auto entry = std::make_unique<Drawn>(Drawn{this, item, nullptr, 0, {}});
    if (entry->item.submenu) entry->item.submenu->clear();
    const std::string label = escape_mnemonics(drawn_text(item));
    GtkWidget* widget = nullptr;
    switch (widget_kind(item)) {
      case WidgetKind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case WidgetKind::Check:
        widget = gtk_check_menu_item_new_with_mnemonic(label.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), *item.checked);
        break;
      case WidgetKind::Image:
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        // The exported menu carries a row's icon only from an image menu item.
        widget = gtk_image_menu_item_new_with_mnemonic(label.c_str());
        gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(widget), image_widget(item, decoded));
        gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(widget), TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        break;
      case WidgetKind::Plain:
        widget = gtk_menu_item_new_with_mnemonic(label.c_str());
        break;
    }
    entry->widget = widget;
    gtk_widget_set_sensitive(widget, item.kind == StatusMenuItem::Kind::Item && item.enabled);
    if (item.kind != StatusMenuItem::Kind::Separator)
      entry->activate = g_signal_connect(widget, "activate", G_CALLBACK(&Indicator::on_activate), entry.get());
    if (item.submenu) {
      GtkWidget* submenu = gtk_menu_new();
      gtk_widget_show(submenu);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);  // filled by the caller's sync
    }
    gtk_widget_show(widget);
    return entry;
  }

  // The same kind of widget draws the item's new text, state and image.
  static void redraw(Drawn& entry, const StatusMenuItem& item, DecodedImages& decoded) {
    if (item.kind == StatusMenuItem::Kind::Separator) return;
    const std::string label = escape_mnemonics(drawn_text(item));
    const char* shown = gtk_menu_item_get_label(GTK_MENU_ITEM(entry.widget));
    if (shown == nullptr || label != shown) gtk_menu_item_set_label(GTK_MENU_ITEM(entry.widget), label.c_str());
    const bool sensitive = item.kind == StatusMenuItem::Kind::Item && item.enabled;
    if (sensitive != static_cast<bool>(gtk_widget_get_sensitive(entry.widget)))
      gtk_widget_set_sensitive(entry.widget, sensitive);
    if (widget_kind(item) == WidgetKind::Image && !same_image(entry.item.image, item.image)) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(entry.widget), image_widget(item, decoded));
      G_GNUC_END_IGNORE_DEPRECATIONS
    }
  }

  void replace(GtkMenuShell* shell, DrawnList& drawn, std::size_t at, const StatusMenuItem& item,
               DecodedImages& decoded) {
    remove(shell, *drawn[at]);
    drawn[at] = make(item, decoded);
    gtk_menu_shell_insert(shell, drawn[at]->widget, static_cast<gint>(at));
  }

  // Takes the entry's widget out of its menu; the entry's own submenu goes with it.
  static void remove(GtkMenuShell* shell, Drawn& entry) {
    if (entry.activate != 0) g_signal_handler_disconnect(entry.widget, entry.activate);
    entry.activate = 0;
    if (GtkWidget* submenu = entry.item.submenu ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(entry.widget)) : nullptr) {
      for (auto& child : entry.children) remove(GTK_MENU_SHELL(submenu), *child);
      entry.children.clear();
    }
    gtk_container_remove(GTK_CONTAINER(shell), entry.widget);
  }

  const Indicators& api_;
  GObjectPtr<AppIndicator> indicator_;
  GObjectPtr<GtkWidget> menu_;
  GObjectPtr<DbusmenuMenuitem> root_;
  detail::StatusBarCallbacks callbacks_;
  std::string icon_name_;
  std::string title_;
  std::string label_;
  DrawnList drawn_;  // the entries of `menu_`, in its order
  std::map<std::string, Drawn*, std::less<>> check_items_;
};

}  // namespace

GObjectPtr<GdkPixbuf> decode_status_image(std::span<const std::uint8_t> bytes, int size) {
  if (bytes.empty() || bytes.size() > MAX_STATUS_IMAGE_BYTES) return nullptr;
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  Decoding decoding{.too_large = false, .size = size};
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(&on_size_prepared), &decoding);
  constexpr std::size_t CHUNK = 4096;
  bool written = true;
  for (std::size_t at = 0; at < bytes.size() && written && !decoding.too_large; at += CHUNK)
    written = gdk_pixbuf_loader_write(loader.get(), bytes.data() + at, std::min(CHUNK, bytes.size() - at), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
  if (!written || !closed || decoding.too_large) return nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  return pixbuf != nullptr ? retain(pixbuf) : nullptr;
}

double measure_text(std::string_view text, const Font& font) {
  GObjectPtr<PangoContext> context(pango_font_map_create_context(pango_cairo_font_map_get_default()));
  GObjectPtr<PangoLayout> layout(pango_layout_new(context.get()));
  gchar* name = nullptr;
  if (GtkSettings* settings = gtk_settings_get_default()) g_object_get(settings, "gtk-font-name", &name, nullptr);
  PangoFontDescription* description = pango_font_description_from_string(name != nullptr ? name : "Sans 10");
  g_free(name);
  if (font.size > 0) pango_font_description_set_size(description, static_cast<gint>(font.size * PANGO_SCALE));
  pango_layout_set_font_description(layout.get(), description);
  pango_font_description_free(description);
  pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
  int width = 0;
  int height = 0;
  pango_layout_get_size(layout.get(), &width, &height);
  return static_cast<double>(width) / PANGO_SCALE;
}

Result<std::shared_ptr<detail::StatusBarItemImpl>> GtkStatusArea::create_item(const StatusBarItemOptions& options,
                                                                              detail::StatusBarCallbacks callbacks) {
  namespace fs = std::filesystem;
  const std::string& identifier = identifier_;
  if (identifier.empty() || identifier.find('/') != std::string::npos || identifier == "." || identifier == "..")
    return fail("the application has no bundle identifier to name its status icon by");
  // The icon goes into a folder of our own that the panel adds to its icon search path: as a symbolic icon
  // where there is one, which themes recolour for light and dark panels, else as the image itself.
  const fs::path folder = fs::path(g_get_user_cache_dir()) / identifier / "status-icons";
  const fs::path themed = folder / "hicolor" / "scalable" / "apps";
  std::error_code error;
  fs::create_directories(themed, error);
  if (error) return fail(shell::format("cannot make the status icon folder: {}", error.message()));
  std::string icon_name = options.icon_name.empty() ? options.autosave_name : options.icon_name;
  if (options.symbolic_svg) {
    icon_name += "-symbolic";
    for (const auto& path : {folder / (icon_name + ".svg"), themed / (icon_name + ".svg")}) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << *options.symbolic_svg;
    }
  } else if (options.image && options.image->bytes) {
    std::ofstream out(folder / (icon_name + ".png"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(options.image->bytes->data()),
              static_cast<std::streamsize>(options.image->bytes->size()));
  }
  auto api = detail::load_once<load_indicators>();
  if (!api) return fail(api.error());
  const std::string id = identifier + "-" + options.autosave_name;
  // Made whether or not a panel's watcher is on the bus yet: it registers with the first that appears.
  auto* indicator = static_cast<AppIndicator*>(g_object_new((*api)->shell_indicator_type, "id", id.c_str(), "category",
                                                            "ApplicationStatus", "icon-name", icon_name.c_str(),
                                                            "icon-theme-path", folder.c_str(), nullptr));
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  (*api)->set_menu(indicator, GTK_MENU(menu));
  (*api)->set_title(indicator, identifier.c_str());
  (*api)->set_status(indicator, options.visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  auto item = std::make_shared<Indicator>(**api, indicator, menu, std::move(callbacks), icon_name);
  item->connect_menu_will_open();
  item->report_connection();
  return std::shared_ptr<detail::StatusBarItemImpl>(std::move(item));
}

GtkStatusArea& status_area(const ShellHandle& app) {
  return *managed_state_or_register<GtkStatusArea>(app, detail::bundle_identifier(app));
}

}  // namespace shell::gtk
