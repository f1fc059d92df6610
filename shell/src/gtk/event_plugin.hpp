#pragma once
#include "shell/app.hpp"

namespace shell::gtk {

// The "event" plug-in: a page listens to and emits events ("plugin:event|listen", "unlisten", "emit",
// "emit_to"). Native events wait in the web view for their first listener.
Plugin event_plugin();

// Names are made of letters, digits and "-", "/", ":", "_".
bool is_valid_event_name(std::string_view name);

}  // namespace shell::gtk
