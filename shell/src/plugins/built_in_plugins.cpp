/*
 * Calls each built-in plug-in's factory on every call and returns the results as one vector, app
 * first and menu last.
 */
#include "plugins/built_in_plugins.hpp"

namespace shell::detail {

std::vector<Plugin> built_in_plugins() {
  return {plugins::app(),   plugins::path(),      plugins::window(),
          plugins::webview(), plugins::image(), plugins::resources(), plugins::menu()};
}

}  // namespace shell::detail
