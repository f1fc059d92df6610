#include "gtk/bridge_scripts.hpp"

#include "gtk/js_message.hpp"
#include "shell/format.hpp"
#include "shell/url.hpp"

namespace shell::gtk::bridge {

std::string world_script() {
  const std::string base = std::string(APP_ORIGIN) + std::string(IPC_PATH);
  return shell::format(
             "const KESTRELON_TRANSPORT = Object.freeze({{ threshold: {}, maxBody: {}, base: '{}', keyHeader: '{}',"
             " replyHeader: '{}' }});\n",
             SCHEME_BODY_THRESHOLD, MAX_BODY_BYTES, base, KEY_HEADER, REPLY_HEADER) +
         std::string(WORLD_SCRIPT);
}

}  // namespace shell::gtk::bridge
