#pragma once
// Factories of the framework plug-ins. Each returns a Plugin for ShellBuilder::add_plugin or shell::add_plugin.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/hotkey.hpp"
#include "shell/json.hpp"
#include "shell/log.hpp"
#include "shell/reporting.hpp"

namespace shell::plugins {

// ---- single instance ----------------------------------------------------------------------------------------

// Called in the running instance, on the async run time, once per later start of the program with that
// start's arguments (program path first) and working directory.
using SecondInstanceCallback =
    std::function<void(const ShellHandle& app, std::vector<std::string> args, std::string cwd)>;

// The first instance listens on a Unix socket in the user's runtime directory, named by the bundle
// identifier, and serves many later starts at once. A later start hands its arguments over and ends with exit
// status 0 while it initialises this plug-in; it fails with a message when the running instance does not take
// them within its patience. Hand-overs that arrive before the application is ready, or while the callback is
// empty, are held and delivered to the callback, in order, once the setup hook has run. What is held is
// bounded: past the bound the oldest held hand-over gives way, so a later start is never refused. After the
// callback, the same arguments are routed on the main thread (shell/launch.hpp); this start's own arguments are
// routed once the application is ready, before any held hand-over.
Plugin single_instance(SecondInstanceCallback callback);

// ---- window state -------------------------------------------------------------------------------------------

namespace window_state_kinds {
inline constexpr std::uint32_t SIZE = 1u << 0;
inline constexpr std::uint32_t POSITION = 1u << 1;
inline constexpr std::uint32_t MAXIMIZED = 1u << 2;
inline constexpr std::uint32_t VISIBLE = 1u << 3;
inline constexpr std::uint32_t DECORATIONS = 1u << 4;
inline constexpr std::uint32_t FULLSCREEN = 1u << 5;
inline constexpr std::uint32_t ALL = SIZE | POSITION | MAXIMIZED | VISIBLE | DECORATIONS | FULLSCREEN;
}  // namespace window_state_kinds

struct WindowStateSettings {
  std::string filename = ".window-state.json";  // in the application's config directory
  std::uint32_t kinds = window_state_kinds::ALL;
};

// Restores each window's saved state when the window is created; saves it when a window moves, resizes, is
// asked to close or is destroyed, and when the application is asked to exit.
Plugin window_state(WindowStateSettings settings = {});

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

// How the update plug-in works; none of it comes from the configuration or from outside the program.
struct UpdaterOptions {
  bool allow_plain_http_loopback = false;  // http://127.0.0.1 feeds and downloads; for tests
  std::size_t max_feed_bytes = std::size_t{1} << 20;
  std::size_t max_download_bytes = std::size_t{512} << 20;
  std::uint64_t max_unpacked_bytes = std::uint64_t{2} << 30;
  std::chrono::milliseconds feed_timeout{30'000};
  std::chrono::milliseconds download_timeout{15 * 60'000};
  std::string program = "/proc/self/exe";  // the running program, whose installed copy is replaced
};

// Reads the configuration's "updater" entry: {"endpoints": [one https URL], "pubkey": base64 of a minisign
// public key file}. The error says what is wrong. Plain http is taken for 127.0.0.1 only, and only when allowed.
Result<UpdaterSettings> read_updater_config(const Json& entry, bool allow_plain_http_loopback = false);

// Registration fails when the entry is not valid or the application has no version. Once registered,
// UpdaterSettings is managed state, shell/updater.hpp drives updates, and the page may call "check", "download",
// "install" and "download_and_install".
Plugin updater(Json config, UpdaterOptions options = {});

// ---- services for the web application: sentry, deep-link, process, notification, clipboard, autostart, opener,
// dialog, fs -------------------------------------------------------------------------------------------------

// "sentry": passes the web application's own error reports (breadcrumbs, envelopes, the scope) to the native
// error-reporting client. It adds no script to the pages.
Plugin sentry(std::shared_ptr<ErrorReportingClient> client);

// "deep-link": the URLs opened with the application. Its schemes come from the context's "deep-link" plug-in
// configuration ({"desktop":{"schemes":[...]}}); an entry of another form fails its initialisation.
// See shell/deep_link.hpp for the listener side.
Plugin deep_link();

// "process": exit with a code, and the framework's restart.
Plugin process();

// "notification": system notifications (see shell::show_notification).
Plugin notification();

// "clipboard-manager": text and images on the system clipboard.
Plugin clipboard_manager();

// "autostart": launch at login as a per-user launch agent, which on Linux is an XDG autostart entry named by the
// bundle identifier. `arguments` are passed to the program when it is started at login.
Plugin autostart(std::vector<std::string> arguments = {});

// "opener": opens URLs allowed by the plug-in's global scope in the user's default application, and shows files
// in the file manager.
Plugin opener();

// "dialog": native file dialogs; a path chosen in the save dialog becomes reachable through "fs".
Plugin dialog();

// "fs": file access, limited to the paths allowed at run time.
Plugin fs();

}  // namespace shell::plugins
