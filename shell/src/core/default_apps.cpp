/*
 * Answers and changes which application handles a URL scheme or a content type, each call going
 * straight to the registry of the application's backend. Schemes become MIME types first, so both
 * kinds share one backend lookup and one setter, and the setter's completion is handed on to the
 * backend.
 */
#include "shell/default_apps.hpp"

#include <string>

#include "core/default_apps_backend.hpp"

namespace shell {
namespace {
// For example, "mailto" becomes "x-scheme-handler/mailto".
std::string scheme_type(std::string_view scheme) { return "x-scheme-handler/" + std::string(scheme); }
}  // namespace

std::optional<std::string> default_application_for_scheme(const ShellHandle& app, std::string_view scheme) {
  return detail::default_apps_backend(app).default_for(scheme_type(scheme));
}

std::optional<std::string> default_application_for_content_type(const ShellHandle& app, std::string_view type) {
  return detail::default_apps_backend(app).default_for(type);
}

void set_default_application_for_scheme(const ShellHandle& app, std::string_view scheme, DefaultApplicationDone done) {
  detail::default_apps_backend(app).set_default_for(scheme_type(scheme), std::move(done));
}

void set_default_application_for_content_type(const ShellHandle& app, std::string_view type,
                                              DefaultApplicationDone done) {
  detail::default_apps_backend(app).set_default_for(type, std::move(done));
}

}  // namespace shell
