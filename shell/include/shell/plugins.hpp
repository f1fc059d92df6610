#pragma once
// Factories of the framework plug-ins. Each returns a Plugin for ShellBuilder::add_plugin or shell::add_plugin.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/hotkey.hpp"
#include "shell/json.hpp"
#include "shell/log.hpp"

namespace shell::plugins {

// ---- global shortcut ----------------------------------------------------------------------------------------

using HotkeyHandler = std::function<void(const ShellHandle& app, const Hotkey& hotkey, HotkeyState state)>;

// Receives every event of the hot keys registered with register_hotkey.
Plugin global_shortcut(HotkeyHandler handler);

// ---- log forwarding -----------------------------------------------------------------------------------------

// The event by which web views receive log records: {"level": 1 (trace) … 5 (error), "message": text}.
inline constexpr std::string_view LOG_EVENT = "log://log";

// Forwards every record at or above the threshold to every web view; nothing goes to standard output.
Plugin log(LogLevel threshold);

// ---- updater ------------------------------------------------------------------------------------------------

// The update feed and the key of the update signatures, as the configuration gives them.
struct UpdaterSettings {
  std::string endpoint;    // one https URL
  std::string public_key;  // the minisign public key file, decoded from the configuration's base64
};

// Reads the configuration's "updater" entry: {"endpoints": [one https URL], "pubkey": base64 of a minisign
// public key file}. The error says what is wrong.
Result<UpdaterSettings> read_updater_config(const Json& entry);

// Registration fails when the entry is not valid. Once registered, UpdaterSettings is managed state.
Plugin updater(Json config);

}  // namespace shell::plugins
