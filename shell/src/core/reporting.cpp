/*
 * Keeps the process-wide error-reporting client and report tap in one mutex-guarded registry,
 * parses DSNs, implements the in-memory client and starts the service client. report_error and
 * report_message go through capture_event. It copies both shared pointers under the lock and calls
 * the tap and the client outside it, so either can be replaced while an event is under way.
 * start_error_reporting launches the crash-reporter companion before it creates and registers the
 * client.
 */
#include "shell/reporting.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include "shell/format.hpp"
#include <mutex>

#include "core/crash_reporter.hpp"
#include "core/immortal.hpp"
#include "core/reporting_internal.hpp"
#include "core/reporting_service.hpp"

namespace shell {

namespace {

// The mutex guards both pointers. Readers copy them out instead of calling through them under the
// lock.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<ErrorReportingClient> client;
  std::shared_ptr<const detail::ReportTap> tap;
};

Registry& registry() {
  static detail::Immortal<Registry> instance;
  return instance.value;
}

// Empty text counts as not all digits, so an empty port or project id is rejected.
bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// ---- DSN -------------------------------------------------------------------------------------------------

std::expected<Dsn, std::string> parse_dsn(std::string_view text) {
  Dsn dsn;
  dsn.text = std::string(text);
  auto separator = text.find("://");
  if (separator == std::string_view::npos) return std::unexpected("missing scheme");
  dsn.scheme = std::string(text.substr(0, separator));
  if (dsn.scheme != "http" && dsn.scheme != "https")
    return std::unexpected(shell::format("unsupported scheme `{}`: expected http or https", dsn.scheme));
  auto rest = text.substr(separator + 3);

  auto path_start = rest.find('/');
  auto authority = rest.substr(0, path_start);
  auto path = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);

  // The last '@' splits the key part from the host.
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::unexpected("missing public key");
  auto user = authority.substr(0, at);
  // "key:secret@host" keeps only "key".
  user = user.substr(0, user.find(':'));  // an old-style secret after the key is not used
  if (user.empty()) return std::unexpected("missing public key");
  dsn.public_key = std::string(user);

  auto host_port = authority.substr(at + 1);
  std::string_view host = host_port;
  std::optional<std::string_view> port;
  // A bracketed host keeps its brackets: "[::1]:9000" gives host "[::1]" and port "9000".
  // Otherwise the last ':' splits host from port.
  if (host_port.starts_with('[')) {
    auto close = host_port.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid host: unclosed `[`");
    host = host_port.substr(0, close + 1);
    auto after = host_port.substr(close + 1);
    if (after.starts_with(':')) port = after.substr(1);
    else if (!after.empty()) return std::unexpected(shell::format("invalid host `{}`", host_port));
  } else if (auto colon = host_port.rfind(':'); colon != std::string_view::npos) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected("missing host");
  dsn.host = std::string(host);
  if (port) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), value);
    // Rejects "", "0", "65536" and "80x". The digit check also refuses any sign that from_chars
    // might take.
    if (!all_digits(*port) || error != std::errc{} || end != port->data() + port->size() || value == 0 ||
        value > 65535)
      return std::unexpected(shell::format("invalid port `{}`", *port));
    dsn.port = static_cast<std::uint16_t>(value);
  }

  // "/api/42/" becomes "/api/42", giving project "42" and path "/api". "/42" gives path "". With
  // no slash there is no project id.
  if (path.ends_with('/')) path.remove_suffix(1);
  auto last_slash = path.rfind('/');
  auto project = last_slash == std::string_view::npos ? std::string_view{} : path.substr(last_slash + 1);
  if (project.empty()) return std::unexpected("missing project id");
  if (!all_digits(project)) return std::unexpected(shell::format("invalid project id `{}`", project));
  dsn.project_id = std::string(project);
  dsn.path = std::string(path.substr(0, last_slash));
  return dsn;
}

// ---- clients -----------------------------------------------------------------------------------------------

void MemoryReportingClient::capture(CapturedEvent event) {
  // Every member that touches the stored vectors locks; the accessors below return copies.
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

std::vector<CapturedEvent> MemoryReportingClient::captured() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void MemoryReportingClient::add_breadcrumb(Json breadcrumb) {
  std::lock_guard lock(mutex_);
  breadcrumbs_.push_back(std::move(breadcrumb));
}

Result<void> MemoryReportingClient::send_envelope(std::vector<std::uint8_t> envelope) {
  std::lock_guard lock(mutex_);
  envelopes_.push_back(std::move(envelope));
  return {};
}

// Takes no lock: it reads only options_.
Json MemoryReportingClient::scope() const {
  return Json{{"release", options_.release}, {"environment", options_.environment}};
}

std::vector<Json> MemoryReportingClient::breadcrumbs() const {
  std::lock_guard lock(mutex_);
  return breadcrumbs_;
}

std::vector<std::vector<std::uint8_t>> MemoryReportingClient::envelopes() const {
  std::lock_guard lock(mutex_);
  return envelopes_;
}

void set_error_reporting_client(std::shared_ptr<ErrorReportingClient> client) {
  auto& all = registry();
  std::lock_guard lock(all.mutex);
  // Callers already holding the previous client keep it alive through their own copy.
  all.client = std::move(client);
}

std::shared_ptr<ErrorReportingClient> error_reporting_client() {
  auto& all = registry();
  std::lock_guard lock(all.mutex);
  return all.client;
}

std::shared_ptr<ErrorReportingClient> start_error_reporting(ErrorReportingOptions options) {
  // The companion process: no framework, no window. It ends here.
  if (const char* channel = std::getenv(std::string(CRASH_REPORTER_ENV).c_str()))
    detail::run_crash_reporter(channel, options);
  // First, while no worker of the client runs yet: so the companion can be a cheap fork of this process.
  auto companion = options.crash_reporter ? detail::launch_crash_reporter(options) : std::nullopt;
  auto client = std::make_shared<detail::ServiceReportingClient>(std::move(options));
  set_error_reporting_client(client);
  client->queue_saved_crashes();
  if (client->options().session_tracking) client->start_session();
  // Without its companion the process still reports everything but its own crash.
  if (companion) (void)detail::start_crash_reporter(*client, *companion);
  return client;
}

void report_error(const ShellError& error) {
  detail::capture_event(ReportLevel::Error, error.to_string(), error.chain());
}

void report_message(std::string_view message, ReportLevel level) {
  detail::capture_event(level, std::string(message), {});
}

namespace detail {

void capture_event(ReportLevel level, std::string message, std::vector<std::string> chain) {
  std::shared_ptr<ErrorReportingClient> client;
  std::shared_ptr<const ReportTap> tap;
  {
    auto& all = registry();
    std::lock_guard lock(all.mutex);
    client = all.client;
    tap = all.tap;
  }
  // Release and environment stay empty when no client is registered. The tap sees the event before
  // it is moved into the client.
  CapturedEvent event{level, std::move(message), std::move(chain), {}, {}};
  if (client) {
    event.release = client->options().release;
    event.environment = client->options().environment;
  }
  if (tap) (*tap)(event);
  if (client) client->capture(std::move(event));
}

void set_report_tap(ReportTap tap) {
  auto& all = registry();
  std::lock_guard lock(all.mutex);
  // An empty tap clears the slot. Keeping the tap behind a shared_ptr lets capture_event's copy
  // outlive a replacement.
  all.tap = tap ? std::make_shared<const ReportTap>(std::move(tap)) : nullptr;
}

}  // namespace detail

}  // namespace shell
