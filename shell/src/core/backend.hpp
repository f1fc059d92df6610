#pragma once
// The seam between the backend-free core and a backend (headless or gtk). Not part of the public API:
// only shell/src/** includes it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/caller.hpp"
#include "shell/hotkey.hpp"
#include "shell/image.hpp"
#include "shell/json.hpp"
#include "shell/menu.hpp"
#include "shell/monitor.hpp"
#include "shell/services.hpp"
#include "shell/theme.hpp"
#include "shell/window.hpp"

namespace shell::detail {

struct AppState;

// Where a command's answer goes: the web view's pending promise. Called once, from any thread.
class ReplyChannel {
 public:
  virtual ~ReplyChannel() = default;
  virtual void deliver(const std::string& command, Reply reply) = 0;
};

// Windows and web views know their application once the core has registered them, so operations can be
// routed to the main thread and events to the right handlers.
class AppLink {
 public:
  void attach(const std::shared_ptr<AppState>& app);
  std::shared_ptr<AppState> app() const;  // null before attach or after the application ended

 private:
  mutable std::mutex link_mutex_;
  std::weak_ptr<AppState> app_;
};

class NativeViewImpl {
 public:
  virtual ~NativeViewImpl() = default;
  virtual std::shared_ptr<NativeViewImpl> superview() = 0;  // null when there is none
  virtual Rect frame() = 0;
  virtual void set_frame(Rect frame) = 0;
  virtual void set_frame_origin(Point origin) = 0;
};

class NativeWindowImpl {
 public:
  virtual ~NativeWindowImpl() = default;
  virtual std::shared_ptr<NativeViewImpl> standard_window_button(WindowButton button) = 0;  // null: none
  virtual Rect frame() = 0;
  virtual void set_opaque(bool opaque) = 0;
  virtual void set_window_background_color() = 0;
};

// Called on the main thread.
class WebviewImpl : public AppLink {
 public:
  virtual ~WebviewImpl() = default;
  virtual const std::string& label() const = 0;
  virtual const std::string& window_label() const = 0;
  virtual Result<void> reload() = 0;
  // Delivers an event to the page as data.
  virtual Result<void> emit(std::string_view event, const Json& payload) = 0;
  // Hands one message (JSON text) to a callback channel of the page `page`; dropped when that page is gone.
  virtual void send_to_channel(std::uint64_t page, std::uint64_t channel, const std::string& message) {
    (void)page, (void)channel, (void)message;
  }
};

// What the window plug-in reports of a window. Positions and sizes in logical units, the screen's origin at the
// top left; multiply by the scale factor for physical pixels.
struct WindowFacts {
  std::string title;
  bool visible = true;
  bool focused = false;
  bool fullscreen = false;
  bool maximized = false;
  bool minimized = false;
  bool decorated = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool always_on_top = false;
  bool enabled = true;
  double scale_factor = 1;
  Point inner_position{};
  Size inner_size{};
  Point outer_position{};
  Size outer_size{};
  Theme theme = Theme::Light;
};

// Where a window's web view is laid out: its top left corner relative to the window's inner area, and its size; in
// logical units.
struct WebviewBounds {
  Point position{};
  Size size{};
};

// Window operations are called on the main thread (the core routes calls from other threads there).
class WindowImpl : public AppLink {
 public:
  virtual ~WindowImpl() = default;
  virtual const std::string& label() const = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_fullscreen() = 0;
  virtual Result<void> set_fullscreen(bool fullscreen) = 0;
  virtual Result<std::shared_ptr<NativeWindowImpl>> native_window() = 0;
  virtual Result<WindowGeometry> geometry() = 0;
  virtual Result<void> apply_geometry(const WindowGeometry& geometry) = 0;
  virtual std::shared_ptr<WebviewImpl> webview() = 0;

  // ---- for the window plug-in (defaults: not offered by this backend)
  virtual Result<WindowFacts> facts() { return fail("this backend cannot describe its windows"); }
  // Maximises, or restores a maximised window (a double click on the title bar).
  virtual Result<void> toggle_maximize() { return fail("this backend cannot maximise windows"); }
  // Moves the window with the pointer from the button press under way.
  virtual Result<void> start_dragging() { return fail("this backend cannot drag windows"); }
  // None follows the application's theme.
  virtual Result<void> set_theme(std::optional<Theme> theme) {
    (void)theme;
    return fail("this backend cannot change a window's theme");
  }

  // ---- for the webview plug-in
  virtual Result<WebviewBounds> webview_bounds() { return fail("this backend cannot tell where its web views are"); }

  // The smallest inner size the window was built with; the core records it when it builds the window.
  void set_min_inner_size(std::optional<Size> size) { min_inner_size_ = size; }
  std::optional<Size> min_inner_size() const { return min_inner_size_; }

  // Handlers added through Window::on_window_event; kept by the core.
  void add_event_handler(WindowEventHandler handler);
  std::vector<WindowEventHandler> event_handlers() const;

 private:
  mutable std::mutex handlers_mutex_;
  std::vector<WindowEventHandler> handlers_;
  std::optional<Size> min_inner_size_;  // set before the window is shared, then only read
};

// ---- what the plug-ins' desktop services carry ----------------------------------------------------------------

// A button of a notification: the id the application hears back and the text the user reads.
struct NotificationAction {
  std::string id;
  std::string title;
  friend bool operator==(const NotificationAction&, const NotificationAction&) = default;
};

// Takes a shown notification off the desktop again. The backend binds it once the notification is shown; a close
// asked for before that happens as soon as it is. Safe from any thread.
class NotificationCloser {
 public:
  void close() {
    std::function<void()> now;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      now = std::move(close_);
    }
    if (now) now();
  }
  // For the backend: how to close it, once it can be.
  void bind(std::function<void()> close) {
    {
      std::lock_guard lock(mutex_);
      if (!closed_) {
        close_ = std::move(close);
        return;
      }
    }
    close();
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::function<void()> close_;
};

struct NotificationContent {
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> icon;   // an icon name or an image file
  std::optional<std::string> sound;  // a sound name or file name hint
  std::vector<NotificationAction> actions{};
  // What became of it, reported from any thread: the user chose one of its actions (only an id offered above), or
  // it closed (expired, dismissed, or gone with its server). Either may never come.
  std::function<void(const std::string& action_id)> on_action{};
  std::function<void()> on_closed{};
  // Set by whoever may want to close it before the user does.
  std::shared_ptr<NotificationCloser> closer{};
};

enum class FileDialogKind { Open, Save };

struct FileDialogRequest {
  FileDialogKind kind = FileDialogKind::Open;
  std::optional<std::string> title;
  std::vector<FileFilter> filters;
  std::optional<std::filesystem::path> directory;  // where it starts
  std::optional<std::string> file_name;            // the name it suggests
  std::optional<std::string> parent_window;        // a window label; none or an unknown label: no parent
  bool can_create_directories = true;
};

// The user's folders (XDG base and user directories). Absent ones are not set up on this system.
struct UserDirs {
  std::filesystem::path home;
  std::filesystem::path config;
  std::filesystem::path data;
  std::filesystem::path cache;
  std::optional<std::filesystem::path> runtime;
  std::optional<std::filesystem::path> executables;
  std::optional<std::filesystem::path> desktop;
  std::optional<std::filesystem::path> documents;
  std::optional<std::filesystem::path> downloads;
  std::optional<std::filesystem::path> music;
  std::optional<std::filesystem::path> pictures;
  std::optional<std::filesystem::path> public_share;
  std::optional<std::filesystem::path> templates;
  std::optional<std::filesystem::path> videos;
};

// Called once, on the main thread: the chosen path, or none after a cancel.
using FileDialogDone = std::move_only_function<void(std::optional<std::filesystem::path>)>;
using ClipboardTextDone = std::move_only_function<void(Result<std::optional<std::string>>)>;
using ClipboardImageDone = std::move_only_function<void(Result<std::optional<Image>>)>;

// What the core needs from a backend. One backend per process, made by make_backend().
class Backend {
 public:
  virtual ~Backend() = default;

  // ---- event loop and main thread
  // Called by build_application; the calling thread is the one that will run the loop.
  virtual Result<void> create_event_loop(const ShellHandle& app) = 0;
  // Runs the loop; `on_ready` is called once from the loop when it is ready. Never returns.
  [[noreturn]] virtual void run(const ShellHandle& app, std::function<void()> on_ready) = 0;
  // Queues work; false once the loop has ended.
  virtual bool post(std::function<void()> work) = 0;
  virtual bool in_main_thread() const = 0;
  virtual std::int64_t now_millis() const = 0;

  // ---- windows and menus (main thread)
  virtual Result<std::shared_ptr<WindowImpl>> build_window(const ShellHandle& app,
                                                           const WindowSettings& settings) = 0;
  virtual Result<void> set_application_menu(const ShellHandle& app, const Menu& menu) = 0;
  // Pops the menu up over the window (at the position in the window's web view, or at the pointer). Returns at
  // once; `chosen` runs on the main thread with the id of the item the user picks, if any.
  virtual Result<void> popup_menu(const std::string& window_label, const Menu& menu, std::optional<Point> at,
                                  std::function<void(std::string_view item_id)> chosen) {
    (void)window_label, (void)menu, (void)at, (void)chosen;
    return fail("this backend cannot pop up menus");
  }
  // The menu of one window, in place of the application menu there. `chosen` runs on the main thread with the id of
  // each item the user picks (predefined items do their own work).
  virtual Result<void> set_window_menu(const std::string& window_label, const Menu& menu,
                                       std::function<void(std::string_view item_id)> chosen) {
    (void)window_label, (void)menu, (void)chosen;
    return fail("this backend cannot set a window's menu");
  }

  // ---- system services
  virtual Result<void> register_hotkey(const ShellHandle& app, const Hotkey& hotkey) = 0;
  // Why the session has no way at all to register system-wide hot keys, once a registration found out.
  virtual std::optional<std::string> hotkeys_unavailable() { return std::nullopt; }

  // ---- desktop services of the plug-ins
  // Safe from any thread.
  virtual Result<void> show_notification(const NotificationContent& notification) = 0;
  // Whether notifications can be shown at all. `answer` runs once, on any thread, within a few seconds; the caller
  // never waits for it.
  virtual void ask_notifications_available(std::function<void(bool)> answer) { answer(true); }
  // The default handler of the URL's scheme; never a shell. Safe from any thread.
  virtual Result<void> open_url(const std::string& url) = 0;
  // Shows the items in the file manager. Safe from any thread.
  virtual Result<void> reveal_in_file_manager(const std::vector<std::filesystem::path>& paths) = 0;
  // Main thread; returns at once and calls `done` when the dialog closes.
  virtual void show_file_dialog(const FileDialogRequest& request, FileDialogDone done) = 0;
  // The clipboard, main thread. Reads answer through `done`, possibly later.
  virtual void read_clipboard_text(ClipboardTextDone done) = 0;
  virtual Result<void> write_clipboard_text(const std::string& text) = 0;
  virtual void read_clipboard_image(ClipboardImageDone done) = 0;
  virtual Result<void> write_clipboard_image(const Image& image) = 0;
  virtual Result<void> clear_clipboard() = 0;
  // The user's configuration directory (XDG_CONFIG_HOME or ~/.config).
  virtual std::filesystem::path user_config_dir() const = 0;
  virtual Result<UserDirs> user_dirs() const { return fail("this backend does not know the user's folders"); }
  // The displays, and the pointer in physical pixels. Main thread.
  virtual Result<std::vector<Monitor>> monitors() { return fail("this backend cannot list the displays"); }
  virtual Result<PhysicalPosition> cursor_position() { return fail("this backend cannot find the pointer"); }
  // The theme of every window of the application; none follows the system. Main thread.
  virtual Result<void> set_app_theme(std::optional<Theme> theme) {
    (void)theme;
    return fail("this backend cannot change the application's theme");
  }

  // Calls the observer each time the computer wakes from sleep; any thread may be the one it runs on.
  virtual Result<void> observe_system_wake(std::function<void()> observer) {
    (void)observer;
    return fail("this backend cannot tell when the computer wakes");
  }

  // ---- the end of the process (main thread, after nobody refused the exit request)
  virtual void exit_process(int code) = 0;
  // Starts the executable again with this process's arguments, then ends this process.
  virtual void restart_process() = 0;
};

// Each application gets its own backend instance; which kind is fixed by the library linked in.
std::unique_ptr<Backend> make_backend();

// ---- what a backend reports to the core (main thread) -------------------------------------------------------

// A call from a web view. The caller is what the backend saw, never what the page claims.
void route_command(const ShellHandle& app, CommandCall call);
// Plug-ins first, then the application's run-event handler.
void dispatch_run_event(const ShellHandle& app, const RunEvent& event);
// Plug-ins first, then the window's own handlers.
void dispatch_window_event(const ShellHandle& app, const Window& window, const WindowEvent& event);
// A focus change: the window event and the run event.
void window_focus_changed(const ShellHandle& app, const std::string& label, bool focused);
// The window is gone: its handlers see DestroyedEvent and find_window no longer finds it.
void window_destroyed(const ShellHandle& app, const std::string& label);
void dispatch_menu_event(const ShellHandle& app, std::string_view item_id);
// The user changed a check item's mark (before its menu event is dispatched); the backend shows it already.
void menu_check_toggled(const ShellHandle& app, std::string_view id, bool checked);
// The predefined Quit: the process ends with status 0; the application is not asked (core/menu.cpp).
void quit_application(const ShellHandle& app);
void dispatch_hotkey(const ShellHandle& app, const Hotkey& hotkey, HotkeyState state);
// The web view's content process ended (crashed or killed): the application's web-view hook.
void webview_content_process_ended(const ShellHandle& app, const Webview& webview);

// The "ready" sequence of run_event_loop for a backend that runs its own loop (the headless start):
// records the run-event handler and returns what to call once the loop is ready.
std::function<void()> prepare_run(const Application& app, RunEventHandler handler);

}  // namespace shell::detail
