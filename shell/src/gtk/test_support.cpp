/*
 * Test helpers that drive the GLib default main context: a bounded pump, a way to run page script
 * and wait for its JSON result, and a small HTTP server on the loopback interface. run_page_script
 * waits through pump_until. LoopbackPage serves from a thread of its own and never touches the
 * main context.
 */
#include "gtk/test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "gtk/glib_ptr.hpp"

namespace shell::gtk::testing {

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A short timer keeps the blocking iteration from sleeping past the deadline.
    const guint wake = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    // If the iteration woke for another source, the timer is still pending and is removed here, so
    // timers do not pile up across iterations.
    if (GSource* source = g_main_context_find_source_by_id(nullptr, wake)) g_source_destroy(source);
  }
  return true;
}

void pump_for(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  // The limit is a second beyond the duration, so the loop ends on its own clock check rather than
  // on the timeout; the result is not needed either way.
  pump_until([&] { return std::chrono::steady_clock::now() >= until; }, duration + std::chrono::seconds(1));
}

std::vector<GtkWidget*> children(GtkWidget* container) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* node = list; node != nullptr; node = node->next) out.push_back(GTK_WIDGET(node->data));
  g_list_free(list);
  return out;
}

Json run_page_script(WebKitWebView* view, const std::string& body, const char* world,
                     std::chrono::milliseconds limit) {
  struct Outcome {
    bool done = false;
    Json value;
  };
  auto outcome = std::make_shared<Outcome>();
  // The body runs inside an async arrow function, so it may await and return. An undefined result
  // becomes null and a thrown value becomes its message, so the page always hands back one JSON
  // text such as {"value":3} or {"error":"boom"}.
  const std::string wrapped =
      "try { const __result = await (async () => {" + body +
      "})(); return JSON.stringify({ value: __result === undefined ? null : __result }); }"
      " catch (error) { return JSON.stringify({ error: String(error && error.message !== undefined ?"
      " error.message : error) }); }";
  // The callback owns a heap copy of the shared pointer, so the Outcome outlives this function
  // when the wait times out and the engine answers later.
  auto* holder = std::make_unique<std::shared_ptr<Outcome>>(outcome).release();
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, world, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> held(static_cast<std::shared_ptr<Outcome>*>(data));
        auto& out = **held;
        GError* raw_error = nullptr;
        GObjectPtr<JSCValue> value(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw_error));
        GErrorPtr error(raw_error);
        out.done = true;
        if (!value) {
          out.value = Json{{"error", error ? error->message : "no result"}};
          return;
        }
        GCharPtr text(jsc_value_to_string(value.get()));
        auto parsed = Json::parse(text ? text.get() : "", nullptr, false);
        out.value = parsed.is_discarded() ? Json{{"error", "unreadable result"}} : parsed;
      },
      holder);
  if (!pump_until([&] { return outcome->done; }, limit)) return Json{{"error", "timeout"}};
  return outcome->value;
}

LoopbackPage::LoopbackPage(std::string html) : html_(std::move(html)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port zero, left by the zeroed address, lets the kernel choose a free port; getsockname then
  // reads back the one it chose.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LoopbackPage::~LoopbackPage() {
  // The flag is set first. Shutting the listener down then makes a blocked accept fail, so serve
  // returns and the join cannot hang.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

std::string LoopbackPage::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void LoopbackPage::serve() {
  while (!stopping_) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    // A two-second receive timeout keeps a client that sends nothing from holding up the only
    // serving thread.
    timeval timeout{2, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string request;
    char buffer[1024];
    // The request is read only up to the end of its headers, stopping once 16384 bytes have come,
    // and is otherwise ignored: every request gets the same page.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
      const auto got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                 std::to_string(html_.size()) + "\r\nConnection: close\r\n\r\n" + html_;
    (void)::send(client, response.data(), response.size(), MSG_NOSIGNAL);
    ::close(client);
  }
}

}  // namespace shell::gtk::testing
