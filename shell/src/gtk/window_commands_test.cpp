// The window, web view, menu and notification commands as a page calls them on the real desktop: its layout, a
// drag from its own press, its menus' icons, its theme, and the notifications it takes away again.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "gtk/gtk_objects.hpp"
#include "gtk/gtk_start.hpp"
#include "gtk/notification_test_support.hpp"
#include "gtk/test_catalogue.hpp"
#include "gtk/test_support.hpp"
#include "shell/context.hpp"
#include "shell/plugins.hpp"

namespace shell::gtk {
namespace {

using namespace std::chrono_literals;
using testing::NotificationServer;
using testing::children;
using testing::PrivateBus;
using testing::pump_until;
using testing::run_page_script;

constexpr const char* INDEX = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>commands</title><script src="/page.js"></script></head>
<body style="margin:0;height:100vh;background:#224466"></body></html>)";

// The page's own title bar: a press anywhere asks to move the window, and the page keeps what it was told.
constexpr const char* PAGE_JS = R"(
window.drags = [];
document.addEventListener('mousedown', async () => {
  try {
    await __KESTRELON_IPC__.invoke('plugin:window|start_dragging', { label: 'main' });
    window.drags.push('moving');
  } catch (error) {
    window.drags.push(String(error));
  }
});)";

// A bus of the test's own with a notification server on it, in place of the session bus, before anything connects.
class BusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/kestrelon-commands-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder = pattern;
    bus = std::make_unique<PrivateBus>(folder);
    ASSERT_TRUE(bus->ready());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    server = std::make_unique<NotificationServer>(*bus, /*body_markup=*/true, /*answers=*/true);
    ASSERT_TRUE(server->owns_name());
  }
  void TearDown() override {
    // The process's session connection would end the process when its bus goes.
    if (GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(connection, FALSE);
      g_object_unref(connection);
    }
    server.reset();
    bus.reset();
    std::filesystem::remove_all(folder);
  }

  std::filesystem::path folder;
  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<NotificationServer> server;
};
BusEnvironment* environment = static_cast<BusEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new BusEnvironment));  // gtest owns it

std::shared_ptr<const AppContext> make_context() {
  static testing::TestCatalogue files({{"/index.html", INDEX}, {"/page.js", PAGE_JS}});
  auto context = std::make_shared<AppContext>();
  context->assets = files.catalogue();
  context->config.identifier = "test.kestrelon.commands";
  context->config.product_name = "Commands";
  context->config.security.csp = *ContentSecurityPolicy::parse("default-src 'self'; script-src 'self'");
  CommandGrant grant;
  grant.window_labels.push_back(*GlobPattern::compile("main"));
  for (const char* key :
       {"plugin:window|start_dragging", "plugin:window|inner_size", "plugin:window|outer_position",
        "plugin:window|scale_factor", "plugin:window|set_theme", "plugin:window|theme",
        "plugin:webview|webview_position", "plugin:webview|webview_size", "plugin:menu|new",
        "plugin:menu|set_as_app_menu", "plugin:menu|set_as_window_menu", "plugin:menu|set_icon",
        "plugin:notification|notify", "plugin:notification|remove_active", "plugin:notification|get_active"})
    context->grants.granted_commands[key].push_back(grant);
  return context;
}

// A square PNG of one colour, as a page would hold an icon's bytes.
Json png_bytes(int size) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  gdk_pixbuf_fill(pixbuf, 0xd04020ff);
  gchar* buffer = nullptr;
  gsize length = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", nullptr, nullptr));
  Json bytes = Json::array();
  for (gsize i = 0; i < length; ++i) bytes.push_back(static_cast<unsigned char>(buffer[i]));
  g_free(buffer);
  g_object_unref(pixbuf);
  return bytes;
}

class GtkCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ShellBuilder builder;
    builder.add_plugin(plugins::notification());
    builder.set_setup_hook([](const ShellHandle& app) -> Result<void> {
      auto window = build_window(app, WindowSettings{.label = "main", .inner_size = {640, 480}});
      if (!window) return std::unexpected(window.error());
      return {};
    });
    auto app = build_application(std::move(builder), make_context());
    ASSERT_TRUE(app) << app.error().to_string();
    app_ = std::make_unique<Application>(std::move(*app));
    start_for_test(*app_, {});
  }

  void SetUp() override {
    ASSERT_TRUE(app_);
    ASSERT_TRUE(pump_until([] {
      auto webview = find_gtk_webview(app_->handle(), "main");
      if (!webview || webview->window().page_url() != "kestrelon-app://localhost/index.html") return false;
      return run_page_script(view(), "return document.readyState === 'complete' && typeof __KESTRELON_IPC__;",
                             nullptr, 2s)["value"] == "object" &&
             gtk_widget_get_mapped(GTK_WIDGET(window().window()));
    }));
  }

  static WebWindow& window() { return find_gtk_webview(app_->handle(), "main")->window(); }
  static WebKitWebView* view() { return window().view(); }
  static Json page(const std::string& script) { return run_page_script(view(), script); }
  // What the command answers the page: {"value": …} or {"error": text}.
  static Json invoke(const std::string& command, const Json& args = Json{{"label", "main"}}) {
    return page("return await __KESTRELON_IPC__.invoke('" + command + "', " + args.dump() + ");");
  }
  static Json value_of(const std::string& command, const Json& args = Json{{"label", "main"}}) {
    auto answer = invoke(command, args);
    EXPECT_TRUE(answer.contains("value")) << command << ": " << answer.dump();
    return answer.value("value", Json());
  }
  static Point origin() {
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window().window())), &x, &y);
    return {double(x), double(y)};
  }
  static int run(const std::string& command) { return std::system(("timeout 10 " + command).c_str()); }

  static std::unique_ptr<Application> app_;
};

std::unique_ptr<Application> GtkCommandsTest::app_;

// Where the web view sits and how large it is, against the page's own layout: the window's inner height less the
// page's is what stands above it.
TEST_F(GtkCommandsTest, ThePositionAndSizeOfTheWebViewAreItsLayout) {
  struct Case {
    const char* what;
    std::function<void()> change;
    bool menu_bar;
    int width;  // the window's, once the change has come through
  };
  const Case cases[] = {
      {"the page alone", [] {}, false, 640},
      {"below a menu bar",
       [] {
         auto file = value_of("plugin:menu|new", Json{{"kind", "Submenu"}, {"options", {{"text", "File"}}}});
         const Json items = Json::array({Json::array({file[0], "Submenu"})});
         auto bar = value_of("plugin:menu|new", Json{{"kind", "Menu"}, {"options", {{"items", items}}}});
         value_of("plugin:menu|set_as_app_menu", Json{{"rid", bar[0]}, {"kind", "Menu"}});
       },
       true, 640},
      {"after a resize", [] { gtk_window_resize(window().window(), 720, 530); }, true, 720},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    // The page has been laid out again once its size and the window's agree.
    Json layout;
    ASSERT_TRUE(pump_until([&] {
      layout = page("return [innerWidth, innerHeight, devicePixelRatio];")["value"];
      const auto inner = invoke("plugin:window|inner_size")["value"];
      const bool bar = window().menu_bar() != nullptr && gtk_widget_get_allocated_height(window().menu_bar()) > 1;
      return layout.is_array() && inner.is_object() && bar == c.menu_bar && inner["width"] == c.width &&
             layout[0] == c.width &&
             (inner["height"].get<int>() > layout[1].get<int>()) == c.menu_bar;
    })) << layout;
    const double scale = layout[2].get<double>();
    const auto inner = value_of("plugin:window|inner_size");
    const Json size{{"width", std::llround(layout[0].get<double>() * scale)},
                    {"height", std::llround(layout[1].get<double>() * scale)}};
    const Json position{{"x", 0}, {"y", inner["height"].get<std::int64_t>() - size["height"].get<std::int64_t>()}};
    EXPECT_EQ(value_of("plugin:webview|webview_size"), size);
    EXPECT_EQ(value_of("plugin:webview|webview_position"), position);
    const int bar = c.menu_bar ? gtk_widget_get_allocated_height(window().menu_bar()) : 0;
    EXPECT_EQ(position["y"], bar);
  }
}

// The page's title bar: a real press on the page, held while the pointer moves, moves the window; a call without
// a press is refused, and so is a second call for the same press.
TEST_F(GtkCommandsTest, StartDraggingContinuesThePagesOwnPress) {
  EXPECT_EQ(invoke("plugin:window|start_dragging"), (Json{{"error", "no pointer press to drag the window with"}}));
  ASSERT_EQ(page("window.drags = []; return true;"), (Json{{"value", true}}));

  const auto xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window().window()))));
  const Point before = origin();
  {
    // The button goes up again whatever happens here.
    struct Release {
      ~Release() { (void)run("xdotool mouseup 1"); }
    } release;
    ASSERT_EQ(run("xdotool mousemove --window " + xid + " 200 300 mousedown 1"), 0);
    Json drags;
    ASSERT_TRUE(pump_until([&] {
      drags = page("return window.drags;")["value"];
      return drags.is_array() && !drags.empty();
    }));
    ASSERT_EQ(drags, Json::array({"moving"}));
    ASSERT_EQ(run("xdotool mousemove_relative -- 60 40"), 0);
    ASSERT_TRUE(pump_until([&] { return origin() == Point{before.x + 60, before.y + 40}; }))
        << "the window is at " << origin().x << "," << origin().y << ", from " << before.x << "," << before.y;
  }
  EXPECT_EQ(invoke("plugin:window|start_dragging"), (Json{{"error", "no pointer press to drag the window with"}}));
}

// An icon item of the page's menu shows its image in the menu bar, at the size of the menu's text; without its icon
// it is a plain item again.
TEST_F(GtkCommandsTest, AMenuItemWithAnIconShowsItsImage) {
  const Json icon_options{{"id", "today"}, {"text", "Today"}, {"icon", png_bytes(48)}};
  const auto today = value_of("plugin:menu|new", Json{{"kind", "Icon"}, {"options", icon_options}});
  const Json view_options{{"text", "View"}, {"items", Json::array({Json::array({today[0], "Icon"})})}};
  const auto view_menu = value_of("plugin:menu|new", Json{{"kind", "Submenu"}, {"options", view_options}});
  const Json bar_options{{"items", Json::array({Json::array({view_menu[0], "Submenu"})})}};
  const auto bar = value_of("plugin:menu|new", Json{{"kind", "Menu"}, {"options", bar_options}});
  value_of("plugin:menu|set_as_window_menu", Json{{"rid", bar[0]}, {"kind", "Menu"}});
  auto item = [] {
    auto* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(children(window().menu_bar()).at(0)));
    return children(submenu).at(0);
  };
  ASSERT_TRUE(GTK_IS_IMAGE_MENU_ITEM(item()));
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* image = gtk_image_menu_item_get_image(GTK_IMAGE_MENU_ITEM(item()));
  EXPECT_TRUE(gtk_image_menu_item_get_always_show_image(GTK_IMAGE_MENU_ITEM(item())));
  G_GNUC_END_IGNORE_DEPRECATIONS
  ASSERT_TRUE(GTK_IS_IMAGE(image));
  GdkPixbuf* shown = gtk_image_get_pixbuf(GTK_IMAGE(image));
  ASSERT_NE(shown, nullptr);
  int menu_size = 0;
  gtk_icon_size_lookup(GTK_ICON_SIZE_MENU, &menu_size, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(shown), menu_size);
  EXPECT_EQ(gdk_pixbuf_get_height(shown), menu_size);
  EXPECT_EQ(gtk_menu_item_get_label(GTK_MENU_ITEM(item())), std::string("Today"));

  value_of("plugin:menu|set_icon", Json{{"rid", today[0]}, {"kind", "Icon"}, {"icon", nullptr}});
  EXPECT_FALSE(GTK_IS_IMAGE_MENU_ITEM(item()));
  EXPECT_EQ(gtk_menu_item_get_label(GTK_MENU_ITEM(item())), std::string("Today"));
}

// The window's theme is the variant GTK draws, and the page sees it as its colour scheme; null gives back the
// desktop's.
TEST_F(GtkCommandsTest, SetThemeDarkThenThemeIsDark) {
  const auto dark_scheme = [] { return page("return matchMedia('(prefers-color-scheme: dark)').matches;")["value"]; };
  const Json desktop = value_of("plugin:window|theme");
  ASSERT_EQ(desktop, "light");
  EXPECT_EQ(invoke("plugin:window|set_theme", Json{{"label", "main"}, {"value", "dark"}}), (Json{{"value", nullptr}}));
  EXPECT_EQ(value_of("plugin:window|theme"), "dark");
  EXPECT_TRUE(pump_until([&] { return dark_scheme() == true; }));
  EXPECT_EQ(invoke("plugin:window|set_theme", Json{{"label", "main"}, {"value", nullptr}}), (Json{{"value", nullptr}}));
  EXPECT_EQ(value_of("plugin:window|theme"), desktop);
  EXPECT_TRUE(pump_until([&] { return dark_scheme() == false; }));
  EXPECT_EQ(invoke("plugin:window|set_theme", Json{{"label", "main"}, {"value", "sepia"}}),
            (Json{{"error", "unknown theme: sepia (expected light or dark)"}}));
}

// What the page takes away leaves the desktop: the server is asked to close it, and the page's list forgets it.
TEST_F(GtkCommandsTest, RemoveActiveClosesTheNotificationOnTheDesktop) {
  auto& server = *environment->server;
  EXPECT_EQ(invoke("plugin:notification|notify", Json{{"options", {{"id", 5}, {"title", "Stand-up"}}}}),
            (Json{{"value", nullptr}}));
  EXPECT_EQ(invoke("plugin:notification|notify", Json{{"options", {{"id", 6}, {"title", "Lunch"}}}}),
            (Json{{"value", nullptr}}));
  ASSERT_TRUE(server.wait_until([](const auto& got) { return got.size() == 2; }, 10s));
  const auto standup = server.received()[0];
  EXPECT_EQ(standup.summary, "Stand-up");
  EXPECT_EQ(invoke("plugin:notification|remove_active", Json{{"notifications", Json::array({Json{{"id", 5}}})}}),
            (Json{{"value", nullptr}}));
  EXPECT_TRUE(server.wait_for_close(standup.id, 10s));
  EXPECT_EQ(server.closed(), std::vector<std::uint32_t>{standup.id});
  const auto active = value_of("plugin:notification|get_active", Json::object());
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]["title"], "Lunch");
}

}  // namespace
}  // namespace shell::gtk
