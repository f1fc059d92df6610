/*
 * Builds the two scripts the bridge injects: each joins a fixed script text with one generated
 * line carrying the native side's transport constants, so both sides share one set of values.
 */
#include "gtk/bridge_scripts.hpp"

#include "gtk/js_message.hpp"
#include "shell/format.hpp"
#include "shell/url.hpp"

namespace shell::gtk::bridge {

std::string world_script() {
  const std::string base = std::string(APP_ORIGIN) + std::string(IPC_PATH);
  // Doubled braces are literal braces in the format text; the constant line must come first
  // because WORLD_SCRIPT reads KESTRELON_TRANSPORT.
  return shell::format("const KESTRELON_TRANSPORT = Object.freeze({{ base: '{}', keyHeader: '{}' }});\n", base,
                       KEY_HEADER) +
         std::string(WORLD_SCRIPT);
}

std::string page_script() {
  return std::string(PAGE_SCRIPT) +
         shell::format("({{ callHandler: '{}', threshold: {}, maxBody: {}, routeHeader: '{}', sizeHeader: '{}',"
                       " replyHeader: '{}' }});\n",
                       CALL_HANDLER_NAME, SCHEME_BODY_THRESHOLD, MAX_BODY_BYTES, ROUTE_HEADER, SIZE_HEADER, REPLY_HEADER);
}

}  // namespace shell::gtk::bridge
