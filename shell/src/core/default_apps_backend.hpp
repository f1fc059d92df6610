#pragma once
// The seam between the core and a backend's default-application registry, beside backend.hpp. Not public API.
#include <optional>
#include <string>
#include <string_view>

#include "shell/default_apps.hpp"

namespace shell::detail {

// Content types and URL schemes alike, as MIME types: a scheme is "x-scheme-handler/" and the scheme.
class DefaultAppsBackend {
 public:
  virtual ~DefaultAppsBackend() = default;
  virtual std::optional<std::string> default_for(std::string_view mime_type) = 0;
  virtual void set_default_for(std::string_view mime_type, DefaultApplicationDone done) = 0;
};

DefaultAppsBackend& default_apps_backend(const ShellHandle& app);

}  // namespace shell::detail
