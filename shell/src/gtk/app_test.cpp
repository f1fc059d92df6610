// A small application on the gtk backend, with commands of its own, driven in its own web view.
#include <gtest/gtest.h>

#include <cairo.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <thread>

#include "gtk/desktop_services.hpp"
#include "gtk/gtk_objects.hpp"
#include "gtk/gtk_start.hpp"
#include "gtk/hotkeys.hpp"
#include "gtk/portal_shortcuts.hpp"
#include "gtk/portal_test_support.hpp"
#include "gtk/test_catalogue.hpp"
#include "gtk/test_support.hpp"
#include "shell/context.hpp"
#include "shell/plugins.hpp"
#include "shell/threads.hpp"

namespace shell::gtk {
namespace {

using testing::pump_until;
using testing::run_page_script;

// The catalogue serves this as index.html. ServesTheCatalogueUnderItsPolicy expects only the
// inline script carrying the nonce attribute to run, since script-src admits only 'self', while
// app.js loads from the same origin. The green background and white heading are what
// SnapshotShowsThePage counts.
constexpr const char* INDEX = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>test app</title>
<script nonce="__KESTRELON_CSP_NONCE__">window.allowedInline = true;</script>
<script>window.blockedInline = true;</script>
<script src="/app.js"></script>
</head><body style="margin:0;background:#1f6f4a"><h1 style="color:#fff;font:48px sans-serif">Kestrelon</h1>
</body></html>)";

constexpr const char* APP_JS = "window.scriptLoaded = true;";

// These observations are shared by the whole suite. Callbacks installed in SetUpTestSuite append
// here while holding mutex, and tests read under the same mutex. Only forget_hotkey_events clears
// anything, and only hotkeys.
struct Recorded {
  std::mutex mutex;
  std::vector<std::string> run_events;
  std::vector<std::string> window_events;
  int terminated = 0;
  std::vector<std::pair<Hotkey, HotkeyState>> hotkeys;
};

// A function-local static, so the captureless callbacks all reach one Recorded that lives for the
// whole program.
Recorded& recorded() {
  static Recorded r;
  return r;
}

// The catalogue is static, so it is built once and outlives every context made from it.
std::shared_ptr<const AppContext> make_context() {
  static testing::TestCatalogue files({{"/index.html", INDEX}, {"/app.js", APP_JS}});
  auto context = std::make_shared<AppContext>();
  context->assets = files.catalogue();
  context->config.identifier = "test.kestrelon.gtk";
  context->config.security.csp = *ContentSecurityPolicy::parse(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; frame-src 'self' http://127.0.0.1:*");
  CommandGrant grant;
  // Only windows matching the pattern main get these commands. plugin:probe|ungranted is not in
  // the list, and the tests expect it to be refused by ACL.
  grant.window_labels.push_back(*GlobPattern::compile("main"));
  for (const char* key : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
                          "plugin:probe|granted"})
    context->grants.granted_commands[key].push_back(grant);
  return context;
}

// Both commands would answer if run, but only granted has a grant, so ungranted shows that the ACL
// stops a plugin command before its handler.
Plugin probe_plugin() {
  Plugin plugin;
  plugin.name = "probe";
  plugin.commands["granted"] = [](CommandCall call, const CommandScopes&) { reply_command(std::move(call), Json("admitted")); };
  plugin.commands["ungranted"] = [](CommandCall call, const CommandScopes&) { reply_command(std::move(call), Json("ran")); };
  return plugin;
}

// Handles names no plugin owns. It returns true once it has taken the call and replied, now or
// later, and false to leave it unhandled, which the page sees as Command … not found.
bool test_commands(CommandCall& call) {
  if (call.name() == "sync_echo") {
    reply_command(std::move(call), std::get<Json>(call.body()));
    return true;
  }
  if (call.name() == "async_double") {
    // A non-integer such as 1.5 fails here, and the rejection text begins with invalid args `n`
    // for command `async_double`:.
    auto n = read_command_arg<std::int64_t>(call, "n");
    if (!n) {
      reply_command(std::move(call), Rejection{n.error()});
      return true;
    }
    // The call is moved into a shared holder that the task keeps, so the reply can be sent after
    // this handler has returned true. For example, n 21 comes back as doubled 42.
    auto held = std::make_shared<CommandCall>(std::move(call));
    start_background_task([held, n = *n] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      reply_command(std::move(*held), Json{{"doubled", n * 2}, {"main", false}});
    });
    return true;
  }
  // A Bytes body is answered with its bytes in reverse order. A JSON body is rejected with bytes
  // expected.
  if (call.name() == "bytes_reverse") {
    if (const auto* bytes = std::get_if<Bytes>(&call.body())) {
      Bytes reversed(bytes->rbegin(), bytes->rend());
      reply_command(std::move(call), std::move(reversed));
    } else {
      reply_command(std::move(call), Rejection{"bytes expected"});
    }
    return true;
  }
  return false;
}

class GtkAppTest : public ::testing::Test {
 protected:
  // Builds and starts one application, with its main window, that every GtkAppTest test shares, so
  // effects carry from test to test. If an assertion here fails, app_ stays null and SetUp fails
  // each test.
  static void SetUpTestSuite() {
    ShellBuilder builder;
    builder.add_plugin(probe_plugin());
    builder.add_plugin(plugins::global_shortcut([](const ShellHandle&, const Hotkey& hotkey, HotkeyState state) {
      std::lock_guard lock(recorded().mutex);
      recorded().hotkeys.push_back({hotkey, state});
    }));
    // Runs when a web view's content process ends, as EndedContentProcessReloadsThroughTheHook
    // causes. It counts the call and reloads the page, discarding the reload's Result.
    builder.set_webview_hook([](const Webview& webview) {
      {
        std::lock_guard lock(recorded().mutex);
        ++recorded().terminated;
      }
      (void)reload_webview(webview);
    });
    // The setup hook returns the Result of building the 640 × 480 main window and installing its
    // handler, so an error in either becomes setup's error.
    builder.set_setup_hook([](const ShellHandle& app) -> Result<void> {
      WindowSettings settings;
      settings.label = "main";
      settings.inner_size = {640, 480};
      auto window = build_window(app, settings);
      if (!window) return std::unexpected(window.error());
      // Every close request is prevented, so the window stays open. Resize events are recorded for
      // WindowEventsAndOperations.
      return window->on_window_event([](const WindowEvent& event) {
        std::lock_guard lock(recorded().mutex);
        if (const auto* close = std::get_if<CloseRequestedEvent>(&event)) {
          close->prevent_close();
          recorded().window_events.push_back("close-requested");
        }
        if (std::holds_alternative<ResizedEvent>(event)) recorded().window_events.push_back("resized");
      });
    });
    builder.set_command_handler(&test_commands);
    auto app = build_application(std::move(builder), make_context());
    ASSERT_TRUE(app) << app.error().to_string();
    app_ = std::make_unique<Application>(std::move(*app));
    // Focus changes are recorded as the label followed by focused or unfocused, for example main
    // focused.
    start_for_test(*app_, [](const ShellHandle&, const RunEvent& event) {
      std::lock_guard lock(recorded().mutex);
      if (std::holds_alternative<ReadyEvent>(event)) recorded().run_events.push_back("ready");
      if (const auto* focus = std::get_if<WindowFocusEvent>(&event))
        recorded().run_events.push_back(focus->label + (focus->focused ? " focused" : " unfocused"));
    });
  }

  // Each test starts on the app's index page with its bridge in place.
  void SetUp() override {
    ASSERT_TRUE(app_);
    ASSERT_TRUE(wait_for_page());
  }

  static bool wait_for_page() {
    return pump_until([] {
      auto webview = find_gtk_webview(app_->handle(), "main");
      if (!webview || webview->window().page_url() != "kestrelon-app://localhost/index.html") return false;
      // The script returns false until readyState is complete, and then the typeof of the bridge.
      // Only a loaded page that has the bridge yields object, and each try may wait up to 2
      // seconds.
      return run_page_script(view(), "return document.readyState === 'complete' && typeof __KESTRELON_IPC__;",
                             nullptr, std::chrono::seconds(2))["value"] == "object";
    });
  }

  // This uses find_gtk_webview's result without checking it, so call it only once wait_for_page
  // has succeeded.
  static WebKitWebView* view() { return find_gtk_webview(app_->handle(), "main")->window().view(); }
  // run_page_script answers with an object whose value member holds the script's result, as every
  // expectation here compares.
  static Json page(const std::string& script) { return run_page_script(view(), script); }

  static std::unique_ptr<Application> app_;
};

std::unique_ptr<Application> GtkAppTest::app_;

TEST_F(GtkAppTest, ServesTheCatalogueUnderItsPolicy) {
  EXPECT_EQ(page("return [document.title, window.scriptLoaded === true, window.allowedInline === true,"
                 " window.blockedInline === undefined];"),
            Json::parse(R"({"value": ["test app", true, true, true]})"));
  std::lock_guard lock(recorded().mutex);
  // front() needs at least one run event, and ready must be the first one recorded.
  EXPECT_EQ(recorded().run_events.front(), "ready");
}

TEST_F(GtkAppTest, CommandsRoutedThroughTheCore) {
  struct Case {
    const char* script;
    const char* expected;
  };
  // The cases cover a synchronous reply, a delayed one, a non-integer argument, an unhandled name,
  // and a plugin command with and without a grant.
  const Case cases[] = {
      {"return await __KESTRELON_IPC__.invoke('sync_echo', { z: 1, a: 'two' });", R"({"value": {"z": 1, "a": "two"}})"},
      {"return await __KESTRELON_IPC__.invoke('async_double', { n: 21 });",
       R"({"value": {"doubled": 42, "main": false}})"},
      {"try { await __KESTRELON_IPC__.invoke('async_double', { n: 1.5 }); } catch (e) { return e.startsWith("
       "'invalid args `n` for command `async_double`: '); }",
       R"({"value": true})"},
      {"try { await __KESTRELON_IPC__.invoke('nothing_here', {}); } catch (e) { return e; }",
       R"({"value": "Command nothing_here not found"})"},
      {"return await __KESTRELON_IPC__.invoke('plugin:probe|granted', {});", R"({"value": "admitted"})"},
      {"try { await __KESTRELON_IPC__.invoke('plugin:probe|ungranted', {}); } catch (e) { return e; }",
       R"({"value": "Command plugin:probe|ungranted not allowed by ACL"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(page(c.script), Json::parse(c.expected)) << c.script;
}

TEST_F(GtkAppTest, RawBytesBothWays) {
  // The sizes are 0 bytes, 1 byte and 1 << 20 bytes (1 MiB). The pattern (i*31+7)&255 gives 7, 38,
  // 69, …, so neighbouring bytes differ and a wrong order shows. The script reports the first
  // index that differs.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20}) {
    const auto result = page(R"(
      const size = )" + std::to_string(size) + R"(;
      const input = new Uint8Array(size);
      for (let i = 0; i < size; ++i) input[i] = (i * 31 + 7) & 255;
      const output = await __KESTRELON_IPC__.invoke('bytes_reverse', input);
      if (!(output instanceof Uint8Array)) return 'not bytes';
      if (output.length !== size) return 'length ' + output.length;
      for (let i = 0; i < size; ++i) if (output[i] !== input[size - 1 - i]) return 'differs at ' + i;
      return 'same';)");
    EXPECT_EQ(result, Json::parse(R"({"value": "same"})")) << size;
  }
}

TEST_F(GtkAppTest, NativeEventsReachThePageAsData) {
  ASSERT_EQ(page("window.heard = []; await __KESTRELON_IPC__.listen('news', (e) => window.heard.push(e.payload));"
                 " return true;"),
            Json::parse(R"({"value": true})"));
  // From a worker thread, as the application's tasks emit.
  std::thread worker([] {
    // The text is full of quotes and script syntax, and it must arrive as the same string, so the
    // payload reaches the page as data.
    EXPECT_TRUE(emit_event(app_->handle(), "news", Json{{"text", "');alert(1);//"}, {"n", 1}}));
  });
  // With a condition that is never true, pump_until simply runs the main loop for 100 ms while the
  // worker emits.
  pump_until([] { return false; }, std::chrono::milliseconds(100));
  worker.join();
  // Delivery is not immediate, so the loop is pumped until the listener has run once.
  ASSERT_TRUE(pump_until([] { return page("return window.heard.length;")["value"] == 1; }));
  EXPECT_EQ(page("return window.heard[0];"), Json::parse(R"({"value": {"text": "');alert(1);//", "n": 1}})"));

  // The page's own emit goes through the event plug-in to every web view, itself included.
  EXPECT_EQ(page("await __KESTRELON_IPC__.invoke('plugin:event|emit', { event: 'news', payload: 2 }); return true;"),
            Json::parse(R"({"value": true})"));
  // The second arrival comes from the page's own emit above.
  ASSERT_TRUE(pump_until([] { return page("return window.heard.length;")["value"] == 2; }));
  // The space and the ! in the name are outside the allowed characters, so listen rejects it.
  EXPECT_EQ(page("try { await __KESTRELON_IPC__.listen('bad name!', () => {}); } catch (e) { return e; }"),
            Json::parse(R"({"value": "invalid event name `bad name!`: only letters, digits and the characters - / : _ are allowed"})"));
}

TEST_F(GtkAppTest, OtherOriginsAreRefused) {
  // The page tells its parent, by postMessage, whether it has the bridge or the message handler,
  // and whether calling its parent's bridge throws. As a top page it posts nothing, since parent
  // is then window.
  testing::LoopbackPage other(R"(<!doctype html><script>
    let parentIpc = 'reachable';
    try { parent.__KESTRELON_IPC__.invoke('sync_echo', {}); } catch (e) { parentIpc = 'blocked'; }
    if (parent !== window)
      parent.postMessage({ ipc: typeof window.__KESTRELON_IPC__,
                           handler: typeof (window.webkit && window.webkit.messageHandlers &&
                                            window.webkit.messageHandlers.kestrelon), parentIpc }, '*');
  </script><p>elsewhere</p>)");

  // An iframe of another origin sees no bridge and cannot reach the top page's.
  EXPECT_EQ(page(R"(
    const report = new Promise((resolve) => window.addEventListener('message', (e) => resolve(e.data), { once: true }));
    const frame = document.createElement('iframe');
    frame.src = ')" + other.url() + R"(';
    document.body.appendChild(frame);
    return await report;)"),
            Json::parse(R"({"value": {"ipc": "undefined", "handler": "undefined", "parentIpc": "blocked"}})"));

  // After a navigation to another origin the page has no bridge, and even a call that carries the page's
  // call secret (which only the test can hand it) is refused by origin: the caller's page is taken from the
  // web view.
  auto webview = find_gtk_webview(app_->handle(), "main");
  // The shared web view itself now navigates to the other origin. The loop is pumped until the URL
  // has changed and loading has finished, before the page is probed.
  webview->window().load(other.url());
  ASSERT_TRUE(pump_until([&] {
    return webview->window().page_url() == other.url() && !webkit_web_view_is_loading(view());
  }));
  EXPECT_EQ(page("return typeof window.__KESTRELON_IPC__;"), Json::parse(R"({"value": "undefined"})"));
  // The message below is built by hand in the bridge's raw form from the secret, the command name
  // and an empty JSON body. The reply still carries the ACL refusal, because the calling page's
  // origin is not the app's.
  const auto secret = webview->window().call_secret();
  for (const char* command : {"sync_echo", "plugin:probe|granted"}) {
    // The C++ "\\n" leaves a backslash-n escape in the script, so the posted string has a real
    // newline before the body.
    const std::string script = std::string("return await window.webkit.messageHandlers.kestrelon_call.postMessage('") +
                               secret + "j" + command + "\\n{}');";
    const Json expected{{"value", std::string("eCommand ") + command + " not allowed by ACL"}};
    EXPECT_EQ(run_page_script(view(), script), expected);
  }
  // This returns the shared web view to the app page, so the tests that follow start from it.
  webview->window().load("index.html");
  ASSERT_TRUE(wait_for_page());
}

TEST_F(GtkAppTest, WindowEventsAndOperations) {
  auto window = find_window(app_->handle(), "main");
  ASSERT_TRUE(window);
  // A close request reaches the handlers, which keep the window.
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  auto* gtk_window = find_gtk_webview(app_->handle(), "main")->window().window();
  // gdk_event_free drops the event's window reference, so the event is given a reference of its
  // own here.
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(gtk_window))));
  // Dispatch happens within this call, so close-requested is checked below without pumping the
  // loop.
  gtk_main_do_event(event);
  gdk_event_free(event);
  {
    std::lock_guard lock(recorded().mutex);
    EXPECT_NE(std::ranges::find(recorded().window_events, "close-requested"), recorded().window_events.end());
  }
  // The handler prevented the close, so the window is still shown.
  EXPECT_EQ(window->is_visible(), true);

  // Geometry round trip.
  WindowGeometry wanted;
  wanted.size = {700, 500};
  wanted.position = {30, 40};
  ASSERT_TRUE(window->apply_geometry(wanted));
  // The new size may appear only once the window system has answered, so the loop is pumped until
  // geometry reports 700 × 500.
  ASSERT_TRUE(pump_until([&] { return window->geometry()->size == Size{700, 500}; }));
  auto geometry = window->geometry();
  ASSERT_TRUE(geometry);
  EXPECT_TRUE(geometry->visible);
  EXPECT_TRUE(geometry->decorated);
  EXPECT_FALSE(geometry->fullscreen);
  {
    std::lock_guard lock(recorded().mutex);
    EXPECT_NE(std::ranges::find(recorded().window_events, "resized"), recorded().window_events.end());
  }

  ASSERT_TRUE(window->hide());
  EXPECT_EQ(window->is_visible(), false);
  ASSERT_TRUE(window->show());
  EXPECT_EQ(window->is_visible(), true);

  auto native = window->native_window();
  ASSERT_TRUE(native);
  // On this backend none of the three standard buttons exists, so each lookup is empty.
  for (auto button : {WindowButton::Close, WindowButton::Miniaturize, WindowButton::Zoom})
    EXPECT_FALSE(native->standard_window_button(button));
  // The native frame matches the 700 × 500 applied above.
  EXPECT_EQ(native->frame().size, (Size{700, 500}));
  // These two calls are only made here; nothing is checked after them.
  native->set_opaque(true);
  native->set_window_background_color();
}

TEST_F(GtkAppTest, EndedContentProcessReloadsThroughTheHook) {
  // The marker lives only in the current page, so its absence afterwards shows that a fresh page
  // was loaded.
  page("window.marker = 1; return true;");
  // Ending the content process triggers the web-view hook from SetUpTestSuite, which counts the
  // call and reloads.
  webkit_web_view_terminate_web_process(view());
  ASSERT_TRUE(pump_until([] {
    std::lock_guard lock(recorded().mutex);
    // Exactly one, since no other test in this suite ends the content process.
    return recorded().terminated == 1;
  }));
  ASSERT_TRUE(wait_for_page());
  EXPECT_EQ(page("return window.marker === undefined;"), Json::parse(R"({"value": true})"));
}

TEST_F(GtkAppTest, HotKeyPressedOnTheDisplayReachesThePlugIn) {
  auto hotkey = parse_hotkey("super+alt+shift+KeyD");
  ASSERT_TRUE(hotkey);
  ASSERT_TRUE(register_hotkey(app_->handle(), *hotkey));
  // A second registration of a key that is already held must fail.
  EXPECT_FALSE(register_hotkey(app_->handle(), *hotkey)) << "the same key twice";
  // xdotool presses the keys on the display, as a person would.
  ASSERT_EQ(std::system("xdotool key super+alt+shift+d"), 0);
  ASSERT_TRUE(pump_until([] {
    std::lock_guard lock(recorded().mutex);
    return !recorded().hotkeys.empty();
  }));
  std::lock_guard lock(recorded().mutex);
  // The press arrives as one entry that names the registered key and the Pressed state.
  ASSERT_EQ(recorded().hotkeys.size(), 1u);
  EXPECT_EQ(recorded().hotkeys[0].first, *hotkey);
  EXPECT_EQ(recorded().hotkeys[0].second, HotkeyState::Pressed);
}

// What hot keys see of a Wayland session: an X11 display under a Wayland compositor (XWayland), whose key grabs
// reach X11 programs only and so do not count.
class WaylandSession {
 public:
  // WAYLAND_DISPLAY is set for the object's lifetime and unset by the destructor. Copying is
  // deleted, so exactly one object sets and unsets it.
  WaylandSession() { ::setenv("WAYLAND_DISPLAY", "wayland-kestrelon-test", 1); }
  ~WaylandSession() { ::unsetenv("WAYLAND_DISPLAY"); }
  WaylandSession(const WaylandSession&) = delete;
  WaylandSession& operator=(const WaylandSession&) = delete;
};

// Drops hot keys recorded by earlier tests, so the counts in the next test start from zero.
void forget_hotkey_events() {
  std::lock_guard lock(recorded().mutex);
  recorded().hotkeys.clear();
}

TEST_F(GtkAppTest, HotKeysInAWaylandSessionAreBoundThroughTheDesktopPortal) {
  WaylandSession wayland;
  testing::FakePortal portal({});
  ASSERT_TRUE(portal.ready());
  // This clears the X11 test's entry, so the two entries awaited below come from the portal alone.
  forget_hotkey_events();
  auto hotkey = parse_hotkey("super+alt+shift+KeyK");
  ASSERT_TRUE(hotkey);
  auto registered = register_hotkey(app_->handle(), *hotkey);
  ASSERT_TRUE(registered) << registered.error().to_string();
  // The portal is asked for the trigger LOGO+ALT+SHIFT+k, and hot keys then count as available.
  EXPECT_EQ(portal.bound_triggers(), std::vector<std::string>{"LOGO+ALT+SHIFT+k"});
  EXPECT_EQ(hotkeys_unavailable(app_->handle()), std::nullopt);

  // The portal's activation is a press, its deactivation a release.
  portal.press_bound_shortcuts();
  // Two entries are awaited, a press and then a release, which the checks below require in that
  // order.
  ASSERT_TRUE(pump_until([] {
    std::lock_guard lock(recorded().mutex);
    return recorded().hotkeys.size() >= 2;
  }));
  std::lock_guard lock(recorded().mutex);
  ASSERT_EQ(recorded().hotkeys.size(), 2u);
  EXPECT_EQ(recorded().hotkeys[0].first, *hotkey);
  EXPECT_EQ(recorded().hotkeys[0].second, HotkeyState::Pressed);
  EXPECT_EQ(recorded().hotkeys[1].second, HotkeyState::Released);
}

TEST_F(GtkAppTest, AWaylandSessionWhosePortalOffersNoGlobalShortcutsHasNoHotKeysAndSaysWhy) {
  WaylandSession wayland;
  struct Case {
    const char* what;
    std::optional<testing::FakePortal::Options> portal;
    const char* hotkey;
  };
  const Case cases[] = {
      {"no portal at all", std::nullopt, "super+alt+KeyL"},
      {"a portal without global shortcuts", testing::FakePortal::Options{.offers_shortcuts = false}, "super+alt+KeyM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop body, so each case's fake portal is destroyed before the next case
    // starts; the first case has none.
    std::optional<testing::FakePortal> portal;
    if (c.portal) {
      portal.emplace(*c.portal);
      ASSERT_TRUE(portal->ready());
    }
    auto registered = register_hotkey(app_->handle(), *parse_hotkey(c.hotkey));
    ASSERT_FALSE(registered);
    auto reason = hotkeys_unavailable(app_->handle());
    ASSERT_TRUE(reason);
    // The reason hotkeys_unavailable gives matches the failed registration's error text and names
    // the desktop portal.
    EXPECT_EQ(*reason, registered.error().to_string());
    EXPECT_NE(reason->find("the desktop portal"), std::string::npos) << *reason;
  }
}

TEST_F(GtkAppTest, AKeyThePortalDoesNotGrantIsTakenNotUnavailable) {
  WaylandSession wayland;
  // This portal is running and offers shortcuts, but grants no key.
  testing::FakePortal portal({.grants_keys = false});
  ASSERT_TRUE(portal.ready());
  auto registered = register_hotkey(app_->handle(), *parse_hotkey("super+alt+KeyN"));
  ASSERT_FALSE(registered);
  // A refused key is reported as taken, while hot keys as a whole stay available, shown by
  // nullopt.
  EXPECT_EQ(registered.error().to_string(), "the hot key LOGO+ALT+n is taken");
  EXPECT_EQ(hotkeys_unavailable(app_->handle()), std::nullopt);
}

TEST(GtkHotkeys, PortalTriggersNameTheKeysAsTheDesktopDoes) {
  const std::pair<const char*, const char*> cases[] = {
      {"super+alt+KeyD", "LOGO+ALT+d"},
      {"super+alt+shift+KeyD", "LOGO+ALT+SHIFT+d"},
      {"ctrl+F12", "CTRL+F12"},
      {"alt+ArrowUp", "ALT+Up"},
  };
  // Modifiers become upper-case portal names, with super as LOGO, and a Key letter becomes its
  // lower-case letter. For example, super+alt+KeyD gives LOGO+ALT+d, and ArrowUp becomes Up.
  for (const auto& [text, trigger] : cases) EXPECT_EQ(portal_trigger(*parse_hotkey(text)), trigger) << text;
}

TEST(GtkHotkeys, AcceleratorsNameThePhysicalKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"super+alt+KeyD", "<Super><Alt>d"},
      {"super+alt+shift+KeyD", "<Super><Alt><Shift>d"},
      {"ctrl+Digit0", "<Control>0"},
      {"shift+F12", "<Shift>F12"},
      {"alt+ArrowUp", "<Alt>Up"},
  };
  // Accelerators use the <Modifier> form, with ctrl as <Control>, and name the key itself: KeyD as
  // d and Digit0 as 0.
  for (const auto& [text, accelerator] : cases) {
    auto hotkey = parse_hotkey(text);
    ASSERT_TRUE(hotkey) << text;
    EXPECT_EQ(hotkey_accelerator(*hotkey), accelerator) << text;
  }
}

TEST(GtkFileDialog, AFilterMatchesItsExtensionsInAnyLetterCase) {
  // g_object_ref_sink takes ownership of the filter even when file_filter hands back a floating
  // reference. The unref at the end releases it.
  GtkFileFilter* filter = g_object_ref_sink(file_filter(FileFilter{"Calendar Files", {"ics"}}));
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "Calendar Files");
  auto matches = [&](const char* name) {
    // Only the display name is filled in and flagged, so the filter judges the name alone.
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = name;
    return gtk_file_filter_filter(filter, &info) == TRUE;
  };
  for (const char* name : {"a.ics", "a.ICS", "Work.Ics", "x.y.iCs"}) EXPECT_TRUE(matches(name)) << name;
  // The extension must follow a dot and end the name, so ics alone, a_ics, a.ic, a.icss and
  // a.ics.txt do not match.
  for (const char* name : {"a.icss", "a.ics.txt", "ics", "a_ics", "a.ic"}) EXPECT_FALSE(matches(name)) << name;
  g_object_unref(filter);
}

TEST_F(GtkAppTest, SnapshotShowsThePage) {
  const auto path = std::filesystem::temp_directory_path() / "kestrelon-gtk-snapshot.png";
  // A file left by an earlier run is removed first, so only this snapshot can pass the checks.
  std::filesystem::remove(path);
  std::optional<std::string> outcome;
  find_gtk_webview(app_->handle(), "main")->window().snapshot(path.string(), [&](std::string error) {
    outcome = std::move(error);
  });
  ASSERT_TRUE(pump_until([&] { return outcome.has_value(); }));
  // An empty error string from the callback means the image was written.
  ASSERT_EQ(*outcome, "");
  cairo_surface_t* image = cairo_image_surface_create_from_png(path.c_str());
  ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
  const int width = cairo_image_surface_get_width(image);
  const int height = cairo_image_surface_get_height(image);
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* pixels = cairo_image_surface_get_data(image);
  // The page's green background fills most of it, and its white heading is drawn on top.
  std::size_t green = 0, light = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Rows are stride bytes apart, which may be more than width × 4.
      const auto* p = pixels + y * stride + x * 4;  // B, G, R, A
      // The background #1f6f4a has G 0x6f, inside 0x50 to 0x90, and R 0x1f, under 0x40, so it
      // counts as green. The white heading passes the light test with all three channels above
      // 0xe0.
      if (p[1] > 0x50 && p[1] < 0x90 && p[2] < 0x40) ++green;
      if (p[0] > 0xe0 && p[1] > 0xe0 && p[2] > 0xe0) ++light;
    }
  cairo_surface_destroy(image);
  const auto total = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // More than half of all pixels must be background, and more than 50 must be light from the
  // heading.
  EXPECT_GT(green, total / 2);
  EXPECT_GT(light, std::size_t{50});
}

}  // namespace
}  // namespace shell::gtk
