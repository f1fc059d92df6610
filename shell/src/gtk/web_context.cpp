/*
 * Owns the process's single WebKit context and answers the application's custom scheme. Each
 * request first goes through to_bridge_door, which hands the bridge path to the door that its web
 * view opened and refuses it for views without a door. Everything else goes to the scheme handler
 * and is finished by finish_scheme_request: inline when there is no task runner, and otherwise
 * posted back to the main loop after the handler runs.
 */
#include "gtk/web_context.hpp"

#include <malloc.h>

#include <memory>
#include <string_view>

#include "gtk/bridge_scripts.hpp"
#include "gtk/glib_ptr.hpp"
#include "gtk/main_loop.hpp"
#include "shell/url.hpp"

namespace shell::gtk {

void finish_scheme_request(WebKitURISchemeRequest* request, SchemeResponse response) {
  // The body moves into a heap vector that the GBytes frees once it is done with it, so the bytes
  // are not copied. The unique pointer is released only after the GBytes holds it.
  auto owned = std::make_unique<Bytes>(std::move(response.body));
  const auto size = static_cast<gint64>(owned->size());
  GBytesPtr bytes(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer held) { delete static_cast<Bytes*>(held); }, owned.get()));
  owned.release();
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> reply(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(response.status), nullptr);
  if (!response.content_type.empty())
    webkit_uri_scheme_response_set_content_type(reply.get(), response.content_type.c_str());
  auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(reply.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

WebContext& WebContext::instance(MainLoop& loop) {
  // The context is constructed on the first call; the loop passed to any later call is ignored.
  static WebContext context(loop);  // lives with the process, as the engine's context does
  return context;
}

WebContext::WebContext(MainLoop& loop) : loop_(loop), context_(webkit_web_context_get_default()) {
  const std::string scheme(APP_SCHEME);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &WebContext::on_request, this, nullptr);
  auto* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void WebContext::set_scheme_handler(SchemeHandler handler, TaskRunner run_task) {
  // The handler is held through a shared pointer, so a request in flight keeps the handler it
  // started with even if another one is set.
  handler_ = std::make_shared<const SchemeHandler>(std::move(handler));
  run_task_ = std::move(run_task);
}

void WebContext::open_bridge_door(WebKitWebView* view, BridgeDoor door) { doors_[view] = std::move(door); }

void WebContext::close_bridge_door(WebKitWebView* view) { doors_.erase(view); }

void WebContext::page_loaded() {
  // exchange returns the previous flag, so only the first call gets past this line.
  if (std::exchange(start_up_memory_returned_, true)) return;
  // Start-up (the toolkit's themes, the engine's set-up, the application's own) leaves freed memory in the
  // heap that nothing will ask for again soon.
  ::malloc_trim(0);
}

void WebContext::refuse_bridge_request(WebKitURISchemeRequest* request) {
  ++door_counts_.refused;
  SchemeResponse response;
  response.status = 403;
  response.content_type = "text/plain";
  static constexpr std::string_view TEXT = "refused";
  response.body.assign(TEXT.begin(), TEXT.end());
  finish_scheme_request(request, std::move(response));
}

// The bridge's path of the application's own origin goes to the web view's door, on the main thread.
bool WebContext::to_bridge_door(WebKitURISchemeRequest* request, const std::string& uri) {
  auto url = parse_url(uri);
  // Any URI outside the application's origin or outside the bridge path falls back to the ordinary
  // scheme handler.
  if (!url || !is_app_origin(*url)) return false;
  const std::string path = url->pathname();
  if (!path.starts_with(bridge::IPC_PATH)) return false;
  auto door = doors_.find(webkit_uri_scheme_request_get_web_view(request));
  if (door == doors_.end()) {
    refuse_bridge_request(request);
    return true;
  }
  auto open = door->second;  // the door may close while it runs
  open(request, std::string_view(path).substr(bridge::IPC_PATH.size()));
  return true;
}

void WebContext::on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& self = *static_cast<WebContext*>(data);
  if (self.to_bridge_door(request, webkit_uri_scheme_request_get_uri(request))) return;
  auto handler = self.handler_;
  // With no handler, or with an empty function, the request fails with a not-found error rather
  // than staying unanswered.
  if (!handler || !*handler) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page is served here"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (!self.run_task_) {
    finish_scheme_request(request, (*handler)(uri));
    return;
  }
  // The request is answered on the main thread, where the engine expects it.
  auto held = std::shared_ptr<WebKitURISchemeRequest>(retain(request).release(), GObjectUnref{});
  self.run_task_([&loop = self.loop_, handler, uri = std::move(uri), held]() mutable {
    // The response is produced on the runner's thread, and only the finishing is posted back to
    // the main loop.
    auto response = std::make_shared<SchemeResponse>((*handler)(uri));
    loop.post([held = std::move(held), response] { finish_scheme_request(held.get(), std::move(*response)); });
  });
}

}  // namespace shell::gtk
