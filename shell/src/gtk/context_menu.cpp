#include "gtk/context_menu.hpp"

#include <memory>
#include <string>

namespace shell::gtk {
namespace {

using Chosen = std::function<void(std::string_view)>;

// Where the menu widget is kept on its web view: setting it again destroys the menu before.
constexpr const char* MENU_KEY = "kestrelon-context-menu";

struct ItemAction {
  std::shared_ptr<Chosen> chosen;
  std::string id;
};

GtkWidget* build_menu(const std::vector<MenuItem>& items, const std::shared_ptr<Chosen>& chosen);

GtkWidget* build_item(const MenuItem& item, const std::shared_ptr<Chosen>& chosen) {
  if (item.role == PredefinedRole::Separator) return gtk_separator_menu_item_new();
  GtkWidget* widget = item.checked ? gtk_check_menu_item_new_with_label(item.text.c_str())
                                   : gtk_menu_item_new_with_label(item.text.c_str());
  if (item.checked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), *item.checked ? TRUE : FALSE);
  gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
  if (item.submenu) {
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(*item.submenu, chosen));
    return widget;
  }
  auto* action = new ItemAction{chosen, item.id};  // freed with the signal handler
  g_signal_connect_data(
      widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
        const auto* action = static_cast<ItemAction*>(data);
        if (*action->chosen) (*action->chosen)(action->id);
      }),
      action, [](gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); }, GConnectFlags{});
  return widget;
}

GtkWidget* build_menu(const std::vector<MenuItem>& items, const std::shared_ptr<Chosen>& chosen) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* widget = build_item(item, chosen);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    gtk_widget_show(widget);
  }
  return menu;
}

}  // namespace

Result<void> popup_context_menu(WebWindow& window, const Menu& menu, std::optional<Point> at, Chosen chosen) {
  if (!window.alive()) return fail("the window `" + window.label() + "` no longer exists");
  auto* view = GTK_WIDGET(window.view());
  GdkWindow* surface = gtk_widget_get_window(view);
  if (surface == nullptr || !gtk_widget_get_visible(GTK_WIDGET(window.window())))
    return fail("the window `" + window.label() + "` is not shown");
  GtkWidget* widget = build_menu(menu.items, std::make_shared<Chosen>(std::move(chosen)));
  g_object_ref_sink(widget);
  // Kept on the view until the next menu replaces it or the view goes.
  g_object_set_data_full(G_OBJECT(view), MENU_KEY, widget, [](gpointer menu) {
    gtk_widget_destroy(GTK_WIDGET(menu));
    g_object_unref(menu);
  });
  gtk_menu_attach_to_widget(GTK_MENU(widget), view, nullptr);
  if (at) {
    const GdkRectangle rect{static_cast<int>(at->x), static_cast<int>(at->y), 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(widget), surface, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  } else {
    gtk_menu_popup_at_pointer(GTK_MENU(widget), nullptr);
  }
  return {};
}

}  // namespace shell::gtk
