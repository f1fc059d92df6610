#pragma once
// The desktop's default applications through GIO (default_apps.cpp).
#include <optional>
#include <string>
#include <string_view>

#include "core/default_apps_backend.hpp"

namespace shell::gtk {

detail::DefaultAppsBackend& default_apps(const ShellHandle& app);

// The application that opens the MIME type by default, as its desktop entry's name without ".desktop"; none when
// none does.
std::optional<std::string> default_application_for(std::string_view mime_type);

// Makes the installed desktop entry (such as "com.example.App.desktop") the default for the MIME type. Fails when
// the entry is not installed or the defaults cannot be written.
Result<void> make_default_application(const std::string& entry, std::string_view mime_type);

}  // namespace shell::gtk
