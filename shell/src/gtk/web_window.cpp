/*
 * Runs one toplevel GTK window that holds a WebKit view of the application's pages, together with
 * the bridge that carries page calls to native code and back. Windows come only from create, which
 * sets up two script-message handlers and the injected scripts, opens the view's bridge door and
 * loads the page. A call arrives either as a script message prefixed with the page's call secret
 * or as a POST to the bridge path carrying the page's key. Both kinds reach hooks_.on_call with a
 * reply function that answers once, on the main thread. Each committed load bumps page_ and drops
 * the key, secret, held replies and listeners.
 */
#include "gtk/web_window.hpp"

#include <cairo.h>

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "gtk/bridge_scripts.hpp"
#include "gtk/glib_ptr.hpp"
#include "gtk/js_message.hpp"
#include "gtk/main_loop.hpp"
#include "gtk/opener_script.hpp"
#include "gtk/web_context.hpp"
#include "shell/format.hpp"
#include "shell/url.hpp"

namespace shell::gtk {
namespace {

// A reply the page waits for. The engine's objects are touched on the main thread only, so the last owner
// hands the reply back there; a call dropped unanswered still settles the page's promise.
class PendingReply {
 public:
  // deliver_ is called at most once: either by answer or, for a reply that is never answered, by
  // the destructor.
  explicit PendingReply(std::function<void(Reply)> deliver) : deliver_(std::move(deliver)) {}
  ~PendingReply() {
    if (!answered_) answer(Rejection{"the command was dropped without a reply"});
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Later answers are dropped, so the page sees only the first one.
  void answer(Reply reply) {
    if (answered_) return;
    answered_ = true;
    deliver_(std::move(reply));
  }

 private:
  std::function<void(Reply)> deliver_;  // main thread
  bool answered_ = false;
};

// Deleter for the shared reply. Deleting it may deliver the dropped-call rejection, which touches
// engine objects, so off the main thread the delete is posted to the loop instead.
struct DeleteOnMainThread {
  MainLoop* loop;
  void operator()(PendingReply* pending) const {
    if (loop->in_main_thread()) {
      delete pending;
      return;
    }
    // When the loop has ended the process is on its way out; the reply is left behind on purpose.
    loop->post([pending] { delete pending; });
  }
};

// `deliver` answers on the main thread, once; the function returned may be called from any thread.
std::function<void(Reply)> make_reply_function(MainLoop& loop, std::function<void(Reply)> deliver) {
  // The custom deleter travels into the shared pointer. Wherever the last copy of the returned
  // function is dropped, the PendingReply dies on the main thread, and a page left unanswered
  // still gets its rejection.
  std::unique_ptr<PendingReply, DeleteOnMainThread> owned(
      std::make_unique<PendingReply>(std::move(deliver)).release(), DeleteOnMainThread{&loop});
  std::shared_ptr<PendingReply> pending(std::move(owned));
  // The loop is captured by reference and must outlive every copy of this function.
  return [pending, &loop](Reply answer) mutable {
    if (loop.in_main_thread()) {
      pending->answer(std::move(answer));
      return;
    }
    // An answer from another thread is posted. The copy of pending inside the task keeps the reply
    // alive until the task runs.
    loop.post([pending, answer = std::move(answer)]() mutable { pending->answer(std::move(answer)); });
  };
}

std::string random_hex(std::size_t bytes) {
  std::string random(bytes, '\0');
  // getrandom may fill less than it was asked for or be interrupted. The loop keeps going until
  // every byte is filled and stops the process on any other error.
  for (std::size_t filled = 0; filled < random.size();) {
    const auto got = ::getrandom(random.data() + filled, random.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fatal("failed to get random bytes");
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(random.size() * 2);
  // Each byte becomes two lowercase digits, high nibble first: 0xa7 gives "a7". The text is
  // therefore twice as long as the byte count.
  for (const auto byte : random) {
    hex.push_back(DIGITS[static_cast<unsigned char>(byte) >> 4]);
    hex.push_back(DIGITS[static_cast<unsigned char>(byte) & 15]);
  }
  return hex;
}

// Compares in time that depends on the lengths only.
bool same_key(std::string_view given, std::string_view expected) {
  // Unequal lengths return at once. Equal ones are compared in full by ORing every byte
  // difference, so no early exit reveals how many leading characters matched.
  if (given.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i)
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return difference == 0;
}

void finish_bridge_request(WebKitURISchemeRequest* request, std::string_view kind, Bytes body) {
  SchemeResponse response;
  // Any kind other than bytes or json is sent as text/plain. The page reads the kind from the
  // reply header, and no-store keeps the engine from caching the answer.
  response.content_type = kind == "bytes"  ? "application/octet-stream"
                          : kind == "json" ? "application/json"
                                           : "text/plain";
  response.headers.emplace_back(bridge::REPLY_HEADER, std::string(kind));
  response.headers.emplace_back("Cache-Control", "no-store");
  response.body = std::move(body);
  finish_scheme_request(request, std::move(response));
}

void finish_bridge_request(WebKitURISchemeRequest* request, Reply reply) {
  if (auto* bytes = std::get_if<Bytes>(&reply)) {
    // Bytes over the call limit turn into a rejection that names their size, instead of going to
    // the page.
    if (bytes->size() > MAX_BODY_BYTES)
      return finish_bridge_request(request, Rejection{reply_too_large_text(bytes->size())});
    return finish_bridge_request(request, "bytes", std::move(*bytes));
  }
  if (auto* rejection = std::get_if<Rejection>(&reply))
    return finish_bridge_request(request, "error", Bytes(rejection->text.begin(), rejection->text.end()));
  // Invalid UTF-8 in strings is replaced while dumping, rather than throwing.
  const auto text = std::get<Json>(reply).dump(-1, ' ', false, Json::error_handler_t::replace);
  finish_bridge_request(request, "json", Bytes(text.begin(), text.end()));
}

void return_reply_text(WebKitScriptMessageReply* reply, JSCContext* context, std::string_view text) {
  // The text is copied into a GBytes and becomes a JavaScript string, which the engine hands to
  // the page as the message's reply.
  GBytesPtr bytes(g_bytes_new(text.data(), text.size()));
  GObjectPtr<JSCValue> value(jsc_value_new_string_from_bytes(context, bytes.get()));
  webkit_script_message_reply_return_value(reply, value.get());
}

// The whole body of a request; never more than a call may carry is read. Room for the size the page states
// is made first, so a body of that size lands in one buffer; the body may still be shorter or longer. It comes
// through a small buffer rather than straight into zero-filled room, which would cost a second pass over it.
std::expected<Bytes, std::string> read_body(WebKitURISchemeRequest* request, std::size_t stated_size) {
  GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  Bytes body;
  // A request with no body yields an empty one, not an error.
  if (!stream) return body;
  // The stated size is capped at the limit before reserving, so a page cannot make this allocate
  // beyond the cap by stating a huge size.
  body.reserve(std::min(stated_size, MAX_BODY_BYTES) + 1);
  constexpr std::size_t CHUNK = 64 * 1024;
  const auto chunk = std::make_unique_for_overwrite<std::uint8_t[]>(CHUNK);
  for (;;) {
    GError* raw_error = nullptr;
    const gssize got = g_input_stream_read(stream.get(), chunk.get(), CHUNK, nullptr, &raw_error);
    if (got < 0) {
      GErrorPtr error(raw_error);
      return std::unexpected(shell::format("the command body cannot be read: {}", error ? error->message : ""));
    }
    if (got == 0) return body;
    body.insert(body.end(), chunk.get(), chunk.get() + got);
    // The check runs after each chunk, so a body over the limit stops the reading with a too-large
    // error instead of growing further.
    if (body.size() > MAX_BODY_BYTES) return std::unexpected(body_too_large_text());
  }
}

// The size a bridge request states for its body; none when it states none or something else.
std::optional<std::size_t> stated_body_size(SoupMessageHeaders* headers) {
  const char* text = soup_message_headers_get_one(headers, bridge::SIZE_HEADER);
  if (text == nullptr) return std::nullopt;
  const std::string_view digits(text);
  std::size_t size = 0;
  // from_chars accepts only plain digits: "1024" gives 1024, while "", "-5", " 12", "12kB" or a
  // value too large for size_t all give none.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return size;
}

// A window's page is a path of the application unless it is a whole URL.
std::string app_page_uri(const std::string& url) {
  // A string that parse_url accepts is kept as it is; anything else is treated as a path.
  // "/settings" and "settings" both become the application origin followed by "/settings", because
  // every leading slash is stripped.
  if (parse_url(url)) return url;
  std::string_view path = url;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(APP_ORIGIN) + "/" + std::string(path);
}

void add_bridge_scripts(WebKitUserContentManager* content) {
  // Both scripts run at document start, in the top frame only, and only on URLs that match the
  // application's origin. One goes to the bridge world and the other to the page world.
  const std::string pattern = std::string(APP_ORIGIN) + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  const std::string world_source = bridge::world_script();
  const std::string page_source = bridge::page_script();
  auto* world_script = webkit_user_script_new_for_world(world_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                        bridge::WORLD_NAME, allow, nullptr);
  auto* page_script = webkit_user_script_new(page_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, world_script);
  webkit_user_content_manager_add_script(content, page_script);
  // The content manager holds its own reference once a script is added, so these references are
  // dropped here.
  webkit_user_script_unref(world_script);
  webkit_user_script_unref(page_script);
}

void add_opener_script(WebKitUserContentManager* content) {
  const std::string pattern = std::string(APP_ORIGIN) + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  const std::string source(opener::PAGE_SCRIPT);
  auto* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace

WebWindow::WebWindow(MainLoop& loop, std::string label, WebWindowHooks hooks)
    : loop_(loop), label_(std::move(label)), hooks_(std::move(hooks)) {}

std::shared_ptr<WebWindow> WebWindow::create(MainLoop& loop, WebContext& context, const WindowSettings& settings,
                                             WebWindowHooks hooks) {
  // The constructor is private: windows exist only as shared objects made here.
  std::shared_ptr<WebWindow> self(std::unique_ptr<WebWindow>(new WebWindow(loop, settings.label, std::move(hooks))));
  // self_ is set before anything else, because reply functions made later capture it as a weak
  // pointer.
  self->self_ = self;
  self->web_context_ = &context;

  self->content_ = webkit_user_content_manager_new();
  // The bridge-world handler answers key and secret requests. The call handler below is registered
  // with no world, which is the page world, where any frame can reach it.
  g_signal_connect(self->content_, "script-message-with-reply-received::kestrelon", G_CALLBACK(&WebWindow::on_message),
                   self.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(self->content_, bridge::HANDLER_NAME,
                                                                         bridge::WORLD_NAME);
  g_signal_connect(self->content_, "script-message-with-reply-received::kestrelon_call",
                   G_CALLBACK(&WebWindow::on_call_message), self.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(self->content_, bridge::CALL_HANDLER_NAME,
                                                                         nullptr);
  add_bridge_scripts(self->content_);
  add_opener_script(self->content_);

  // The view is built with the process's context and this window's content manager, so it gets the
  // custom scheme and the injected scripts.
  self->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                             "user-content-manager", self->content_, nullptr));
  // Diagnostics: the page's console messages on the program's standard error, for whoever runs or tests it.
  if (const char* console = std::getenv(PAGE_CONSOLE_ENV); console != nullptr && std::string_view(console) == "1")
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(self->view_), TRUE);
  self->window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(self->window_, settings.title.c_str());
  gtk_window_set_default_size(self->window_, static_cast<int>(settings.inner_size.width),
                              static_cast<int>(settings.inner_size.height));
  if (settings.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(settings.min_inner_size->width);
    hints.min_height = static_cast<int>(settings.min_inner_size->height);
    gtk_window_set_geometry_hints(self->window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (settings.center) gtk_window_set_position(self->window_, GTK_WIN_POS_CENTER);
  if (settings.transparent) {
    auto* screen = gtk_widget_get_screen(GTK_WIDGET(self->window_));
    // Without an RGBA visual the window stays opaque, but the view's background is still cleared.
    if (auto* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(self->window_), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(self->window_), TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(self->view_, &clear);
  }
  // A box, so a menu bar can stand above the web view.
  self->box_ = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  // pack_end puts the view at the bottom, so a menu bar added later with pack_start lands above
  // it.
  gtk_box_pack_end(self->box_, GTK_WIDGET(self->view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(self->window_), GTK_WIDGET(self->box_));
  gtk_widget_show(GTK_WIDGET(self->box_));
  self->connect_signals();
  // The door holds only a weak pointer, so it does not keep the window alive. Once the window is
  // gone, its requests are refused.
  context.open_bridge_door(self->view_, [weak = std::weak_ptr<WebWindow>(self), door_keeper = &context](
                                             WebKitURISchemeRequest* request, std::string_view route) {
    if (auto window = weak.lock()) return window->on_bridge_request(request, route);
    door_keeper->refuse_bridge_request(request);
  });
  gtk_widget_show(GTK_WIDGET(self->view_));
  if (settings.visible) gtk_widget_show(GTK_WIDGET(self->window_));
  // The page is loaded last, after the signals and the door are in place, so the first load's
  // events and bridge requests find them.
  webkit_web_view_load_uri(self->view_, app_page_uri(settings.url).c_str());
  return self;
}

WebWindow::~WebWindow() {
  // Every handler that has this window as data is disconnected before anything is torn down, so
  // destroying the widget below does not run on_destroy on a half-destroyed object.
  g_signal_handlers_disconnect_by_data(content_, this);
  if (accelerators_ != nullptr) g_object_unref(accelerators_);
  // window_ is still set only when on_destroy has not run. In that case the door and the widget
  // are this destructor's to close.
  if (window_ != nullptr) {
    web_context_->close_bridge_door(view_);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  g_object_unref(content_);
}

void WebWindow::connect_signals() {
  // Every handler gets the raw this pointer; the destructor and on_destroy disconnect them by that
  // same pointer.
  g_signal_connect(window_, "delete-event", G_CALLBACK(&WebWindow::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&WebWindow::on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&WebWindow::on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&WebWindow::on_window_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&WebWindow::on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&WebWindow::on_focus_out), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&WebWindow::on_button_press), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(&WebWindow::on_button_release), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&WebWindow::on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebWindow::on_terminated), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebWindow::on_decide_policy), this);
}

namespace {
Result<void> gone(const std::string& label) { return fail("the window `" + label + "` no longer exists"); }
}  // namespace

void WebWindow::set_menu_bar(GtkWidget* bar, GtkAccelGroup* accelerators) {
  if (!alive()) {
    // A dead window cannot take the bar, so a floating one is sunk and then released to free it.
    if (bar != nullptr) {
      g_object_ref_sink(bar);
      g_object_unref(bar);
    }
    return;
  }
  // The old bar is destroyed, and the old accelerator group is detached and released, before the
  // new ones are taken.
  if (menu_bar_ != nullptr) gtk_widget_destroy(menu_bar_);
  if (accelerators_ != nullptr) {
    gtk_window_remove_accel_group(window_, accelerators_);
    g_object_unref(accelerators_);
  }
  menu_bar_ = bar;
  accelerators_ = accelerators;
  if (accelerators_ != nullptr) {
    // The window keeps its own reference through this one, which set_menu_bar or the destructor
    // releases.
    g_object_ref(accelerators_);
    gtk_window_add_accel_group(window_, accelerators_);
  }
  if (menu_bar_ != nullptr) gtk_box_pack_start(box_, menu_bar_, FALSE, FALSE, 0);
}

void WebWindow::close() {
  // gtk_window_close raises delete-event, so the hook in on_delete may still keep the window open.
  if (alive()) gtk_window_close(window_);
}

std::optional<WebWindow::PointerPress> WebWindow::take_pointer_press() {
  // on_button_press records a press and the release of the same button clears it. This therefore
  // gives, once, the press of a button that has not yet been released.
  return std::exchange(pointer_press_, std::nullopt);
}

Result<void> WebWindow::show() {
  if (!alive()) return gone(label_);
  gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

Result<void> WebWindow::hide() {
  if (!alive()) return gone(label_);
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}

Result<void> WebWindow::focus() {
  if (!alive()) return gone(label_);
  gtk_window_present(window_);
  return {};
}

Result<bool> WebWindow::is_visible() const {
  if (!alive()) return std::unexpected(gone(label_).error());
  return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE;
}

Result<bool> WebWindow::is_fullscreen() const {
  // fullscreen_ follows on_window_state, so right after set_fullscreen it may still give the old
  // state.
  if (!alive()) return std::unexpected(gone(label_).error());
  return fullscreen_;
}

Result<void> WebWindow::set_fullscreen(bool fullscreen) {
  if (!alive()) return gone(label_);
  if (fullscreen)
    gtk_window_fullscreen(window_);
  else
    gtk_window_unfullscreen(window_);
  return {};
}

Result<WindowGeometry> WebWindow::geometry() const {
  if (!alive()) return std::unexpected(gone(label_).error());
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(window_, &width, &height);
  gtk_window_get_position(window_, &x, &y);
  WindowGeometry geometry;
  geometry.size = {static_cast<double>(width), static_cast<double>(height)};
  geometry.position = {static_cast<double>(x), static_cast<double>(y)};
  geometry.maximized = gtk_window_is_maximized(window_) != FALSE;
  geometry.visible = gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE;
  geometry.decorated = gtk_window_get_decorated(window_) != FALSE;
  geometry.fullscreen = fullscreen_;
  return geometry;
}

Result<void> WebWindow::apply_geometry(const WindowGeometry& geometry) {
  if (!alive()) return gone(label_);
  // A size below one pixel in either dimension leaves the size unchanged. Position, decoration,
  // maximizing and visibility are always applied.
  if (geometry.size.width >= 1 && geometry.size.height >= 1)
    gtk_window_resize(window_, static_cast<int>(geometry.size.width), static_cast<int>(geometry.size.height));
  gtk_window_move(window_, static_cast<int>(geometry.position.x), static_cast<int>(geometry.position.y));
  gtk_window_set_decorated(window_, geometry.decorated ? TRUE : FALSE);
  if (geometry.maximized)
    gtk_window_maximize(window_);
  else
    gtk_window_unmaximize(window_);
  // The request is compared with the last state the window reported; the new state arrives later
  // through on_window_state.
  if (geometry.fullscreen != fullscreen_) (void)set_fullscreen(geometry.fullscreen);
  if (geometry.visible)
    gtk_widget_show(GTK_WIDGET(window_));
  else
    gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}

Rect WebWindow::frame() const {
  if (!alive()) return {};
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(window_, &width, &height);
  gtk_window_get_position(window_, &x, &y);
  GdkRectangle screen{0, 0, 0, 0};
  auto* display = gtk_widget_get_display(GTK_WIDGET(window_));
  if (auto* monitor = gdk_display_get_primary_monitor(display))
    gdk_monitor_get_geometry(monitor, &screen);
  // y is flipped to count up from the primary monitor's bottom edge. A monitor at y 0 and 1080
  // high, with a window at y 100 and 600 high, gives 1080 − 700 = 380. Without a primary monitor
  // the edge is 0, which gives −(y + height).
  const double bottom_up_y = static_cast<double>(screen.y + screen.height) - (y + height);
  return Rect{{static_cast<double>(x), bottom_up_y}, {static_cast<double>(width), static_cast<double>(height)}};
}

void WebWindow::set_app_paintable(bool paintable) {
  if (alive()) gtk_widget_set_app_paintable(GTK_WIDGET(window_), paintable ? TRUE : FALSE);
}

Result<void> WebWindow::reload() {
  if (!alive()) return gone(label_);
  webkit_web_view_reload(view_);
  return {};
}

void WebWindow::load(const std::string& uri) {
  if (alive()) webkit_web_view_load_uri(view_, app_page_uri(uri).c_str());
}

std::string WebWindow::page_url() const {
  if (!alive()) return {};
  const char* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr ? uri : "";
}

void WebWindow::emit(const std::string& event, const std::string& payload_json) {
  auto found = listeners_.find(event);
  // If a listener is present the event goes out now; otherwise its payload waits until someone
  // listens.
  if (found != listeners_.end() && !found->second.empty()) {
    deliver(event, payload_json);
    return;
  }
  auto held = held_events_.find(event);
  // Only new event names count against the name cap; a name that is already held always keeps its
  // queue.
  if (held == held_events_.end()) {
    if (held_events_.size() >= MAX_QUEUED_EVENT_NAMES) return;  // a flood of names nobody listens to
    held = held_events_.emplace(event, std::deque<std::string>{}).first;
  }
  // Each name keeps its newest MAX_QUEUED_PER_EVENT payloads, dropping the oldest first.
  if (held->second.size() >= MAX_QUEUED_PER_EVENT) held->second.pop_front();
  held->second.push_back(payload_json);
}

void WebWindow::listen(const std::string& event, Channel channel) {
  const auto id = channel.id();
  // A listener with the same id replaces the old one. Payloads held for the event then go out to
  // all of its listeners.
  listeners_[event].insert_or_assign(id, std::move(channel));
  deliver_held(event);
}

void WebWindow::listen(const std::string& event, std::uint64_t id) {
  // This listener has an id but no channel object. deliver addresses listeners by id only, so it
  // hears the event as well.
  listeners_[event].insert_or_assign(id, std::nullopt);
  deliver_held(event);
}

void WebWindow::deliver_held(const std::string& event) {
  auto held = held_events_.find(event);
  if (held == held_events_.end()) return;
  // The queue is moved out and erased before delivering, so nothing reads the map entry while the
  // deliveries run.
  auto payloads = std::move(held->second);
  held_events_.erase(held);
  for (const auto& payload : payloads) deliver(event, payload);
}

bool WebWindow::unlisten(const std::string& event, std::uint64_t id) {
  auto found = listeners_.find(event);
  if (found == listeners_.end() || found->second.erase(id) == 0) return false;
  // An event left with no listeners is erased, so emit holds its payloads again.
  if (found->second.empty()) listeners_.erase(found);
  return true;
}

void WebWindow::deliver(const std::string& event, const std::string& payload_json) {
  auto found = listeners_.find(event);
  if (found == listeners_.end()) return;
  // The listener's own channel hears {event, id, payload}; the payload is already JSON text.
  const std::string name = Json(event).dump(-1, ' ', false, Json::error_handler_t::replace);
  for (const auto& entry : found->second) {
    const auto id = std::to_string(entry.first);
    // For the event "saved", id 7 and payload {"a":1}, the message is
    // {"event":"saved","id":7,"payload":{"a":1}}.
    send_to_channel(page_, entry.first, "{\"event\":" + name + ",\"id\":" + id + ",\"payload\":" + payload_json + "}");
  }
}

void WebWindow::send_to_channel(std::uint64_t page, std::uint64_t channel, const std::string& message_json) {
  if (!alive() || page != page_) return;  // the page that made the channel is gone
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
  // The arguments become the parameters id and message of the function body in the bridge world;
  // the id travels as a double.
  g_variant_builder_add(&arguments, "{sv}", "id", g_variant_new_double(static_cast<double>(channel)));
  g_variant_builder_add(&arguments, "{sv}", "message", g_variant_new_string(message_json.c_str()));
  static constexpr char BODY[] = "__kestrelon_channel(id, message);";
  webkit_web_view_call_async_javascript_function(
      view_, BODY, -1, g_variant_builder_end(&arguments), bridge::WORLD_NAME, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        if (auto* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
          g_object_unref(value);
        if (error != nullptr) g_error_free(error);
      },
      nullptr);
}

void WebWindow::snapshot(std::string path, std::function<void(std::string)> done) {
  if (!alive()) {
    done("the window `" + label_ + "` no longer exists");
    return;
  }
  struct Job {
    std::string path;
    std::function<void(std::string)> done;
  };
  // From here on the callback owns the job and deletes it whatever the outcome.
  auto job = std::make_unique<Job>(Job{std::move(path), std::move(done)});
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        GError* raw_error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &raw_error);
        GErrorPtr error(raw_error);
        if (surface == nullptr) {
          // done always runs once: with an empty text when the file is in place, and otherwise
          // with an error text.
          job->done(error ? error->message : "the web view gave no snapshot");
          return;
        }
        // Written aside and renamed, so that whoever waits for the file never reads half of it.
        const std::string partial = job->path + ".partial";
        const auto status = cairo_surface_write_to_png(surface, partial.c_str());
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) {
          std::remove(partial.c_str());
          job->done(cairo_status_to_string(status));
        } else if (std::rename(partial.c_str(), job->path.c_str()) != 0) {
          job->done(std::string("cannot rename the screenshot into place: ") + std::strerror(errno));
        } else {
          job->done({});
        }
      },
      job.release());
}

// ---- signals --------------------------------------------------------------------------------------------

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& self = *static_cast<WebWindow*>(data);
  CloseRequestedEvent event;
  if (self.hooks_.on_event) self.hooks_.on_event(event);
  // TRUE stops the close. The hook asks for that through the event's prevented flag.
  return event.prevented() ? TRUE : FALSE;
}

void WebWindow::on_destroy(GtkWidget*, gpointer data) {
  auto& self = *static_cast<WebWindow*>(data);
  // The door and the page state are cleared first, while view_ still names the view. The pointers
  // are then nulled so later calls see a window that is gone, and DestroyedEvent comes last.
  self.web_context_->close_bridge_door(self.view_);
  self.forget_page();
  g_signal_handlers_disconnect_by_data(self.view_, &self);
  g_signal_handlers_disconnect_by_data(self.window_, &self);
  self.window_ = nullptr;
  self.view_ = nullptr;
  self.menu_bar_ = nullptr;  // went with the window
  self.listeners_.clear();
  if (self.hooks_.on_event) self.hooks_.on_event(DestroyedEvent{});
}

gboolean WebWindow::on_configure(GtkWidget*, GdkEventConfigure* configure, gpointer data) {
  auto& self = *static_cast<WebWindow*>(data);
  int width = 0, height = 0, x = 0, y = 0;
  // The window's own size and position are read instead of the event's, and the hook hears only a
  // change from the last values reported.
  gtk_window_get_size(self.window_, &width, &height);
  gtk_window_get_position(self.window_, &x, &y);
  (void)configure;
  const Size size{static_cast<double>(width), static_cast<double>(height)};
  const Point position{static_cast<double>(x), static_cast<double>(y)};
  if (size != self.last_size_) {
    self.last_size_ = size;
    if (self.hooks_.on_event) self.hooks_.on_event(ResizedEvent{size});
  }
  if (position != self.last_position_) {
    self.last_position_ = position;
    if (self.hooks_.on_event) self.hooks_.on_event(MovedEvent{position});
  }
  return FALSE;
}

gboolean WebWindow::on_window_state(GtkWidget*, GdkEventWindowState* state, gpointer data) {
  auto& self = *static_cast<WebWindow*>(data);
  // Only the full-screen bit is acted on; other state changes pass through untouched.
  const bool fullscreen = (state->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if (fullscreen != self.fullscreen_) {
    self.fullscreen_ = fullscreen;
    // Entering or leaving full screen resizes the window; report it once the new state is known, so a
    // handler asking "still in full screen?" gets the new answer.
    int width = 0, height = 0;
    gtk_window_get_size(self.window_, &width, &height);
    self.last_size_ = {static_cast<double>(width), static_cast<double>(height)};
    if (self.hooks_.on_event) self.hooks_.on_event(ResizedEvent{self.last_size_});
  }
  return FALSE;
}

// Seen before the engine handles the press, which goes on to the page all the same.
gboolean WebWindow::on_button_press(GtkWidget*, GdkEventButton* press, gpointer data) {
  auto& self = *static_cast<WebWindow*>(data);
  // Only a single press is kept; double and triple clicks, which arrive as their own event types,
  // leave the record alone. Both the event's server time and the monotonic clock are stored.
  if (press->type == GDK_BUTTON_PRESS)
    self.pointer_press_ =
        PointerPress{press->button, press->x_root, press->y_root, press->time, g_get_monotonic_time()};
  return FALSE;
}

gboolean WebWindow::on_button_release(GtkWidget*, GdkEventButton* release, gpointer data) {
  auto& self = *static_cast<WebWindow*>(data);
  // Releasing a different button keeps the press.
  if (self.pointer_press_ && self.pointer_press_->button == release->button) self.pointer_press_.reset();
  return FALSE;
}

gboolean WebWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto& self = *static_cast<WebWindow*>(data);
  if (self.hooks_.on_event) self.hooks_.on_event(FocusedEvent{true});
  return FALSE;
}

gboolean WebWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto& self = *static_cast<WebWindow*>(data);
  if (self.hooks_.on_event) self.hooks_.on_event(FocusedEvent{false});
  return FALSE;
}

namespace {

// A message's text, as the engine hands it over in UTF-8; none when the message is not a text.
GBytesPtr message_text(JSCValue* value) {
  // A value that is not a string gives a null pointer, which the callers treat as not a text.
  return GBytesPtr(jsc_value_is_string(value) ? jsc_value_to_string_as_bytes(value) : nullptr);
}

std::string_view text_of(const GBytesPtr& bytes) {
  if (!bytes) return {};
  gsize size = 0;
  const auto* chars = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  return {chars, size};
}

}  // namespace

// The bridge world's own messages: the page's key and its call secret, for the application's own pages only.
gboolean WebWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
  auto& self = *static_cast<WebWindow*>(data);
  const auto text = message_text(value);
  auto message = text ? read_bridge_message(text_of(text)) : std::unexpected(std::string("the message is not a text"));
  auto* context = jsc_value_get_context(value);
  // Calls sent to this handler are refused: they belong to the page-world handler, which checks
  // the call secret.
  if (!message || message->kind == BridgeMessage::Kind::Call) {
    return_reply_text(reply, context, rejection_reply_text(message ? "calls go to the call handler" : message.error()));
    return TRUE;
  }
  // The page shown now, judged by the view's URL, must be the application's before it gets a key
  // or a secret.
  if (!is_app_page(self.page_url())) {
    return_reply_text(reply, context, rejection_reply_text("the page is not the application"));
    return TRUE;
  }
  // The key and the secret are made on first request and last until the next committed load
  // forgets them.
  return_reply_text(reply, context,
                    message->kind == BridgeMessage::Kind::Key ? key_reply_text(self.bridge_key())
                                                              : call_secret_reply_text(self.call_secret()));
  return TRUE;
}

// A call from the page world, where every frame of every page shown can reach this handler: only a call that
// carries the call secret of the page shown now is the application's.
gboolean WebWindow::on_call_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
  auto& self = *static_cast<WebWindow*>(data);
  const auto text = message_text(value);
  const auto whole = text_of(text);
  auto* context = jsc_value_get_context(value);
  // Until the page has asked for its secret, call_secret_ is empty and every call is refused.
  // After that, the first CALL_SECRET_LENGTH characters must match the secret, compared without an
  // early exit.
  if (self.call_secret_.empty() || whole.size() < CALL_SECRET_LENGTH ||
      !same_key(whole.substr(0, CALL_SECRET_LENGTH), self.call_secret_)) {
    return_reply_text(reply, context, rejection_reply_text("the call does not come from the application's page"));
    return TRUE;
  }
  // What follows the secret is the message itself, which must be a call.
  auto message = read_bridge_message(whole.substr(CALL_SECRET_LENGTH));
  if (message && message->kind != BridgeMessage::Kind::Call)
    message = std::unexpected(std::string("the message is not a command call"));
  if (!message) {
    return_reply_text(reply, context, rejection_reply_text(message.error()));
    return TRUE;
  }
  auto answer = self.message_reply(reply, context);
  // With no call hook, the page still gets an answer: a not-found rejection.
  if (!self.hooks_.on_call) {
    answer(Rejection{"Command " + message->name + " not found"});
    return TRUE;
  }
  // page_url and page_ go with the call, so its handler knows which document made it.
  self.hooks_.on_call(IncomingCall{std::move(message->name), std::move(message->body), self.page_url(), self.page_,
                                   std::move(answer)});
  return TRUE;
}

// ---- the bridge's transport ------------------------------------------------------------------------------

// Replies to a message travel as one text; byte replies above the threshold wait on the scheme for the page.
std::function<void(Reply)> WebWindow::message_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  std::shared_ptr<WebKitScriptMessageReply> held(webkit_script_message_reply_ref(reply),
                                                 &webkit_script_message_reply_unref);
  std::shared_ptr<JSCContext> held_context(retain(context).release(), GObjectUnref{});
  // The reply and its JavaScript context are kept alive until the answer is delivered on the main
  // thread. The window is held only weakly, so a reply that outlives the window still answers.
  return make_reply_function(loop_, [held, held_context, weak = self_](Reply answer) {
    std::string text;
    if (auto* bytes = std::get_if<Bytes>(&answer)) {
      auto window = weak.lock();
      // Bytes are sent in one of three ways. Over the call limit they become a rejection. Up to
      // SCHEME_BODY_THRESHOLD they go inline in the text. Above it the page gets a ticket for a
      // held copy that it fetches through a reply/ route, or a rejection if the window is gone.
      if (bytes->size() > MAX_BODY_BYTES) text = rejection_reply_text(reply_too_large_text(bytes->size()));
      else if (bytes->size() <= SCHEME_BODY_THRESHOLD) text = bytes_reply_text(*bytes);
      else if (window && window->alive()) text = ticket_reply_text(window->hold_reply(std::move(*bytes)));
      else text = rejection_reply_text("the page has gone");
    } else if (auto* rejection = std::get_if<Rejection>(&answer)) {
      text = rejection_reply_text(rejection->text);
    } else {
      text = json_reply_text(std::get<Json>(answer));
    }
    return_reply_text(held.get(), held_context.get(), text);
  });
}

const std::string& WebWindow::bridge_key() {
  // 32 random bytes give a 64-character key, made on the first request after each committed load.
  if (bridge_key_.empty()) bridge_key_ = random_hex(32);
  return bridge_key_;
}

const std::string& WebWindow::call_secret() {
  // The byte count is half the character count, since each byte gives two hex digits.
  if (call_secret_.empty()) call_secret_ = random_hex(CALL_SECRET_LENGTH / 2);
  return call_secret_;
}

std::string WebWindow::hold_reply(Bytes bytes) {
  // The ticket has 32 characters. The bytes stay held until they are fetched once or the page is
  // forgotten.
  auto ticket = random_hex(16);
  held_replies_.insert_or_assign(ticket, std::move(bytes));
  return ticket;
}

// A page of a new document starts without secrets and without held replies.
void WebWindow::forget_page() {
  bridge_key_.clear();
  call_secret_.clear();
  held_replies_.clear();
}

// Admitted: a request of this web view while it shows one of the application's own pages (as the engine
// says, never the request), carrying that page's key. An Origin header, when the engine sends one, must be
// the application's as well.
bool WebWindow::admits(WebKitURISchemeRequest* request) {
  // A key not yet issued refuses everything. A request from another view is refused even though it
  // reached this door.
  if (!alive() || bridge_key_.empty() || webkit_uri_scheme_request_get_web_view(request) != view_) return false;
  if (!is_app_page(page_url())) return false;
  auto* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (headers == nullptr) return false;
  const char* key = soup_message_headers_get_one(headers, bridge::KEY_HEADER);
  // The key header must match the page's key, and it is compared without an early exit.
  if (key == nullptr || !same_key(key, bridge_key_)) return false;
  const char* origin = soup_message_headers_get_one(headers, "Origin");
  return origin == nullptr || std::string_view(origin) == APP_ORIGIN;
}

// A request comes to the bridge's path itself; what it is for is in its route header (see bridge_scripts.hpp).
void WebWindow::on_bridge_request(WebKitURISchemeRequest* request, std::string_view rest_of_path) {
  // Only the bridge path itself is served. Any rest of path, a request that is not admitted, or a
  // method other than POST is refused.
  if (!rest_of_path.empty() || !admits(request)) return web_context_->refuse_bridge_request(request);
  if (std::string_view(webkit_uri_scheme_request_get_http_method(request)) != "POST")
    return web_context_->refuse_bridge_request(request);
  auto* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* given_route = soup_message_headers_get_one(headers, bridge::ROUTE_HEADER);
  const std::string_view route = given_route != nullptr ? given_route : "";
  if (route.starts_with("reply/")) {
    // reply/<ticket> hands over a held byte reply once. The entry is erased as it is sent, so a
    // second fetch gets a rejection.
    auto held = held_replies_.find(std::string(route.substr(6)));
    if (held == held_replies_.end()) return finish_bridge_request(request, Rejection{"the reply is no longer held"});
    auto bytes = std::move(held->second);
    held_replies_.erase(held);
    return finish_bridge_request(request, std::move(bytes));
  }
  // A route that does not start with call/, or that carries a name decode_command_name rejects, is
  // refused.
  auto name = route.starts_with("call/") ? decode_command_name(route.substr(5)) : std::nullopt;
  if (!name) return web_context_->refuse_bridge_request(request);
  const auto stated_size = stated_body_size(headers);
  // A stated size over the limit is rejected before any of the body is read.
  if (stated_size && *stated_size > MAX_BODY_BYTES) return finish_bridge_request(request, Rejection{body_too_large_text()});
  // The count lets tests tell whether a body was read before a refusal.
  web_context_->count_body_read();
  auto body = read_body(request, stated_size.value_or(0));
  if (!body) return finish_bridge_request(request, Rejection{std::move(body.error())});
  auto held = std::shared_ptr<WebKitURISchemeRequest>(retain(request).release(), GObjectUnref{});
  // The answer finishes this scheme request on the main thread, and holds a reference on the
  // request until then.
  auto answer =
      make_reply_function(loop_, [held](Reply reply) { finish_bridge_request(held.get(), std::move(reply)); });
  if (!hooks_.on_call) return answer(Rejection{"Command " + *name + " not found"});
  hooks_.on_call(IncomingCall{std::move(*name), std::move(*body), page_url(), page_, std::move(answer)});
}

void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer data) {
  auto& self = *static_cast<WebWindow*>(data);
  if (load_event == WEBKIT_LOAD_COMMITTED) {
    // A new document listens anew, and what the old one made is gone with it.
    self.listeners_.clear();
    self.forget_page();
    // page_ counts documents, so channel messages and calls tagged with an earlier page can be
    // told apart from the new page's.
    ++self.page_;
  }
  if (load_event != WEBKIT_LOAD_FINISHED) return;
  // Every finished load reports to the context, which acts only on the first one in the process.
  self.web_context_->page_loaded();
  if (self.hooks_.on_load_finished) self.hooks_.on_load_finished();
}

void WebWindow::on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto& self = *static_cast<WebWindow*>(data);
  // The page's script is gone with its process, so its listeners are dropped; held events stay.
  self.listeners_.clear();
  if (self.hooks_.on_web_process_terminated) self.hooks_.on_web_process_terminated();
}

}  // namespace shell::gtk

namespace shell::gtk {

// A backstop for what the page script does not catch: the web view opens no second view, and a link clicked to
// another origin goes to the opener instead of taking the application's page away.
gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
  auto& self = *static_cast<WebWindow*>(data);
  // Only navigation and new-window decisions are examined; FALSE leaves any other decision to the
  // engine's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri != nullptr ? uri : "";
  const bool external = !is_app_page(target);
  // A navigation goes ahead unless it is a clicked link to another origin. A new-window request is
  // always ignored.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (!external || webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED))
    return FALSE;
  webkit_policy_decision_ignore(decision);
  // An ignored target reaches the opener hook only when it is on another origin and was started by
  // a user gesture.
  if (external && webkit_navigation_action_is_user_gesture(action) && self.hooks_.on_external_link)
    self.hooks_.on_external_link(target);
  return TRUE;
}

}  // namespace shell::gtk
