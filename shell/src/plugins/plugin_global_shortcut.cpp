/*
 * Builds the global-shortcut plug-in, which has no commands and only hands hot-key events to the
 * given handler.
 */
#include <string>
#include <utility>

#include "shell/plugins.hpp"

namespace shell::plugins {

Plugin global_shortcut(HotkeyHandler handler) {
  Plugin plugin;
  plugin.name = "global-shortcut";
  plugin.on_hotkey = std::move(handler);
  return plugin;
}

}  // namespace shell::plugins
