#pragma once
// Conversions between the bridge's messages (JavaScriptCore values) and command bodies and replies.
#include <expected>
#include <string>

#include <jsc/jsc.h>

#include "gtk/glib_ptr.hpp"
#include "shell/command.hpp"

namespace shell::gtk {

struct BridgeMessage {
  std::string name;
  CommandBody body;
};

// A message is {cmd: string, json: JSON text of an object} or {cmd: string, bytes: base64 text}.
// The error says what is wrong.
std::expected<BridgeMessage, std::string> read_bridge_message(JSCValue* message);

// The value the bridge script expects: {v: JSON text}, {b: base64 text} for bytes, {e: text} for a
// rejection. The bridge has the engine parse the JSON text; nothing is ever built as script.
GObjectPtr<JSCValue> make_reply_value(JSCContext* context, Reply reply);

}  // namespace shell::gtk
