/*
 * Builds GTK 3 menu widgets from the shell's menu model. build_menu_bar and build_menu both hand
 * their items to fill, which drops roles this desktop lacks, collapses separators and asks
 * make_item for each widget. make_item recurses into build_menu for submenus. For a leaf item it
 * binds the accelerator and connects activate to on_activate, passing a heap Chosen that copies
 * the item and shares the actions. on_activate then sends each choice to the actions' predefined
 * or item callback, so the shared actions live as long as any leaf item's handler does.
 */
#include "gtk/menu_bar.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "gtk/desktop_services.hpp"
#include "shell/format.hpp"
#include "shell/hotkey.hpp"
#include "shell/log.hpp"

namespace shell::gtk {
namespace {

constexpr std::string_view LOG_TARGET = "shell::gtk::menu";

// What one leaf item's activate handler needs; it holds its own copy of the item, so later changes
// to the model do not reach an already built widget.
struct Chosen {
  std::shared_ptr<const MenuBarActions> actions;
  MenuItem item;
};

// Maps a parsed key name to a GDK keyval. Named keys go through the table, a single character
// becomes its lowercase Unicode keyval ("N" gives the keyval of "n"), and anything else, such as
// "F5", is looked up by its GDK name; unknown names yield 0 or GDK_KEY_VoidSymbol.
guint keyval_of(const std::string& key) {
  static const std::vector<std::pair<std::string_view, const char*>> NAMED{
      {"Enter", "Return"}, {"Space", "space"},   {"Backspace", "BackSpace"}, {"PageUp", "Page_Up"},
      {"PageDown", "Page_Down"}, {"Plus", "plus"}, {"Minus", "minus"}, {"Comma", "comma"},
      {"Period", "period"}, {"Slash", "slash"}};
  for (const auto& [name, gdk_name] : NAMED)
    if (key == name) return gdk_keyval_from_name(gdk_name);
  if (key.size() == 1) return gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(key[0])));
  return gdk_keyval_from_name(key.c_str());
}

void add_accelerator(GtkWidget* widget, GtkAccelGroup* accelerators, const std::string& text) {
  auto parsed = parse_accelerator(text);
  // A text that does not parse is logged as a warning and the item is left without an accelerator;
  // the menu is still built.
  if (!parsed) {
    log_message(LogLevel::Warn, LOG_TARGET, parsed.error());
    return;
  }
  guint mods = 0;
  if (parsed->modifiers & modifiers::CONTROL) mods |= GDK_CONTROL_MASK;
  // Alt maps to the MOD1 mask, the modifier GTK 3 uses for Alt.
  if (parsed->modifiers & modifiers::ALT) mods |= GDK_MOD1_MASK;
  if (parsed->modifiers & modifiers::SHIFT) mods |= GDK_SHIFT_MASK;
  if (parsed->modifiers & modifiers::SUPER) mods |= GDK_SUPER_MASK;
  guint key = keyval_of(parsed->key);
  // An unknown key leaves the item without an accelerator instead of binding a keyval that never
  // arrives.
  if (key == 0 || key == GDK_KEY_VoidSymbol) return;
  gtk_widget_add_accelerator(widget, "activate", accelerators, key, static_cast<GdkModifierType>(mods),
                             GTK_ACCEL_VISIBLE);
}

// Runs after the widget's own activate handler, because it is connected with G_CONNECT_AFTER, so a
// check item's mark has already flipped when it is read here. Role items go to the predefined
// callback without a mark; other items report their id and, for check items, the new mark. A
// missing callback makes the choice do nothing.
void on_activate(GtkMenuItem* widget, gpointer data) {
  const auto* chosen = static_cast<const Chosen*>(data);
  const auto& item = chosen->item;
  if (item.role) {
    if (chosen->actions->predefined) chosen->actions->predefined(*item.role, item);
    return;
  }
  std::optional<bool> checked;
  if (item.checked) checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget)) != FALSE;
  if (chosen->actions->item) chosen->actions->item(item.id, checked);
}

// The icon at the size of the menu's text, its proportions kept.
GObjectPtr<GdkPixbuf> menu_icon(const Image& image) {
  auto pixbuf = pixbuf_of(image);
  if (!pixbuf) return nullptr;
  // 16 stays as the size if the theme lookup fails.
  int size = 16;
  gtk_icon_size_lookup(GTK_ICON_SIZE_MENU, &size, nullptr);
  // Taking the smaller ratio keeps the proportions: a 64x32 image in a 16-pixel menu gets scale
  // min(0.25, 0.5) = 0.25 and is drawn at 16x8.
  const double scale = std::min(1.0 * size / image.width, 1.0 * size / image.height);
  // Images that already fit are never enlarged.
  if (scale >= 1) return pixbuf;
  // max(1, …) keeps a very thin image at least one pixel wide and one pixel high.
  return GObjectPtr<GdkPixbuf>(gdk_pixbuf_scale_simple(pixbuf.get(), std::max(1, static_cast<int>(image.width * scale)),
                                                       std::max(1, static_cast<int>(image.height * scale)),
                                                       GDK_INTERP_BILINEAR));
}

bool drawn(const MenuItem& item) {
  // Items without a role are always drawn; among the roles, only Services, HideOthers and ShowAll
  // are left out.
  if (!item.role) return true;
  switch (*item.role) {
    case PredefinedRole::Services:
    case PredefinedRole::HideOthers:
    case PredefinedRole::ShowAll: return false;
    default: return true;
  }
}

void fill(GtkMenuShell* shell, const std::vector<MenuItem>& items, GtkAccelGroup* accelerators,
          std::string_view app_name, const std::shared_ptr<const MenuBarActions>& actions);

GtkWidget* make_item(const MenuItem& item, GtkAccelGroup* accelerators, std::string_view app_name,
                     const std::shared_ptr<const MenuBarActions>& actions) {
  if (item.role == PredefinedRole::Separator) return gtk_separator_menu_item_new();
  const std::string label = mnemonic_label(item.role ? predefined_title(*item.role, app_name) : item.text);
  GtkWidget* widget = nullptr;
  // Only items without a role become check items, and a check item shows no icon even when one is
  // given.
  if (item.checked && !item.role) {
    widget = gtk_check_menu_item_new_with_mnemonic(label.c_str());
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), *item.checked);
  } else if (auto icon = item.icon ? menu_icon(*item.icon) : nullptr) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    // The one menu item of GTK 3 that draws an image beside its text, mnemonic and accelerator.
    widget = gtk_image_menu_item_new_with_mnemonic(label.c_str());
    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(widget), gtk_image_new_from_pixbuf(icon.get()));
    gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(widget), TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  } else {
    widget = gtk_menu_item_new_with_mnemonic(label.c_str());
  }
  gtk_widget_set_sensitive(widget, item.enabled);
  // An item with a submenu returns before any accelerator or activate handler is bound, so
  // choosing it only opens the submenu.
  if (item.submenu) {
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(*item.submenu, accelerators, app_name, actions));
    return widget;
  }
  // A role's own accelerator replaces any accelerator the item carries.
  auto accelerator = item.role ? predefined_accelerator(*item.role) : item.accelerator;
  if (accelerator && accelerators != nullptr) add_accelerator(widget, accelerators, *accelerator);
  // The destroy notify frees this Chosen when the signal's closure goes away with the widget.
  auto* chosen = new Chosen{actions, item};
  g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), chosen,
                        [](gpointer data, GClosure*) { delete static_cast<Chosen*>(data); }, G_CONNECT_AFTER);
  return widget;
}

void fill(GtkMenuShell* shell, const std::vector<MenuItem>& items, GtkAccelGroup* accelerators,
          std::string_view app_name, const std::shared_ptr<const MenuBarActions>& actions) {
  bool any_drawn = false;
  bool separator_wanted = false;  // drawn only between two drawn items
  for (const auto& item : items) {
    if (!drawn(item)) continue;
    if (item.role == PredefinedRole::Separator) {
      // A separator is only requested once something has been drawn, and it is placed only when
      // another drawn item follows, so leading, trailing and repeated separators disappear.
      // Because undrawn roles are skipped first, "Sep, Services, Sep, Hide" yields a single
      // separator before Hide.
      separator_wanted = any_drawn;
      continue;
    }
    if (separator_wanted) gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
    gtk_menu_shell_append(shell, make_item(item, accelerators, app_name, actions));
    any_drawn = true;
    separator_wanted = false;
  }
}

}  // namespace

std::string mnemonic_label(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "_" is the toolkit's mnemonic marker, so a literal underscore is doubled; a lone "&", even
    // at the end of the text, becomes the marker.
    if (text[i] == '_') {
      out += "__";
    } else if (text[i] == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out += '&';
        ++i;
      } else {
        out += '_';
      }
    } else {
      out += text[i];
    }
  }
  return out;
}

GtkWidget* build_menu(const std::vector<MenuItem>& items, GtkAccelGroup* accelerators, std::string_view app_name,
                      const std::shared_ptr<const MenuBarActions>& actions) {
  GtkWidget* menu = gtk_menu_new();
  // Attaching the group lets the menu show its items' accelerators; without a group, make_item
  // binds none.
  if (accelerators != nullptr) gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
  fill(GTK_MENU_SHELL(menu), items, accelerators, app_name, actions);
  // Shows every child now, so the menu and its submenus appear complete when popped up or
  // attached.
  gtk_widget_show_all(menu);
  return menu;
}

GtkWidget* build_menu_bar(const Menu& menu, GtkAccelGroup* accelerators, std::string_view app_name,
                          std::shared_ptr<const MenuBarActions> actions) {
  GtkWidget* bar = gtk_menu_bar_new();
  fill(GTK_MENU_SHELL(bar), menu.items, accelerators, app_name, actions);
  gtk_widget_show_all(bar);
  return bar;
}

void show_about_dialog(GtkWindow* parent, const AboutMetadata& about) {
  auto* dialog = GTK_ABOUT_DIALOG(gtk_about_dialog_new());
  if (about.name) gtk_about_dialog_set_program_name(dialog, about.name->c_str());
  if (about.version) gtk_about_dialog_set_version(dialog, about.version->c_str());
  if (about.copyright) gtk_about_dialog_set_copyright(dialog, about.copyright->c_str());
  // The logo is set only when the icon converts to a pixbuf.
  if (auto logo = about.icon ? pixbuf_of(*about.icon) : nullptr) gtk_about_dialog_set_logo(dialog, logo.get());
  if (parent != nullptr) gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
  // The dialog does not block; any response, closing included, destroys it.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(GTK_WIDGET(dialog));
}

}  // namespace shell::gtk
