#include "status_item.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include "shell/format.hpp"
#include "shell/log.hpp"
#include "shell/services.hpp"
#include "tray.hpp"

namespace kestrelon_desktop_lib::status_item {
namespace {

// What this run decided, whether or not the user defaults could keep it.
struct MenuBarPreferences {
  std::mutex mutex;
  std::optional<bool> shown;
  std::optional<bool> title_shown;
};

std::shared_ptr<MenuBarPreferences> preferences(const shell::ShellHandle& app) {
  if (auto existing = shell::managed_state<MenuBarPreferences>(app)) return existing;
  shell::register_managed_state<MenuBarPreferences>(app);  // the first registration stays
  return shell::managed_state<MenuBarPreferences>(app);
}

bool read_preference(const shell::ShellHandle& app, std::optional<bool> MenuBarPreferences::*held,
                     std::string_view key) {
  auto prefs = preferences(app);
  {
    std::lock_guard lock(prefs->mutex);
    if (auto value = (*prefs).*held) return *value;
  }
  auto stored = shell::read_user_default(app, key);
  if (!stored) return true;
  if (stored->is_boolean()) return stored->get<bool>();
  if (stored->is_number()) return stored->get<double>() != 0;
  return true;
}

void store_preference(const shell::ShellHandle& app, std::optional<bool> MenuBarPreferences::*held,
                      std::string_view key, bool value) {
  auto prefs = preferences(app);
  {
    std::lock_guard lock(prefs->mutex);
    (*prefs).*held = value;
  }
  if (auto written = shell::write_user_default(app, key, shell::Json(value)); !written)
    shell::log_message(shell::LogLevel::Error, tray::LOG_TARGET,
                       shell::format("Failed to store the preference {}: {}", key, written.error().to_string()));
}

}  // namespace

bool is_shown(const shell::ShellHandle& app) {
  return read_preference(app, &MenuBarPreferences::shown, ITEM_SHOWN_KEY);
}

bool is_title_shown(const shell::ShellHandle& app) {
  return read_preference(app, &MenuBarPreferences::title_shown, TITLE_SHOWN_KEY);
}

void store_shown(const shell::ShellHandle& app, bool shown) {
  store_preference(app, &MenuBarPreferences::shown, ITEM_SHOWN_KEY, shown);
}

void store_title_shown(const shell::ShellHandle& app, bool shown) {
  store_preference(app, &MenuBarPreferences::title_shown, TITLE_SHOWN_KEY, shown);
}

}  // namespace kestrelon_desktop_lib::status_item
