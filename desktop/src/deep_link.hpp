#pragma once
// Links of the application's own scheme that reach it from outside: OAuth callbacks, settings links and
// payment completions, routed by their host.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/json.hpp"

namespace kestrelon_desktop_lib::deep_link {

inline constexpr std::size_t MAX_QUEUED_OAUTH_CALLBACKS = 8;

// Where a link came from; only printed.
inline constexpr std::string_view SOURCE_OPEN_URL = "open-url";
inline constexpr std::string_view SOURCE_SECOND_LAUNCH = "second-launch-arguments";
inline constexpr std::string_view SOURCE_MANUAL_TRIGGER = "manual-trigger";

// OAuth callbacks wait here until the web application acknowledges them, and the last settings link until it
// is taken. The two locks are independent and never held together.
class PendingDeepLinks {
 public:
  // Appends the callback unless a byte-equal one is queued; a full queue drops its oldest entry first.
  void queue_oauth_callback(std::string callback);
  // Removes the oldest entry byte-equal to `callback`; false when there is none.
  bool ack_oauth_callback(std::string_view callback);
  std::optional<std::string> peek_oauth_callback() const;
  std::deque<std::string> oauth_callbacks() const;

  void hold_settings_link(std::string link);
  std::optional<std::string> take_settings_link();

 private:
  mutable std::mutex callbacks_mutex_;
  std::deque<std::string> oauth_callbacks_;
  mutable std::mutex settings_mutex_;
  std::optional<std::string> settings_link_;
};

// The printable form of a URL: scheme, "://", host and path, and the query's keys only. User name, password,
// port and fragment never appear; text that does not parse is "<unparseable deep link>".
std::string redact_deep_link(std::string_view url);
// Each non-empty piece of the query as "key=<redacted>"; a piece without "=" is all value: "<redacted>".
std::string redact_query(std::string_view query);

// Routes one deep link by its host ("connect", "settings", "payment-complete"). Never fails: every problem is
// printed. Callable from any thread.
void handle_deep_link_url(const shell::ShellHandle& app, std::string_view url, std::string_view source);

// The listener of the deep-link plug-in: one JSON array of URL strings per delivery.
void handle_opened_urls(const shell::ShellHandle& app, const std::string& delivery);
// Registers handle_opened_urls with the deep-link plug-in (once, after PendingDeepLinks is registered).
void setup_deep_link_handler(const shell::ShellHandle& app);

// The link that trigger_deep_link hands on: web addresses of the payment, connect and settings pages become
// links of the application's scheme; anything else is handed on unchanged.
std::string trigger_target(std::string_view url);

// Bodies of the commands.
shell::Json trigger_deep_link(const shell::ShellHandle& app, std::string_view url);
shell::Json peek_pending_oauth_callback(const shell::ShellHandle& app);
bool ack_pending_oauth_callback(const shell::ShellHandle& app, std::string_view callback_url);
shell::Json take_pending_settings_link(const shell::ShellHandle& app);

}  // namespace kestrelon_desktop_lib::deep_link
