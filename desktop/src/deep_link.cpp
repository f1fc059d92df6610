#include "deep_link.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "shell/deep_link.hpp"
#include "shell/format.hpp"
#include "shell/log.hpp"
#include "shell/url.hpp"
#include "window.hpp"

namespace kestrelon_desktop_lib::deep_link {
namespace {

constexpr std::string_view UNPARSEABLE = "<unparseable deep link>";

constexpr std::string_view HOST_CONNECT = "connect";
constexpr std::string_view HOST_SETTINGS = "settings";
constexpr std::string_view HOST_PAYMENT_COMPLETE = "payment-complete";

void emit_or_print(const shell::ShellHandle& app, std::string_view event, const shell::Json& payload) {
  auto emitted = shell::emit_event(app, event, payload);
  if (!emitted)
    shell::print_stderr(shell::format("Failed to emit {} event: {}", event, emitted.error().to_string()));
}

void handle_connect(const shell::ShellHandle& app, const shell::Url& url) {
  // A connect link without "?" carries no callback; a bare "?" is a callback with an empty query.
  if (!url.query) return;
  shell::print_stdout(shell::format("OAuth callback with query: {}", redact_query(*url.query)));
  std::string callback = "/connect?" + *url.query;
  if (auto pending = shell::managed_state<PendingDeepLinks>(app)) pending->queue_oauth_callback(callback);
  emit_or_print(app, "oauth-callback", callback);
}

void handle_settings(const shell::ShellHandle& app, std::string_view text) {
  if (auto pending = shell::managed_state<PendingDeepLinks>(app)) pending->hold_settings_link(std::string(text));
  window::open_main_window_after_startup(app);
  emit_or_print(app, "settings-link", std::string(text));
}

void handle_payment_complete(const shell::ShellHandle& app, const shell::Url& url) {
  shell::print_stdout("Payment complete callback received");
  emit_or_print(app, "payment-complete", url.query.value_or(""));
}

}  // namespace

// ---- pending links ----------------------------------------------------------------------------------------------

void PendingDeepLinks::queue_oauth_callback(std::string callback) {
  std::lock_guard lock(callbacks_mutex_);
  // The duplicate test comes first, so a callback that arrives twice never pushes another one out.
  if (std::ranges::find(oauth_callbacks_, callback) != oauth_callbacks_.end()) return;
  if (oauth_callbacks_.size() >= MAX_QUEUED_OAUTH_CALLBACKS) oauth_callbacks_.pop_front();
  oauth_callbacks_.push_back(std::move(callback));
}

bool PendingDeepLinks::ack_oauth_callback(std::string_view callback) {
  std::lock_guard lock(callbacks_mutex_);
  auto found = std::ranges::find(oauth_callbacks_, callback);
  if (found == oauth_callbacks_.end()) return false;
  oauth_callbacks_.erase(found);
  return true;
}

std::optional<std::string> PendingDeepLinks::peek_oauth_callback() const {
  std::lock_guard lock(callbacks_mutex_);
  if (oauth_callbacks_.empty()) return std::nullopt;
  return oauth_callbacks_.front();
}

std::deque<std::string> PendingDeepLinks::oauth_callbacks() const {
  std::lock_guard lock(callbacks_mutex_);
  return oauth_callbacks_;
}

void PendingDeepLinks::hold_settings_link(std::string link) {
  std::lock_guard lock(settings_mutex_);
  settings_link_ = std::move(link);
}

std::optional<std::string> PendingDeepLinks::take_settings_link() {
  std::lock_guard lock(settings_mutex_);
  return std::exchange(settings_link_, std::nullopt);
}

// ---- printing ---------------------------------------------------------------------------------------------------

std::string redact_query(std::string_view query) { return shell::redact_query(query); }

std::string redact_deep_link(std::string_view text) {
  return shell::redact_url(text).value_or(std::string(UNPARSEABLE));
}

// ---- routing ----------------------------------------------------------------------------------------------------

void handle_deep_link_url(const shell::ShellHandle& app, std::string_view text, std::string_view source) {
  shell::print_stdout(shell::format("Processing deep link via {}: {}", source, redact_deep_link(text)));
  auto url = shell::parse_url(text);
  if (!url) {
    shell::print_stderr(shell::format("Failed to parse deep link URL: {}", UNPARSEABLE));
    return;
  }
  // The host alone decides, whatever the scheme; letter case counts.
  const std::string host = url->host.value_or("");
  if (host == HOST_CONNECT) return handle_connect(app, *url);
  if (host == HOST_SETTINGS) return handle_settings(app, text);
  if (host == HOST_PAYMENT_COMPLETE) return handle_payment_complete(app, *url);
  shell::print_stdout(shell::format("Unknown deep link host: {}", host));
}

void handle_opened_urls(const shell::ShellHandle& app, const std::string& delivery) {
  auto parsed = shell::Json::parse(delivery, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return;
  // A delivery with one element that is not a URL is dropped whole.
  std::vector<shell::Url> urls;
  for (const auto& element : parsed) {
    if (!element.is_string()) return;
    auto url = shell::parse_url(element.get<std::string>());
    if (!url) return;
    urls.push_back(std::move(*url));
  }
  for (const auto& url : urls) {
    // Calendar files and calendar links take the run-event road.
    if (url.scheme == "file" || url.scheme == "webcal") continue;
    const std::string text = url.href();
    shell::print_stdout(shell::format("Received deep link: {}", redact_deep_link(text)));
    handle_deep_link_url(app, text, SOURCE_OPEN_URL);
  }
}

void setup_deep_link_handler(const shell::ShellHandle& app) {
  auto listened =
      shell::listen_opened_urls(app, [app](const std::string& delivery) { handle_opened_urls(app, delivery); });
  if (!listened)
    shell::print_stderr(shell::format("Failed to listen for deep links: {}", listened.error().to_string()));
}

// ---- commands ---------------------------------------------------------------------------------------------------

std::string trigger_target(std::string_view text) {
  auto url = shell::parse_url(text);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return std::string(text);
  const std::string path = url->pathname();
  std::string host;
  if (path == "/payment/confirm") {
    host = HOST_PAYMENT_COMPLETE;
  } else if (path == "/connect") {
    host = HOST_CONNECT;
  } else if (path.starts_with("/settings/")) {
    host = path.substr(path.find_first_not_of('/'));
  } else {
    return std::string(text);
  }
  if (url->query && !url->query->empty()) return shell::format("kestrelon://{}?{}", host, *url->query);
  return shell::format("kestrelon://{}", host);
}

shell::Json trigger_deep_link(const shell::ShellHandle& app, std::string_view url) {
  shell::print_stdout(shell::format("Manual deep link trigger: {}", redact_deep_link(url)));
  const std::string target = trigger_target(url);
  shell::print_stdout(shell::format("Processing as deep link: {}", redact_deep_link(target)));
  handle_deep_link_url(app, target, SOURCE_MANUAL_TRIGGER);
  return nullptr;
}

shell::Json peek_pending_oauth_callback(const shell::ShellHandle& app) {
  auto pending = shell::managed_state<PendingDeepLinks>(app);
  auto oldest = pending ? pending->peek_oauth_callback() : std::nullopt;
  return oldest ? shell::Json(*oldest) : shell::Json(nullptr);
}

bool ack_pending_oauth_callback(const shell::ShellHandle& app, std::string_view callback_url) {
  auto pending = shell::managed_state<PendingDeepLinks>(app);
  return pending && pending->ack_oauth_callback(callback_url);
}

shell::Json take_pending_settings_link(const shell::ShellHandle& app) {
  auto pending = shell::managed_state<PendingDeepLinks>(app);
  auto link = pending ? pending->take_settings_link() : std::nullopt;
  return link ? shell::Json(*link) : shell::Json(nullptr);
}

}  // namespace kestrelon_desktop_lib::deep_link
