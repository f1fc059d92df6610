#pragma once
// The headless backend: deterministic and in-process, for tests. The test thread is the main thread (the
// thread that builds the application); work posted to the main thread waits until the test pumps it.
//
//   auto app = shell::build_application(std::move(builder), nullptr);
//   auto& headless = shell::headless::of(app->handle());
//   headless.start(*app, handler);                   // ready: setup hook, then the ready event
//   auto reply = headless.invoke("main", "kestrelon-app://localhost/", "get_device_context", shell::Json::object());
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/channel.hpp"
#include "shell/command.hpp"
#include "shell/hotkey.hpp"
#include "shell/log.hpp"
#include "shell/menu.hpp"
#include "shell/monitor.hpp"
#include "shell/theme.hpp"
#include "shell/reporting.hpp"
#include "shell/window.hpp"
#include "shell_headless/services.hpp"

namespace shell::headless {

// Every fallible backend operation, for the failure switches.
enum class Operation {
  CreateEventLoop,
  SetApplicationMenu,
  BuildWindow,
  Show,
  Hide,
  Focus,
  IsVisible,
  IsFullscreen,
  SetFullscreen,
  NativeWindow,
  Geometry,
  ApplyGeometry,
  Emit,
  Reload,
  RegisterHotkey,
  // desktop services of the plug-ins (see services.hpp)
  ShowNotification,
  OpenUrl,
  RevealItems,
  ReadClipboard,
  WriteClipboard,
  SetTheme,
  // the window plug-in
  DescribeWindow,
  ToggleMaximize,
  StartDragging,
  SetWindowTheme,
  Monitors,
  CursorPosition,
  // the system's notifications
  ObserveSystemWake,
  // menus of the page
  PopupMenu,
  SetWindowMenu,
};

// ---- the model -----------------------------------------------------------------------------------------------

// A native view: a frame and a place in a superview hierarchy. Tests may change both.
class ViewModel {
 public:
  explicit ViewModel(std::string name, Rect frame = {}) : name_(std::move(name)), frame_(frame) {}
  const std::string& name() const { return name_; }
  Rect frame() const;
  void set_frame(Rect frame);
  std::shared_ptr<ViewModel> superview() const;
  void set_superview(std::shared_ptr<ViewModel> superview);

 private:
  std::string name_;
  mutable std::mutex mutex_;
  Rect frame_;
  std::shared_ptr<ViewModel> superview_;
};

// The native window behind a window: its frame and its three standard buttons, which sit in a title-bar view
// inside the window's frame view.
class NativeWindowModel {
 public:
  explicit NativeWindowModel(Rect frame);
  Rect frame() const;
  void set_frame(Rect frame);
  // Null once removed.
  std::shared_ptr<ViewModel> button(WindowButton button) const;
  void remove_button(WindowButton button);
  std::shared_ptr<ViewModel> title_bar() const { return title_bar_; }
  std::optional<bool> opaque() const;
  bool background_color_set() const;
  void set_opaque(bool opaque);
  void set_window_background_color();

 private:
  mutable std::mutex mutex_;
  Rect frame_;
  std::shared_ptr<ViewModel> frame_view_;
  std::shared_ptr<ViewModel> title_bar_;
  std::map<WindowButton, std::shared_ptr<ViewModel>> buttons_;
  std::optional<bool> opaque_;
  bool background_color_set_ = false;
};

struct EmittedEvent {
  std::string event;
  Json payload;
};

// A message the native side sent to a callback channel of the page.
struct ChannelMessage {
  std::uint64_t channel;
  Json message;
};

class WebviewModel {
 public:
  WebviewModel(std::string label, std::string window_label)
      : label_(std::move(label)), window_label_(std::move(window_label)) {}
  const std::string& label() const { return label_; }
  const std::string& window_label() const { return window_label_; }
  std::vector<EmittedEvent> emitted() const;
  void record_emit(EmittedEvent event);
  void clear_emitted();
  int reload_count() const;
  void count_reload();
  // The document shown: a new page load gets a new number, and the channels of the old one go with it.
  std::uint64_t page() const;
  void load_new_page();
  // Messages that reached the current page's channels, in order.
  std::vector<ChannelMessage> channel_messages() const;
  void record_channel_message(std::uint64_t page, ChannelMessage message);
  // The page's event listeners ("plugin:event|listen"), each kept by its channel: event name → channel ids.
  void listen(const std::string& event, Channel channel);
  void unlisten(const std::string& event, std::uint64_t id);
  std::map<std::string, std::vector<std::uint64_t>> listeners() const;
  std::vector<Channel> listening(const std::string& event) const;

 private:
  std::string label_;
  std::string window_label_;
  mutable std::mutex mutex_;
  std::vector<EmittedEvent> emitted_;
  int reloads_ = 0;
  std::uint64_t page_ = 1;
  std::vector<ChannelMessage> channel_messages_;
  std::map<std::string, std::map<std::uint64_t, Channel>> listeners_;
};

// A window as the backend keeps it. Changed only on the main thread.
struct WindowModel {
  WindowSettings settings;
  WindowGeometry geometry;  // its visible and fullscreen fields are the window's state
  bool focused = false;
  int show_count = 0;
  // What else the window plug-in reads; tests may change it.
  bool minimized = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool always_on_top = false;
  bool enabled = true;
  double scale_factor = 1;
  std::optional<Theme> theme;  // none: the application's
  int drags = 0;               // start_dragging calls
  std::shared_ptr<NativeWindowModel> native;
  std::shared_ptr<WebviewModel> webview;
};

// A context menu popped up over a window.
struct PoppedUpMenu {
  std::string window;
  Menu menu;
  std::optional<Point> at;  // none: at the pointer
};

// ---- replies -------------------------------------------------------------------------------------------------

struct RecordedReply {
  std::string command;
  Caller caller;
  Reply reply;
};

// One call's answer, as the page would receive it.
class PendingReply {
 public:
  bool answered() const;
  std::optional<Reply> reply() const;
  void deliver(Reply reply);
  // How many times the page was answered; a correct framework answers exactly once.
  int answer_count() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Reply> reply_;
  int answers_ = 0;
};

// ---- the backend -----------------------------------------------------------------------------------------------

class Headless {
 public:
  struct State;
  explicit Headless(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Main-thread queue. Nothing runs before start(); pump() runs what is queued (including what that work
  // queues) and returns how many items ran.
  std::size_t pump();
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // The ready sequence of the event loop without the loop: setup hook, then the ready event.
  void start(const Application& app, RunEventHandler handler);
  // The loop ends: queued work is dropped and later posts fail.
  void end_loop();
  bool loop_started() const;
  bool loop_ended() const;
  // The code of an exit request that nobody prevented.
  std::optional<int> exit_code() const;

  // Wall clock (milliseconds since 1970); the real clock until set.
  void set_now_millis(std::int64_t now);
  void set_clock(std::function<std::int64_t()> clock);

  // Failure switches: while set, the operation fails with the text.
  void set_failure(Operation operation, std::string text);
  void clear_failure(Operation operation);

  // Windows, in creation order.
  std::vector<std::string> window_labels() const;
  std::shared_ptr<WindowModel> window(const std::string& label) const;
  std::shared_ptr<WebviewModel> webview(const std::string& label) const;
  // Every event emitted to the web view of that label.
  std::vector<EmittedEvent> emitted(const std::string& webview_label) const;

  std::optional<Menu> application_menu() const;
  std::optional<Menu> window_menu(const std::string& label) const;
  // The user picks an item of the window's own menu by id; false when the window has none. Runs on the main thread.
  bool choose_window_menu_item(const std::string& window_label, const std::string& item_id);
  // Context menus, in the order they popped up. The last one stays open until the user picks an item of it (by
  // id) or dismisses it (none); false when no menu is open. Runs on the main thread.
  std::vector<PoppedUpMenu> popups() const;
  bool choose_popup_item(std::optional<std::string> item_id);
  std::vector<Hotkey> registered_hotkeys() const;
  // A session without system-wide hot keys: while set, every registration fails with the reason, and
  // hotkeys_unavailable gives it.
  void set_hotkeys_unavailable(std::optional<std::string> reason);

  // The displays (one 1920×1080 primary display until set) and the pointer, in physical pixels.
  void set_monitors(std::vector<Monitor> monitors);
  void set_cursor_position(PhysicalPosition position);

  // Notifications, opened URLs, file dialogs, clipboard, configuration directory, restarts.
  Services& services() const;

  // Recorders of the process-wide outputs since this backend was made.
  std::vector<LogRecord> log_records() const;
  std::vector<std::string> stdout_lines() const;
  std::vector<std::string> stderr_lines() const;
  std::vector<CapturedEvent> error_reports() const;

  // Commands as the page sends them. invoke pumps until the call is answered (or the timeout passes).
  std::shared_ptr<PendingReply> send_command(const std::string& window_label, const std::string& url,
                                             const std::string& name, CommandBody body);
  std::optional<Reply> invoke(const std::string& window_label, const std::string& url, const std::string& name,
                              CommandBody body, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  std::vector<RecordedReply> replies() const;

  // What the system does.
  void simulate_run_event(const RunEvent& event);
  // True when a handler prevented the exit; otherwise the exit code is recorded and the loop ends.
  bool simulate_exit_requested(std::optional<int> code);
  void simulate_window_event(const std::string& label, const WindowEvent& event);
  // The user closes the window: true when it closed (nobody prevented it).
  bool simulate_close_requested(const std::string& label);
  void simulate_focus(const std::string& label, bool focused);
  // The user chooses the item: a check item's mark flips first, as the platform flips it.
  void simulate_menu_event(const std::string& item_id);
  // The user chooses a predefined item. Quit ends the loop with status 0 without asking the run-event handler;
  // the others are the platform's own work, which this backend does not model.
  void simulate_predefined_item(PredefinedRole role);
  // Delivered only for a registered hot key, as the system would; false otherwise.
  bool simulate_hotkey(const Hotkey& hotkey, HotkeyState state);
  void simulate_content_process_ended(const std::string& webview_label);
  // The computer wakes from sleep: every wake observer runs, on the calling thread.
  void simulate_system_wake();
  std::size_t system_wake_observers() const;

 private:
  std::shared_ptr<State> state_;
};

// The headless backend of an application built in this process.
Headless& of(const ShellHandle& app);

// Failures of the operations that run while build_application makes the backend (CreateEventLoop,
// SetApplicationMenu...): every backend made from now on starts with these switches set.
void set_failure_for_new_backends(Operation operation, std::string text);
void clear_failures_for_new_backends();

}  // namespace shell::headless
