// The real Linux desktop: GTK 3 windows holding WebKitGTK web views, on the GLib main loop.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "core/app_state.hpp"
#include "core/reporting_internal.hpp"
#include "gtk/default_apps.hpp"
#include "gtk/dock.hpp"
#include "gtk/context_menu.hpp"
#include "gtk/desktop_services.hpp"
#include "system/restart_plan.hpp"
#include "gtk/event_plugin.hpp"
#include "gtk/gtk_objects.hpp"
#include "gtk/glib_ptr.hpp"
#include "gtk/gtk_start.hpp"
#include "gtk/hotkeys.hpp"
#include "gtk/main_loop.hpp"
#include "gtk/notifier.hpp"
#include "gtk/status_bar.hpp"
#include "gtk/menu_bar.hpp"
#include "gtk/system_wake.hpp"
#include "gtk/web_context.hpp"
#include "shell/acl.hpp"
#include "shell/assets.hpp"
#include "shell/services.hpp"
#include "shell/context.hpp"
#include "shell/format.hpp"
#include "shell/log.hpp"
#include "shell/plugins.hpp"
#include "shell/threads.hpp"
#include "shell/url.hpp"

namespace shell {
namespace gtk {
namespace {

// The target of every log line this backend writes.
constexpr std::string_view LOG_TARGET = "shell::gtk";
// The environment variable naming a PNG file to write once the first page has loaded.
constexpr const char* SCREENSHOT_ENV = "KESTRELON_SCREENSHOT";
// The page has loaded; give its first frame time to be drawn.
constexpr guint SCREENSHOT_DELAY_MS = 500;

// Exposes a window to native-view callers through a weak pointer, so it never keeps a closed
// window alive; once the window is gone, each method does nothing, and frame returns an empty
// Rect.
class GtkNativeWindow final : public detail::NativeWindowImpl {
 public:
  explicit GtkNativeWindow(std::weak_ptr<WebWindow> window) : window_(std::move(window)) {}
  // GTK draws no traffic-light buttons of its own to move.
  std::shared_ptr<detail::NativeViewImpl> standard_window_button(WindowButton) override { return nullptr; }
  Rect frame() override {
    auto window = window_.lock();
    return window ? window->frame() : Rect{};
  }
  // An opaque window lets the theme paint its background; a see-through one paints nothing itself.
  void set_opaque(bool opaque) override {
    if (auto window = window_.lock()) window->set_app_paintable(!opaque);
  }
  // Setting a background colour turns app painting off, the same as an opaque window, so the theme
  // paints the background.
  void set_window_background_color() override {
    if (auto window = window_.lock()) window->set_app_paintable(false);
  }

 private:
  std::weak_ptr<WebWindow> window_;
};

// The application's files, served from its context, which the server keeps alive.
struct AppAssets {
  // The server is built from pointers into the context (its assets and CSP settings). context is
  // declared before server, so it is built first; swapping the two fields would build the server
  // from a context that is still empty.
  explicit AppAssets(std::shared_ptr<const AppContext> app_context)
      : context(std::move(app_context)),
        server(context->assets, PagePolicy{&context->config.security.csp,
                                           context->config.security.csp_modification_exempt}) {}
  // Shared ownership keeps the context alive for as long as the scheme handler holds these assets.
  std::shared_ptr<const AppContext> context;
  AssetServer server;
};

// Answers a request on the application's scheme. The response starts as a plain-text 404, returned
// with the body "not found" when there are no assets or the URI does not parse, and with the
// server's error text when serving fails. Only a served file turns it into a 200 with the file's
// MIME type and body, plus a Content-Security-Policy header when the server gave one.
SchemeResponse serve(const std::shared_ptr<const AppAssets>& assets, const std::string& uri) {
  SchemeResponse response;
  response.status = 404;
  response.content_type = "text/plain";
  auto url = parse_url(uri);
  if (!assets || !url) {
    const std::string text = "not found";
    response.body.assign(text.begin(), text.end());
    return response;
  }
  // Only the URL's path selects the file; the rest of the URL is not passed on.
  auto served = assets->server.serve(url->pathname());
  if (!served) {
    log_message(LogLevel::Error, LOG_TARGET, shell::format("cannot serve {}: {}", uri, served.error().to_string()));
    const auto& text = served.error().to_string();
    response.body.assign(text.begin(), text.end());
    return response;
  }
  response.status = 200;
  response.content_type = served->mime_type;
  if (served->content_security_policy)
    response.headers.emplace_back("Content-Security-Policy", *served->content_security_policy);
  response.body = std::move(served->body);
  return response;
}

// Runs from the load timer. The window may have closed during the delay, hence the weak pointer.
// The outcome goes both to the log and to stderr, so a run that only watches the terminal still
// sees it.
void write_screenshot(const std::weak_ptr<WebWindow>& weak_window, std::string path) {
  auto window = weak_window.lock();
  if (!window) return;
  // path is captured by value because the snapshot's callback may run after this function has
  // returned.
  window->snapshot(path, [path](std::string error) {
    if (error.empty()) {
      log_message(LogLevel::Info, LOG_TARGET, shell::format("screenshot written to {}", path));
      print_stderr(shell::format("screenshot written to {}", path));
    } else {
      log_message(LogLevel::Error, LOG_TARGET, shell::format("cannot write the screenshot {}: {}", path, error));
      print_stderr(shell::format("cannot write the screenshot {}: {}", path, error));
    }
  });
}

// A link that leaves the application opens in the user's browser, as far as the opener's scope allows.
void open_external_link(const ShellHandle& app, const std::string& uri) {
  const auto* context = app.context();
  auto url = parse_url(uri);
  // A URI that does not parse, or an application without a context, is dropped without a log line.
  if (context == nullptr || !url) return;
  const auto href = url->href();
  auto scope = context->grants.global_scopes.find("opener");
  // The opener scope must exist and allow the full href. file URLs are refused whatever the scope
  // says, and each refusal is logged as a warning.
  if (scope == context->grants.global_scopes.end() || url->scheme == "file" || !opener_allows(scope->second, href)) {
    log_message(LogLevel::Warn, LOG_TARGET, shell::format("not allowed to open url {}", href));
    return;
  }
  if (auto opened = open_external_url(app, href); !opened)
    log_message(LogLevel::Error, LOG_TARGET, opened.error().to_string());
}

// A destroyed window, or an icon that pixbuf_of cannot turn into pixels, leaves the window's icon
// as it was.
void set_window_icon(WebWindow& window, const Image& icon) {
  if (!window.alive()) return;
  if (auto pixbuf = pixbuf_of(icon)) gtk_window_set_icon(window.window(), pixbuf.get());
}

// The Backend the framework drives on Linux. create_event_loop must run first: it starts GTK and
// builds the main loop that build_window and the menu callbacks dereference. run then blocks on
// that loop until the process ends. Windows, menus and the theme choice are touched on the main
// thread only. windows_ holds weak pointers, so a closed window drops out without being
// unregistered.
class GtkBackend final : public detail::Backend {
 public:
  Result<void> create_event_loop(const ShellHandle& app) override {
    // gtk_init_check returns false instead of aborting when there is no display, so the failure
    // becomes an error result the caller can report.
    if (!gtk_init_check(nullptr, nullptr))
      return fail("cannot open the display: set DISPLAY, or run under Xvfb");
    loop_ = std::make_unique<MainLoop>();
    // Only a weak pointer to the application state is kept. Callbacks built later can then find
    // out that the application has ended, and they do not keep it alive.
    app_ = app.state().self;
    // An empty variable counts as unset. The path is handed on to the first window built (see
    // build_window).
    if (const char* path = std::getenv(SCREENSHOT_ENV); path != nullptr && *path != '\0') screenshot_path_ = path;
    // The scheme handler owns the assets through a shared pointer; with no context, every request
    // gets the 404 from serve. The second function hands the web context a way to run tasks
    // through start_background_task.
    WebContext::instance(*loop_).set_scheme_handler(
        [assets = app.state().context ? std::make_shared<const AppAssets>(app.state().context) : nullptr](
            const std::string& uri) { return serve(assets, uri); },
        [](std::function<void()> task) { start_background_task(std::move(task)); });
    // The event plug-in is this backend's; build_application registers the framework's other own plug-ins.
    if (auto added = add_plugin(app, event_plugin()); !added) return std::unexpected(added.error());
    // Asks the notification server what it can do now, so no notification waits for that answer later.
    Notifier::instance();
    return {};
  }

  // Never returns. When the loop ends, error reporting is closed, every C output stream is
  // flushed, and _exit(0) ends the process without running static destructors or atexit handlers.
  [[noreturn]] void run(const ShellHandle&, std::function<void()> on_ready) override {
    // A terminate request from the system ends the process; it is not the application's exit request.
    auto quit = [](gpointer loop) -> gboolean {
      static_cast<MainLoop*>(loop)->quit();
      return G_SOURCE_REMOVE;
    };
    // Each signal stops the loop, and its handler removes itself; the code after loop_->run() then
    // ends the process with code 0.
    g_unix_signal_add(SIGTERM, quit, loop_.get());
    g_unix_signal_add(SIGINT, quit, loop_.get());
    // on_ready is posted rather than called, so it runs on the main thread inside the loop, once
    // the loop has started.
    loop_->post(std::move(on_ready));
    loop_->run();
    detail::end_error_reporting();
    std::fflush(nullptr);
    ::_exit(0);
  }

  // Both answer false before create_event_loop has built the loop.
  bool post(std::function<void()> work) override { return loop_ && loop_->post(std::move(work)); }
  bool in_main_thread() const override { return loop_ && loop_->in_main_thread(); }

  std::int64_t now_millis() const override {
    using namespace std::chrono;
    // Wall-clock milliseconds since the epoch, not a steady clock, so the value can jump when the
    // system clock is set.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }

  Result<std::shared_ptr<detail::WindowImpl>> build_window(const ShellHandle&, const WindowSettings& settings) override {
    auto weak_app = app_;
    const std::string label = settings.label;
    // std::exchange hands the screenshot path to this window and clears it, so only the first
    // window built takes a screenshot. E.g. with two windows built at start, the first takes the
    // path and the second gets nullopt.
    auto screenshot = std::make_shared<std::optional<std::string>>(std::exchange(screenshot_path_, std::nullopt));
    // Filled with the window once it exists. The load hook reads it later, which lets a hook built
    // before the window refer to that window.
    auto holder = std::make_shared<std::weak_ptr<WebWindow>>();

    WebWindowHooks hooks;
    // Each hook holds the application weakly and the label by value. A call that arrives after the
    // application has ended is rejected, and events are dropped.
    hooks.on_call = [weak_app, label](IncomingCall call) {
      auto app = weak_app.lock();
      if (!app) return call.reply(Rejection{"the application has ended"});
      route_incoming(ShellHandle(app), label, std::move(call));
    };
    hooks.on_event = [weak_app, label](const WindowEvent& event) {
      auto app = weak_app.lock();
      if (!app) return;
      ShellHandle handle(app);
      // Focus changes and destruction go to their own handlers; any other event is dispatched only
      // while the label still names a window.
      if (const auto* focus = std::get_if<FocusedEvent>(&event)) return detail::window_focus_changed(handle, label, focus->focused);
      if (std::holds_alternative<DestroyedEvent>(event)) return detail::window_destroyed(handle, label);
      if (auto window = find_window(handle, label)) detail::dispatch_window_event(handle, *window, event);
    };
    hooks.on_web_process_terminated = [weak_app, label] {
      auto app = weak_app.lock();
      if (!app) return;
      ShellHandle handle(app);
      log_message(LogLevel::Warn, LOG_TARGET, shell::format("the content process of `{}` ended", label));
      if (auto webview = find_gtk_webview(handle, label)) detail::webview_content_process_ended(handle, Webview(webview));
    };
    hooks.on_external_link = [weak_app](const std::string& uri) {
      if (auto app = weak_app.lock()) open_external_link(ShellHandle(app), uri);
    };
    // Runs on every page load but acts only once: the path is reset before the timer is set, so a
    // reload takes no second screenshot.
    hooks.on_load_finished = [holder, screenshot] {
      if (!*screenshot) return;
      // The pair is released to GLib with the one-shot timer, and the destroy function deletes it
      // when the source is removed after its single run.
      auto job = std::make_unique<std::pair<std::weak_ptr<WebWindow>, std::string>>(*holder, **screenshot);
      screenshot->reset();
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, SCREENSHOT_DELAY_MS,
          [](gpointer data) -> gboolean {
            auto* pending = static_cast<std::pair<std::weak_ptr<WebWindow>, std::string>*>(data);
            write_screenshot(pending->first, pending->second);
            return G_SOURCE_REMOVE;
          },
          job.release(),
          [](gpointer data) { delete static_cast<std::pair<std::weak_ptr<WebWindow>, std::string>*>(data); });
    };

    window_menus_.erase(label);  // that was the menu of a window gone before
    auto window = WebWindow::create(*loop_, WebContext::instance(*loop_), settings, std::move(hooks));
    *holder = window;
    // The icon is set before the window joins windows_ and gets its menu bar; from then on,
    // set_application_menu also redraws this window.
    if (settings.icon) set_window_icon(*window, *settings.icon);
    windows_.push_back(window);
    draw_menu_bar(window);
    // The BackendWindow shares theme_ with every other window, so application-wide and per-window
    // theme changes go through the same ThemeChoice.
    return std::make_shared<BackendWindow>(std::move(window), theme_);
  }

  Result<void> set_application_menu(const ShellHandle&, const Menu& menu) override {
    // Replaces the stored menu, drops expired pointers, then redraws each living window. A window
    // with its own menu keeps it, because draw_menu_bar prefers window_menus_.
    menu_ = menu;
    std::erase_if(windows_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : windows_)
      if (auto window = weak.lock()) draw_menu_bar(window);
    return {};
  }

  Result<void> popup_menu(const std::string& window_label, const Menu& menu, std::optional<Point> at,
                          std::function<void(std::string_view)> chosen) override {
    // Only a window this backend built and that is still alive is found. The popup uses
    // choice_actions, so its item ids go to chosen and not to the application's menu events.
    auto window = window_of(window_label);
    if (!window) return fail(shell::format("the window `{}` does not exist", window_label));
    return popup_context_menu(*window, menu, at, app_name(), choice_actions(window, std::move(chosen)));
  }

  Result<void> set_window_menu(const std::string& window_label, const Menu& menu,
                               std::function<void(std::string_view)> chosen) override {
    auto window = window_of(window_label);
    if (!window) return fail(shell::format("the window `{}` does not exist", window_label));
    // The menu is stored before drawing, so that later redraws, such as those after
    // set_application_menu, keep this window's own menu.
    window_menus_[window_label] = WindowMenu{menu, std::move(chosen)};
    draw_menu_bar(window);
    return {};
  }

  Result<void> register_hotkey(const ShellHandle&, const Hotkey& hotkey) override {
    // The hotkey is copied into the callback, so each press reports the binding that fired;
    // presses after the application has ended are ignored.
    return hotkeys_.bind(hotkey, [weak_app = app_, hotkey](HotkeyState state) {
      if (auto app = weak_app.lock()) detail::dispatch_hotkey(ShellHandle(app), hotkey, state);
    });
  }
  std::optional<std::string> hotkeys_unavailable() override { return hotkeys_.unavailable(); }

  Result<void> show_notification(const detail::NotificationContent& notification) override {
    auto app = app_.lock();
    // The context's default window icon goes along for notifications; it is null when the
    // application or its context is gone.
    return gtk::show_notification(notification, app && app->context ? &app->context->default_window_icon : nullptr);
  }
  void ask_notifications_available(std::function<void(bool)> answer) override {
    Notifier::instance().ask_available(std::move(answer));
  }
  Result<void> open_url(const std::string& url) override { return gtk::open_url(url); }
  Result<void> reveal_in_file_manager(const std::vector<std::filesystem::path>& paths) override {
    return gtk::reveal_in_file_manager(paths);
  }
  void show_file_dialog(const detail::FileDialogRequest& request, detail::FileDialogDone done) override {
    // A parent label that names no living web view leaves the dialog without a parent rather than
    // failing.
    GtkWindow* parent = nullptr;
    if (auto app = app_.lock(); app && request.parent_window)
      if (auto webview = find_gtk_webview(ShellHandle(app), *request.parent_window)) parent = webview->window().window();
    gtk::show_file_dialog(request, parent, std::move(done));
  }
  void read_clipboard_text(detail::ClipboardTextDone done) override { gtk::read_clipboard_text(std::move(done)); }
  Result<void> write_clipboard_text(const std::string& text) override { return gtk::write_clipboard_text(text); }
  void read_clipboard_image(detail::ClipboardImageDone done) override { gtk::read_clipboard_image(std::move(done)); }
  Result<void> write_clipboard_image(const Image& image) override { return gtk::write_clipboard_image(image); }
  Result<void> clear_clipboard() override { return gtk::clear_clipboard(); }
  std::filesystem::path user_config_dir() const override { return gtk::user_config_dir(); }
  Result<detail::UserDirs> user_dirs() const override { return gtk::user_dirs(); }
  Result<std::vector<Monitor>> monitors() override { return list_monitors(); }
  Result<PhysicalPosition> cursor_position() override { return pointer_position(); }
  Result<void> set_app_theme(std::optional<Theme> theme) override { return theme_->set_for_application(theme); }

  Result<void> observe_system_wake(std::function<void()> observer) override {
    return wake_watch_.add(std::move(observer));
  }

  // Same steps as the end of run: reporting is closed and streams are flushed first, because _exit
  // runs no atexit handlers and does not flush stdio buffers.
  void exit_process(int code) override {
    detail::end_error_reporting();
    std::fflush(nullptr);
    ::_exit(code);
  }
  void restart_process() override {
    detail::end_error_reporting();  // the new process starts a session of its own
    std::optional<std::filesystem::path> program;
    // With no application, or no program in the restart plan, start_again reruns this process's
    // own executable.
    if (auto app = app_.lock()) program = detail::restart_plan(app->handle()).program();
    auto restarted = start_again(program);
    // If the new process could not start, the error is logged and printed and this process ends
    // with code 1. exit_process does not return, so the exit with 0 below is reached only when the
    // restart succeeded.
    if (!restarted) {
      log_message(LogLevel::Error, LOG_TARGET, restarted.error().to_string());
      print_stderr(restarted.error().to_string());
      exit_process(1);
    }
    // The restart's own code stays inside: to launchers and service managers this process simply ended well.
    exit_process(0);
  }

 private:
  static void route_incoming(const ShellHandle& app, const std::string& label, IncomingCall call);

  std::unique_ptr<MainLoop> loop_;
  std::weak_ptr<detail::AppState> app_;
  std::optional<std::string> screenshot_path_;
  std::optional<Menu> menu_;
  SystemHotkeys hotkeys_;  // main thread
  // A window's own menu, drawn in place of the application menu, and what its choices do. Main thread.
  struct WindowMenu {
    Menu menu;
    std::function<void(std::string_view)> chosen;
  };
  std::map<std::string, WindowMenu> window_menus_;
  std::vector<std::weak_ptr<WebWindow>> windows_;  // main thread: each draws the application menu

  // Every window shows its own menu, or else the application menu, above its web view; its accelerators work while
  // it has the focus.
  void draw_menu_bar(const std::shared_ptr<WebWindow>& window);
  // What a menu of the page does: an item's id goes to `chosen`, a predefined item does its work on the window.
  // Both run after the toolkit's signal has returned, since they may redraw or end the very menu they came from.
  std::shared_ptr<const MenuBarActions> choice_actions(const std::shared_ptr<WebWindow>& window,
                                                       std::function<void(std::string_view)> chosen);
  std::shared_ptr<WebWindow> window_of(const std::string& label) const;
  std::string app_name() const;
  void run_predefined(const std::weak_ptr<WebWindow>& weak_window, PredefinedRole role, const MenuItem& item);
  std::shared_ptr<ThemeChoice> theme_ = std::make_shared<ThemeChoice>();  // main thread
  gtk::SystemWakeWatch wake_watch_;
};

// Adapts the web view's reply function to the framework's reply channel. deliver ignores its first
// argument and sends the reply straight back through the call it came from.
class BridgeReplyChannel final : public detail::ReplyChannel {
 public:
  explicit BridgeReplyChannel(std::function<void(Reply)> reply) : reply_(std::move(reply)) {}
  void deliver(const std::string&, Reply reply) override { reply_(std::move(reply)); }

 private:
  std::function<void(Reply)> reply_;
};

// A linear search over the weak list that skips expired windows and windows no longer alive, so a
// closed window's label finds nothing even before the list is pruned.
std::shared_ptr<WebWindow> GtkBackend::window_of(const std::string& label) const {
  for (const auto& weak : windows_)
    if (auto window = weak.lock(); window && window->alive() && window->label() == label) return window;
  return nullptr;
}

// Empty text when the application or its context is gone.
std::string GtkBackend::app_name() const {
  auto app = app_.lock();
  return app && app->context ? app->context->config.product_name : std::string();
}

// Builds the actions for a window's own menu or a popup. Item ids go to the given chosen function,
// which is shared so every copy of the action calls the same one; an empty function makes a choice
// do nothing. Predefined roles go through run_predefined.
std::shared_ptr<const MenuBarActions> GtkBackend::choice_actions(const std::shared_ptr<WebWindow>& window,
                                                                 std::function<void(std::string_view)> chosen) {
  auto actions = std::make_shared<MenuBarActions>();
  auto shared_chosen = std::make_shared<const std::function<void(std::string_view)>>(std::move(chosen));
  // The checked state is ignored here; only application-menu choices report check toggles.
  actions->item = [this, shared_chosen](const std::string& id, std::optional<bool>) {
    loop_->post([shared_chosen, id] {
      if (*shared_chosen) (*shared_chosen)(id);
    });
  };
  std::weak_ptr<WebWindow> weak_window = window;
  actions->predefined = [this, weak_window](PredefinedRole role, const MenuItem& item) {
    loop_->post([this, weak_window, role, item] { run_predefined(weak_window, role, item); });
  };
  return actions;
}

void GtkBackend::draw_menu_bar(const std::shared_ptr<WebWindow>& window) {
  // A window's own menu takes the place of the application menu. Each draw builds a new bar and a
  // new accelerator group.
  if (auto own = window_menus_.find(window->label()); own != window_menus_.end()) {
    GtkAccelGroup* accelerators = gtk_accel_group_new();
    GtkWidget* bar =
        build_menu_bar(own->second.menu, accelerators, app_name(), choice_actions(window, own->second.chosen));
    window->set_menu_bar(bar, accelerators);
    g_object_unref(accelerators);
    return;
  }
  // With no application menu set, the window's bar is removed.
  if (!menu_) return window->set_menu_bar(nullptr, nullptr);
  const std::string app_name = this->app_name();
  auto actions = std::make_shared<MenuBarActions>();
  std::weak_ptr<WebWindow> weak_window = window;
  // The choice runs after the toolkit's signal has returned: it may redraw or end the very menu it came from.
  actions->item = [this, weak_app = app_](const std::string& id, std::optional<bool> checked) {
    loop_->post([weak_app, id, checked] {
      auto app = weak_app.lock();
      if (!app) return;
      ShellHandle handle(app);
      if (checked) detail::menu_check_toggled(handle, id, *checked);
      detail::dispatch_menu_event(handle, id);
    });
  };
  actions->predefined = [this, weak_window](PredefinedRole role, const MenuItem& item) {
    loop_->post([this, weak_window, role, item] { run_predefined(weak_window, role, item); });
  };
  GtkAccelGroup* accelerators = gtk_accel_group_new();
  GtkWidget* bar = build_menu_bar(*menu_, accelerators, app_name, std::move(actions));
  window->set_menu_bar(bar, accelerators);
  g_object_unref(accelerators);
}

// Quit and Bring All to Front need no particular window and run while the application lives. Every
// other role needs the menu's own window to be still alive.
void GtkBackend::run_predefined(const std::weak_ptr<WebWindow>& weak_window, PredefinedRole role, const MenuItem& item) {
  auto app = app_.lock();
  if (!app) return;
  if (role == PredefinedRole::Quit) return detail::quit_application(ShellHandle(app));
  if (role == PredefinedRole::BringAllToFront) {
    // Only visible windows are focused, so hidden windows stay hidden.
    for (const auto& weak : windows_)
      if (auto window = weak.lock(); window && window->alive() && gtk_widget_get_visible(GTK_WIDGET(window->window())))
        (void)window->focus();
    return;
  }
  auto window = weak_window.lock();
  if (!window || !window->alive()) return;
  // The editing roles act on the page through WebKit's editing commands; e.g. Copy copies the
  // page's current selection.
  auto edit = [&](const char* command) { webkit_web_view_execute_editing_command(window->view(), command); };
  switch (role) {
    case PredefinedRole::Undo: return edit(WEBKIT_EDITING_COMMAND_UNDO);
    case PredefinedRole::Redo: return edit(WEBKIT_EDITING_COMMAND_REDO);
    case PredefinedRole::Cut: return edit(WEBKIT_EDITING_COMMAND_CUT);
    case PredefinedRole::Copy: return edit(WEBKIT_EDITING_COMMAND_COPY);
    case PredefinedRole::Paste: return edit(WEBKIT_EDITING_COMMAND_PASTE);
    case PredefinedRole::SelectAll: return edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
    case PredefinedRole::Minimize: return gtk_window_iconify(window->window());
    case PredefinedRole::Zoom: (void)toggle_maximize(*window); return;
    case PredefinedRole::Fullscreen: {
      // Fullscreen is flipped only when the window can report its state; an error leaves the
      // window as it is.
      auto fullscreen = window->is_fullscreen();
      if (fullscreen) (void)window->set_fullscreen(!*fullscreen);
      return;
    }
    case PredefinedRole::CloseWindow: return window->close();
    case PredefinedRole::Hide: (void)window->hide(); return;
    case PredefinedRole::About: {
      // Missing about metadata, or metadata without a name, falls back to the product name.
      auto about = item.about.value_or(AboutMetadata{});
      if (!about.name) about.name = app_name();
      return show_about_dialog(window->window(), about);
    }
    default: return;  // Services, Hide Others and Show All are not drawn
  }
}

void GtkBackend::route_incoming(const ShellHandle& app, const std::string& label, IncomingCall call) {
  // Who called is what the web view says: its window and its page, never anything the message claims.
  Caller caller{label, label, std::move(call.page_url), call.page};
  // The reply function moves into the channel, so the command's answer returns through the same
  // web view call that brought it.
  auto channel = std::make_shared<BridgeReplyChannel>(std::move(call.reply));
  detail::route_command(app, CommandCall(std::move(call.name), std::move(call.body), std::move(caller), app,
                                         std::move(channel)));
}

}  // namespace

// The payload is written compactly, and invalid UTF-8 is replaced instead of throwing, so any Json
// value can be sent.
Result<void> BackendWebview::emit(std::string_view event, const Json& payload) {
  if (!window_->alive()) return fail(shell::format("the web view `{}` no longer exists", window_->label()));
  window_->emit(std::string(event), payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  return {};
}

// A window that is gone is reported as an error; otherwise the shared ThemeChoice applies the
// theme to this window.
Result<void> BackendWindow::set_theme(std::optional<Theme> theme) {
  if (!window_->alive()) return fail(shell::format("the window `{}` no longer exists", window_->label()));
  return theme_->set_for_window(theme);
}

// The native window holds the window weakly, so it may outlive it; its methods then do nothing.
Result<std::shared_ptr<detail::NativeWindowImpl>> BackendWindow::native_window() {
  if (!window_->alive()) return fail(shell::format("the window `{}` no longer exists", window_->label()));
  return std::make_shared<GtkNativeWindow>(window_);
}

// Null when no window has the label, or when its web view is not a BackendWebview.
std::shared_ptr<BackendWebview> find_gtk_webview(const ShellHandle& app, const std::string& label) {
  auto window = find_window(app, label);
  if (!window) return nullptr;
  return std::dynamic_pointer_cast<BackendWebview>(window->impl().webview());
}

// prepare_run returns the start function, which is called at once.
void start_for_test(const Application& app, RunEventHandler handler) {
  detail::prepare_run(app, std::move(handler))();
}

}  // namespace gtk

namespace detail {
// On this platform the framework's backend is a GtkBackend, which owns nothing until
// create_event_loop runs.
std::unique_ptr<Backend> make_backend() { return std::make_unique<gtk::GtkBackend>(); }

// Here, beside make_backend, so the linker takes it with the backend.
StatusAreaBackend& status_area_backend(const ShellHandle& app) { return gtk::status_area(app); }
DockBackend& dock_backend(const ShellHandle& app) { return gtk::dock(app); }
DefaultAppsBackend& default_apps_backend(const ShellHandle& app) { return gtk::default_apps(app); }
}  // namespace detail

}  // namespace shell
