// The floor of the start-up bench: a bare GTK window holding a bare web view that shows the web export from its
// folder, at the program's window size, on a custom scheme registered as the program registers its own.
// Usage: gtk_bare_window <the export's folder> <width> <height>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The export's folder, from argv[1]; serve prefixes it to each request path.
std::string root;

// Uses the text after the last dot, or an empty extension when there is none. For example,
// "/app.mjs" gives text/javascript, while "/a.b/c" yields "b/c" and falls to
// application/octet-stream.
const char* mime_type(std::string_view path) {
  const auto dot = path.rfind('.');
  const auto extension = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  if (extension == "html") return "text/html";
  if (extension == "js" || extension == "mjs") return "text/javascript";
  if (extension == "css") return "text/css";
  if (extension == "png") return "image/png";
  if (extension == "svg") return "image/svg+xml";
  if (extension == "wasm") return "application/wasm";
  if (extension == "json") return "application/json";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  gchar* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  // A path containing ".." is refused before any read. In that case error is still null, so a
  // not-found error is made; when the read fails, GLib sets error. Either way it is freed after
  // finishing.
  if (path.find("..") != std::string::npos || !g_file_get_contents((root + path).c_str(), &contents, &length, &error)) {
    if (error == nullptr) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream takes ownership of contents and releases it with g_free. Only this function's
  // reference is dropped afterwards.
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, static_cast<gssize>(length), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), mime_type(path));
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  // Returns 2 unless given exactly the folder, width and height.
  if (argc != 4) return 2;
  root = argv[1];
  gtk_init(nullptr, nullptr);
  auto* context = webkit_web_context_get_default();
  // The scheme is registered, secure and CORS-enabled, on the default context before the view is
  // created with it.
  webkit_web_context_register_uri_scheme(context, "bare", &serve, nullptr, nullptr);
  auto* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
  auto* view = webkit_web_view_new_with_context(context);
  auto* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // std::atoi returns 0 for non-numeric sizes.
  gtk_window_set_default_size(GTK_WINDOW(window), std::atoi(argv[2]), std::atoi(argv[3]));
  gtk_container_add(GTK_CONTAINER(window), view);
  // Closing the window quits the main loop, so main returns 0.
  g_signal_connect(window, "destroy", G_CALLBACK(&gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  gtk_main();
  return 0;
}
