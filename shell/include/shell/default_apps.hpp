#pragma once
// The desktop's default applications: which application opens a URL scheme or a content type, and the request to
// make this application the default for one. Applications are named by their identifier, the bundle identifier of
// the configuration (on Linux the name of the application's desktop entry without ".desktop"). Main thread.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/error.hpp"

namespace shell {

class ShellHandle;

// The identifier of the application that opens URLs of `scheme` (lower case) by default; none when none does.
std::optional<std::string> default_application_for_scheme(const ShellHandle& app, std::string_view scheme);

// The same for a content type (a MIME type such as "text/calendar").
std::optional<std::string> default_application_for_content_type(const ShellHandle& app, std::string_view type);

// Called once when the desktop has answered a request, on a thread of the desktop's choosing: the refusal, if any.
using DefaultApplicationDone = std::function<void(Result<void>)>;

// Asks the desktop to make this application the default for the scheme or the content type. Returns at once.
void set_default_application_for_scheme(const ShellHandle& app, std::string_view scheme, DefaultApplicationDone done);
void set_default_application_for_content_type(const ShellHandle& app, std::string_view type,
                                              DefaultApplicationDone done);

}  // namespace shell
