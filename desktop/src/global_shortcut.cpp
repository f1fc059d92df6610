#include "global_shortcut.hpp"

#include <string>

#include "kestrelon/context.hpp"
#include "window.hpp"
#include "shell/context.hpp"
#include "shell/format.hpp"
#include "shell/log.hpp"
#include "shell/plugins.hpp"
#include "shell/reporting.hpp"

namespace kestrelon_desktop_lib::global_shortcut {
namespace {

constexpr std::string_view LOG_TARGET = "kestrelon_desktop_lib::global_shortcut";

std::string_view configured_identifier(const shell::ShellHandle& app) {
  const auto* context = app.context();
  return context != nullptr ? std::string_view(context->config.identifier) : std::string_view();
}

// The application's hot key. The two texts are fixed, so a parse failure is a broken build.
shell::Hotkey application_hotkey(const shell::ShellHandle& app) {
  auto text = shortcut_for_identifier(configured_identifier(app));
  auto hotkey = shell::parse_hotkey(text);
  if (!hotkey) shell::fatal(shell::format("invalid global shortcut {}: {}", text, hotkey.error()));
  return *hotkey;
}

}  // namespace

std::string_view shortcut_for_identifier(std::string_view bundle_identifier) {
  return bundle_identifier == build::PRODUCTION_IDENTIFIER ? PRODUCTION_SHORTCUT : OTHER_SHORTCUT;
}

void register_shortcut(const shell::ShellHandle& app) {
  auto hotkey = application_hotkey(app);
  auto registered = shell::add_plugin(app, shell::plugins::global_shortcut(handle_shortcut));
  if (registered) registered = shell::register_hotkey(app, hotkey);
  if (registered) return;
  // A key another program holds, or a session without system-wide keys, is the desktop's business, not a fault of
  // ours: the application starts without its shortcut and says so once.
  auto text = shell::format("global shortcut unavailable: {}", registered.error().to_string());
  shell::log_message(shell::LogLevel::Warn, LOG_TARGET, text);
  shell::report_message(text);
}

void handle_shortcut(const shell::ShellHandle& app, const shell::Hotkey& hotkey, shell::HotkeyState state) {
  if (state != shell::HotkeyState::Pressed || hotkey != application_hotkey(app)) return;
  window::show_window(app);
}

}  // namespace kestrelon_desktop_lib::global_shortcut
