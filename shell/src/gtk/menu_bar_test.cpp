// The application menu as the main window's menu bar, on a real display.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/backend.hpp"
#include "gtk/gtk_objects.hpp"
#include "gtk/gtk_start.hpp"
#include "gtk/menu_bar.hpp"
#include "gtk/test_catalogue.hpp"
#include "gtk/test_support.hpp"
#include "shell/app_menu.hpp"
#include "shell/context.hpp"

namespace shell::gtk {
namespace {

using testing::children;
using testing::pump_until;

// Guards chosen, which the application's menu event handler appends to while the test polls it.
std::mutex chosen_mutex;
std::vector<std::string> chosen;

// Returns a copy, so comparisons run without holding the lock.
std::vector<std::string> chosen_ids() {
  std::lock_guard lock(chosen_mutex);
  return chosen;
}

// The application menu under test. It opens with a separator and includes Services, Hide Others
// and Show All, so the dropped roles and collapsed separators can be checked. "Duplicate && Edit"
// checks the escaped ampersand.
Menu test_menu() {
  MenuItem about{.role = PredefinedRole::About};
  about.about = AboutMetadata{.name = "Test", .version = "Version 1.0", .copyright = "Someone"};
  auto predefined = [](PredefinedRole role) { return MenuItem{.role = role}; };
  return Menu{{
      MenuItem{.id = "app-menu", .text = "Test", .submenu = std::vector<MenuItem>{
          predefined(PredefinedRole::Separator), about,
          MenuItem{.id = "check-for-updates", .text = "Check for Updates\u2026"},
          predefined(PredefinedRole::Separator),
          MenuItem{.id = "show-in-menu-bar", .text = "Show in Menu Bar", .checked = true},
          predefined(PredefinedRole::Separator), predefined(PredefinedRole::Services),
          predefined(PredefinedRole::Separator), predefined(PredefinedRole::Hide),
          predefined(PredefinedRole::HideOthers), predefined(PredefinedRole::ShowAll),
          predefined(PredefinedRole::Separator), predefined(PredefinedRole::Quit)}},
      MenuItem{.text = "File", .submenu = std::vector<MenuItem>{
          MenuItem{.id = "new-event", .text = "New Event\u2026", .accelerator = "CmdOrCtrl+N"},
          MenuItem{.id = "go-to-date", .text = "Go to Date\u2026", .accelerator = "CmdOrCtrl+Shift+T"}}},
      MenuItem{.text = "Edit", .submenu = std::vector<MenuItem>{
          predefined(PredefinedRole::Copy),
          MenuItem{.id = "duplicate-event", .text = "Duplicate && Edit", .accelerator = "CmdOrCtrl+D"}}},
  }};
}

// The entries of a menu as shown: the label with its mnemonic marker, "-" for a separator, "[x]"/"[ ]" for marks.
std::vector<std::string> entries(GtkWidget* menu) {
  std::vector<std::string> out;
  for (auto* child : children(menu)) {
    if (GTK_IS_SEPARATOR_MENU_ITEM(child)) {
      out.emplace_back("-");
      continue;
    }
    // gtk_menu_item_get_label returns the mnemonic text, so labels keep the "_" markers that
    // mnemonic_label produced.
    std::string text = gtk_menu_item_get_label(GTK_MENU_ITEM(child));
    if (GTK_IS_CHECK_MENU_ITEM(child))
      text = (gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(child)) ? "[x] " : "[ ] ") + text;
    out.push_back(text);
  }
  return out;
}

GtkWidget* submenu_of(GtkWidget* bar, std::size_t index) {
  // at() throws when the bar has no entry at index.
  return gtk_menu_item_get_submenu(GTK_MENU_ITEM(children(bar).at(index)));
}

TEST(MnemonicLabel, AmpersandsBecomeTheToolkitsMarker) {
  EXPECT_EQ(mnemonic_label("Duplicate && Edit"), "Duplicate & Edit");
  EXPECT_EQ(mnemonic_label("&File"), "_File");
  EXPECT_EQ(mnemonic_label("snake_case"), "snake__case");
  EXPECT_EQ(mnemonic_label("plain"), "plain");
}

TEST(GtkMenuBar, TheMenuIsDrawnAboveTheWebViewAndItsAcceleratorsReachTheHandler) {
  // Static, so the one page it serves stays alive for the rest of the process, beyond the
  // application that reads it.
  static testing::TestCatalogue files(std::map<std::string, std::string>{
      {"/index.html", "<!doctype html><title>menu</title><body>menu</body>"}});
  auto context = std::make_shared<AppContext>();
  context->assets = files.catalogue();
  context->config.identifier = "test.kestrelon.menu";
  context->config.product_name = "Test";
  ShellBuilder builder;
  // The menu builder supplies test_menu, and the setup hook creates the "main" window and records
  // every application menu choice in chosen.
  builder.set_menu_builder([](const ShellHandle&) -> Result<Menu> { return test_menu(); });
  builder.set_setup_hook([](const ShellHandle& app) -> Result<void> {
    auto window = build_window(app, WindowSettings{.label = "main", .inner_size = {640, 480}});
    if (!window) return std::unexpected(window.error());
    set_menu_event_handler(app, [](const ShellHandle&, std::string_view id) {
      std::lock_guard lock(chosen_mutex);
      chosen.emplace_back(id);
    });
    return {};
  });
  auto built = build_application(std::move(builder), context);
  ASSERT_TRUE(built) << built.error().to_string();
  Application app(std::move(*built));
  start_for_test(app, {});
  const auto& handle = app.handle();

  auto webview = find_gtk_webview(handle, "main");
  ASSERT_NE(webview, nullptr);
  WebWindow& window = webview->window();
  ASSERT_TRUE(window.show());
  // Waits until the bar is mapped and has a height, so the allocations compared below are real.
  ASSERT_TRUE(pump_until([&] {
    return window.menu_bar() != nullptr && gtk_widget_get_mapped(window.menu_bar()) &&
           gtk_widget_get_allocated_height(window.menu_bar()) > 0;
  }));

  // Drawn above the web view, with the platform's titles; Services, Hide Others and Show All are left out and no
  // separator stands twice or at an end.
  GtkWidget* bar = window.menu_bar();
  GtkAllocation bar_box{};
  GtkAllocation view_box{};
  gtk_widget_get_allocation(bar, &bar_box);
  gtk_widget_get_allocation(GTK_WIDGET(window.view()), &view_box);
  // The bar's bottom edge lies at or above the top of the web view.
  EXPECT_LE(bar_box.y + bar_box.height, view_box.y);
  EXPECT_EQ(entries(bar), (std::vector<std::string>{"Test", "File", "Edit"}));
  // Compared with the model: the leading separator is gone, Services, Hide Others and Show All are
  // left out, the separators around them collapse to one, and the role titles carry the app name
  // "Test".
  EXPECT_EQ(entries(submenu_of(bar, 0)),
            (std::vector<std::string>{"_About Test", "Check for Updates\u2026", "-", "[x] Show in Menu Bar", "-",
                                      "_Hide Test", "-", "_Quit Test"}));
  EXPECT_EQ(entries(submenu_of(bar, 2)), (std::vector<std::string>{"_Copy", "Duplicate & Edit"}));

  // Edits redraw the bar.
  ASSERT_TRUE(set_menu_item_checked(handle, "show-in-menu-bar", false));
  // Index 3 of the model comes after Separator, About and Check for Updates, so the new entry is
  // drawn right after Check for Updates.
  ASSERT_TRUE(insert_menu_item(handle, "app-menu", 3, MenuItem{.id = "set-default", .text = "Set as Default"}));
  // Edits rebuild the bar, so the widget is fetched again.
  bar = window.menu_bar();
  EXPECT_EQ(entries(submenu_of(bar, 0)),
            (std::vector<std::string>{"_About Test", "Check for Updates\u2026", "Set as Default", "-",
                                      "[ ] Show in Menu Bar", "-", "_Hide Test", "-", "_Quit Test"}));

  // Choosing the check item flips its mark in the model too, before the handler hears of it.
  gtk_menu_item_activate(GTK_MENU_ITEM(children(submenu_of(bar, 0)).at(4)));
  ASSERT_TRUE(pump_until([] { return !chosen_ids().empty(); }));
  EXPECT_EQ(chosen_ids(), (std::vector<std::string>{"show-in-menu-bar"}));
  // The model's mark reads true, although it was set to false by the edit above.
  EXPECT_EQ(find_menu_item(*application_menu(handle), "show-in-menu-bar")->checked, true);

  // Keys pressed on the display while the window has the focus.
  const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window.window())));
  // Gives the window X focus so the key presses below reach its accelerators; timeout stops a
  // stuck xdotool from hanging the test.
  ASSERT_EQ(std::system(("timeout 10 xdotool windowfocus --sync " + std::to_string(xid)).c_str()), 0);
  ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(window.window()) != FALSE; }));
  ASSERT_EQ(std::system("timeout 10 xdotool key ctrl+n ctrl+shift+t"), 0);
  // Three ids: the check item from before, plus one for each key press, in the order pressed.
  ASSERT_TRUE(pump_until([] { return chosen_ids().size() == 3; }));
  EXPECT_EQ(chosen_ids(), (std::vector<std::string>{"show-in-menu-bar", "new-event", "go-to-date"}));

  // A page's menu set as the window's own is drawn there in place of the application menu, and its choices go to
  // the page's side, not to the application's handler. Pop-ups are drawn the same way.
  std::vector<std::string> picked;
  auto pick = [&picked](std::string_view id) { picked.emplace_back(id); };
  const Menu page_menu{{MenuItem{.text = "&Calendar", .submenu = std::vector<MenuItem>{
      MenuItem{.id = "today", .text = "&Today"}, MenuItem{.role = PredefinedRole::Separator},
      MenuItem{.id = "week", .text = "Week", .checked = false}, MenuItem{.role = PredefinedRole::Copy}}}}};
  auto& backend = *handle.state().backend;
  // A label that names no window is refused.
  EXPECT_FALSE(backend.set_window_menu("nowhere", page_menu, pick));
  ASSERT_TRUE(backend.set_window_menu("main", page_menu, pick));
  bar = window.menu_bar();
  // "&Calendar" is shown with the toolkit's "_" marker.
  EXPECT_EQ(entries(bar), (std::vector<std::string>{"_Calendar"}));
  EXPECT_EQ(entries(submenu_of(bar, 0)), (std::vector<std::string>{"_Today", "-", "[ ] Week", "_Copy"}));
  // The application menu changing does not take the window's own menu away.
  ASSERT_TRUE(insert_menu_item(handle, "app-menu", 0, MenuItem{.id = "extra", .text = "Extra"}));
  EXPECT_EQ(entries(window.menu_bar()), (std::vector<std::string>{"_Calendar"}));
  // Index 2 is "[ ] Week".
  gtk_menu_item_activate(GTK_MENU_ITEM(children(submenu_of(window.menu_bar(), 0)).at(2)));
  ASSERT_TRUE(pump_until([&] { return !picked.empty(); }));
  EXPECT_EQ(picked, (std::vector<std::string>{"week"}));
  // Still three: the page's choice went to pick, not to the application's handler.
  EXPECT_EQ(chosen_ids().size(), 3u);

  // The pop-up holds the Calendar submenu's items, placed at 20,20 in the window.
  ASSERT_TRUE(backend.popup_menu("main", Menu{*page_menu.items[0].submenu}, Point{20, 20}, pick));
  // The pop-up that is shown is found through the data key set on the web view.
  auto* popup = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window.view()), "kestrelon-context-menu"));
  ASSERT_NE(popup, nullptr);
  EXPECT_EQ(entries(popup), (std::vector<std::string>{"_Today", "-", "[ ] Week", "_Copy"}));
  // Index 0 is "_Today", which reaches pick as "today".
  gtk_menu_item_activate(GTK_MENU_ITEM(children(popup).at(0)));
  ASSERT_TRUE(pump_until([&] { return picked.size() == 2; }));
  EXPECT_EQ(picked.back(), "today");
}

}  // namespace
}  // namespace shell::gtk
