#include "gtk/web_context.hpp"

#include <memory>
#include <string_view>

#include "gtk/glib_ptr.hpp"
#include "gtk/main_loop.hpp"
#include "shell/url.hpp"

namespace shell::gtk {
namespace {

void finish(WebKitURISchemeRequest* request, SchemeResponse response) {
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

}  // namespace

WebContext& WebContext::instance(MainLoop& loop) {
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
  handler_ = std::make_shared<const SchemeHandler>(std::move(handler));
  run_task_ = std::move(run_task);
}

void WebContext::on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& self = *static_cast<WebContext*>(data);
  auto handler = self.handler_;
  if (!handler || !*handler) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page is served here"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (!self.run_task_) {
    finish(request, (*handler)(uri));
    return;
  }
  // The request is answered on the main thread, where the engine expects it.
  auto held = std::shared_ptr<WebKitURISchemeRequest>(retain(request).release(), GObjectUnref{});
  self.run_task_([&loop = self.loop_, handler, uri = std::move(uri), held]() mutable {
    auto response = std::make_shared<SchemeResponse>((*handler)(uri));
    loop.post([held = std::move(held), response] { finish(held.get(), std::move(*response)); });
  });
}

}  // namespace shell::gtk
