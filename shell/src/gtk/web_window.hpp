#pragma once
// A GTK window holding one web view with the command bridge.
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/channel.hpp"
#include "shell/command.hpp"
#include "shell/window.hpp"

namespace shell::gtk {

class MainLoop;
class WebContext;

// One call from the page. `reply` answers it once, from any thread.
struct IncomingCall {
  std::string name;
  CommandBody body;
  std::string page_url;  // the web view's page, as the engine reports it
  std::uint64_t page = 0;  // the number of the document that called (see WebWindow::page)
  std::function<void(Reply)> reply;
};

struct WebWindowHooks {
  std::function<void(IncomingCall)> on_call;
  std::function<void(const WindowEvent&)> on_event;
  std::function<void()> on_web_process_terminated;
  std::function<void()> on_load_finished;
  // A link or window.open that leaves the application: the web view stays where it is.
  std::function<void(const std::string& uri)> on_external_link;
};

// Set to "1", pages write their console messages to standard error (the engine prints them there).
inline constexpr const char* PAGE_CONSOLE_ENV = "KESTRELON_PAGE_CONSOLE";

// What a page may hold back: events that nobody listens to yet wait for their first listener.
inline constexpr std::size_t MAX_QUEUED_PER_EVENT = 32;
inline constexpr std::size_t MAX_QUEUED_EVENT_NAMES = 128;

class WebWindow {
 public:
  // Main thread only, like every method below.
  static std::shared_ptr<WebWindow> create(MainLoop& loop, WebContext& context, const WindowSettings& settings,
                                           WebWindowHooks hooks);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  const std::string& label() const { return label_; }
  bool alive() const { return window_ != nullptr; }
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

  Result<void> show();
  Result<void> hide();
  Result<void> focus();
  Result<bool> is_visible() const;
  Result<bool> is_fullscreen() const;
  Result<void> set_fullscreen(bool fullscreen);
  Result<WindowGeometry> geometry() const;
  Result<void> apply_geometry(const WindowGeometry& geometry);
  Rect frame() const;  // y grows upwards from the bottom of the screen
  void set_app_paintable(bool paintable);
  Result<void> reload();
  void load(const std::string& uri);
  std::string page_url() const;

  // Events: delivered to the page when it listens to the name, otherwise held for its first listener. Each
  // listener is a callback channel of the page; its id names the listener.
  void emit(const std::string& event, const std::string& payload_json);
  void listen(const std::string& event, Channel channel);
  // A listener whose channel nobody keeps natively (the bridge's own tests).
  void listen(const std::string& event, std::uint64_t id);
  bool unlisten(const std::string& event, std::uint64_t id);

  // The key that admits the bridge's requests on the scheme for the page shown now, and the secret that its
  // calls carry, each made on first use; a new page gets new ones.
  const std::string& bridge_key();
  const std::string& call_secret();
  // The document shown: every page load gets a new number, so messages for a page that is gone are dropped.
  std::uint64_t page() const { return page_; }
  // Hands a message (JSON text) to a callback channel of the page `page`.
  void send_to_channel(std::uint64_t page, std::uint64_t channel, const std::string& message_json);
  // The menu bar above the web view (null: none) and its accelerators, replacing what was there.
  void set_menu_bar(GtkWidget* bar, GtkAccelGroup* accelerators);
  GtkWidget* menu_bar() const { return menu_bar_; }
  // As the user's close button does.
  void close();

  // A button press on the web view whose button has not been released yet: what a page that asks to drag the window
  // from its own press continues. Taking it forgets it, so one press moves the window at most once.
  struct PointerPress {
    guint button = 0;
    double root_x = 0;
    double root_y = 0;
    guint32 time = 0;       // the display's time of the press
    gint64 received_us = 0;  // monotonic
  };
  std::optional<PointerPress> take_pointer_press();

  // Writes a PNG of what the web view shows; `done` gets the error text or empty.
  void snapshot(std::string path, std::function<void(std::string error)> done);

 private:
  WebWindow(MainLoop& loop, std::string label, WebWindowHooks hooks);
  void deliver(const std::string& event, const std::string& payload_json);
  void deliver_held(const std::string& event);
  void connect_signals();
  // The bridge's transport.
  std::function<void(Reply)> message_reply(WebKitScriptMessageReply* reply, JSCContext* context);
  std::string hold_reply(Bytes bytes);
  bool admits(WebKitURISchemeRequest* request);
  void on_bridge_request(WebKitURISchemeRequest* request, std::string_view rest_of_path);
  void forget_page();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
  static gboolean on_call_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);

  MainLoop& loop_;
  WebContext* web_context_ = nullptr;
  std::weak_ptr<WebWindow> self_;
  std::string label_;
  WebWindowHooks hooks_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkBox* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  GtkAccelGroup* accelerators_ = nullptr;
  bool fullscreen_ = false;
  Size last_size_{-1, -1};
  Point last_position_{-1e9, -1e9};
  std::optional<PointerPress> pointer_press_;
  std::uint64_t page_ = 1;
  std::map<std::string, std::map<std::uint64_t, std::optional<Channel>>> listeners_;
  std::map<std::string, std::deque<std::string>> held_events_;
  std::string bridge_key_;                  // of the page shown now; empty until asked for
  std::string call_secret_;                 // of the page shown now; empty until asked for
  std::map<std::string, Bytes> held_replies_;  // byte replies that wait for the page to fetch them, by ticket
};

}  // namespace shell::gtk
