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

namespace shell::gtk {
namespace {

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

class Indicator final : public detail::StatusBarItemImpl {
 public:
  Indicator(AppIndicator* indicator, GtkWidget* menu, detail::StatusBarCallbacks callbacks, std::string icon_name)
      : indicator_(indicator), menu_(menu), callbacks_(std::move(callbacks)), icon_name_(std::move(icon_name)) {}
  ~Indicator() override {
    if (root_) g_signal_handlers_disconnect_by_data(root_.get(), this);
    clear_menu();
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

  Result<void> set_visible(bool visible) override {
    app_indicator_set_status(indicator_.get(), visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return {};
  }

  Result<void> set_title(const AttributedText& title) override {
    app_indicator_set_label(indicator_.get(), title.text.c_str(), nullptr);
    // Panels that show no label show the title as the item's name or tooltip instead.
    title_ = title.text;
    app_indicator_set_title(indicator_.get(), title_.empty() ? label_.c_str() : title_.c_str());
    return {};
  }

  Result<void> set_font(const Font&) override { return {}; }  // the panel chooses its font

  Result<void> set_accessibility_label(const std::string& label) override {
    app_indicator_set_icon_full(indicator_.get(), icon_name_.c_str(), label.c_str());
    label_ = label;
    if (title_.empty()) app_indicator_set_title(indicator_.get(), label_.c_str());
    return {};
  }

  Result<void> set_menu(const std::vector<StatusMenuItem>& items) override {
    clear_menu();
    items_ = items;
    append(GTK_MENU_SHELL(menu_.get()), items_);
    gtk_widget_show_all(menu_.get());
    return {};
  }

  Result<void> set_item_checked(const std::string& id, bool checked) override {
    auto found = check_items_.find(id);
    if (found == check_items_.end()) return fail(shell::format("no check item {} in the menu", id));
    auto [item, handler] = found->second;
    // Setting the state activates the item, and its action belongs to the user's choice only.
    g_signal_handler_block(item, handler);
    gtk_check_menu_item_set_active(item, checked);
    g_signal_handler_unblock(item, handler);
    return {};
  }

 private:
  struct Chosen {
    Indicator* self;
    const StatusMenuItem* item;
  };

  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* chosen = static_cast<Chosen*>(data);
    const StatusMenuItem item = *chosen->item;  // the action may replace the menu
    if (chosen->self->callbacks_.chosen) chosen->self->callbacks_.chosen(item);
  }

  static gboolean on_about_to_show(DbusmenuMenuitem*, gpointer data) {
    auto* self = static_cast<Indicator*>(data);
    if (self->callbacks_.will_open) self->callbacks_.will_open();
    return FALSE;
  }

  void clear_menu() {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_.get()));
    for (GList* child = children; child != nullptr; child = child->next)
      gtk_container_remove(GTK_CONTAINER(menu_.get()), GTK_WIDGET(child->data));
    g_list_free(children);
    check_items_.clear();
    chosen_.clear();
  }

  GtkWidget* make_item(const StatusMenuItem& item) {
    if (item.kind == StatusMenuItem::Kind::Separator) return gtk_separator_menu_item_new();
    const std::string label = escape_mnemonics(drawn_text(item));
    GtkWidget* widget = nullptr;
    if (item.checked) {
      widget = gtk_check_menu_item_new_with_mnemonic(label.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), *item.checked);
    } else if (auto pixbuf = item.image && item.image->bytes
                                 ? decode_status_image(*item.image->bytes, static_cast<int>(item.image->size))
                                 : nullptr) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      // The exported menu carries a row's icon only from an image menu item.
      widget = gtk_image_menu_item_new_with_mnemonic(label.c_str());
      gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(widget), gtk_image_new_from_pixbuf(pixbuf.get()));
      gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(widget), TRUE);
      G_GNUC_END_IGNORE_DEPRECATIONS
    } else {
      widget = gtk_menu_item_new_with_mnemonic(label.c_str());
    }
    gtk_widget_set_sensitive(widget, item.kind == StatusMenuItem::Kind::Item && item.enabled);
    if (item.kind == StatusMenuItem::Kind::Item && item.target != StatusTarget::None && !item.action.empty()) {
      chosen_.push_back(std::make_unique<Chosen>(Chosen{this, &item}));
      const gulong handler =
          g_signal_connect(widget, "activate", G_CALLBACK(&Indicator::on_activate), chosen_.back().get());
      if (item.checked && !item.id.empty()) check_items_[item.id] = {GTK_CHECK_MENU_ITEM(widget), handler};
    }
    if (item.submenu) {
      GtkWidget* submenu = gtk_menu_new();
      append(GTK_MENU_SHELL(submenu), *item.submenu);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
    }
    return widget;
  }

  void append(GtkMenuShell* shell, const std::vector<StatusMenuItem>& items) {
    for (const auto& item : items) gtk_menu_shell_append(shell, make_item(item));
  }

  GObjectPtr<AppIndicator> indicator_;
  GObjectPtr<GtkWidget> menu_;
  GObjectPtr<DbusmenuMenuitem> root_;
  detail::StatusBarCallbacks callbacks_;
  std::string icon_name_;
  std::string title_;
  std::string label_;
  // The items the widgets were made from: the activation data points into them.
  std::vector<StatusMenuItem> items_;
  std::vector<std::unique_ptr<Chosen>> chosen_;
  std::map<std::string, std::pair<GtkCheckMenuItem*, gulong>> check_items_;
};

bool status_notifier_host() {
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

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
  // Without a host the library falls back to an old-style tray icon, which panels no longer show and which has
  // crashed the library's own callbacks: the item is made only where a StatusNotifier host listens.
  if (!status_notifier_host()) return fail("the desktop has no status notifier host");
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
  const std::string id = identifier + "-" + options.autosave_name;
  AppIndicator* indicator = app_indicator_new_with_path(id.c_str(), icon_name.c_str(),
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_title(indicator, identifier.c_str());
  app_indicator_set_status(indicator, options.visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  auto item = std::make_shared<Indicator>(indicator, menu, std::move(callbacks), icon_name);
  item->connect_menu_will_open();
  return std::shared_ptr<detail::StatusBarItemImpl>(std::move(item));
}

GtkStatusArea& status_area(const ShellHandle& app) {
  return *managed_state_or_register<GtkStatusArea>(app, detail::bundle_identifier(app));
}

}  // namespace shell::gtk
