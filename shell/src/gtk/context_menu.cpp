#include "gtk/context_menu.hpp"

#include <memory>
#include <utility>

namespace shell::gtk {
namespace {

// Where the menu widget is kept on its web view: setting it again destroys the menu before.
constexpr const char* MENU_KEY = "kestrelon-context-menu";

}  // namespace

Result<void> popup_context_menu(WebWindow& window, const Menu& menu, std::optional<Point> at, std::string_view app_name,
                                std::shared_ptr<const MenuBarActions> actions) {
  if (!window.alive()) return fail("the window `" + window.label() + "` no longer exists");
  auto* view = GTK_WIDGET(window.view());
  GdkWindow* surface = gtk_widget_get_window(view);
  if (surface == nullptr || !gtk_widget_get_visible(GTK_WIDGET(window.window())))
    return fail("the window `" + window.label() + "` is not shown");
  GtkWidget* widget = build_menu(menu.items, nullptr, app_name, actions);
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
