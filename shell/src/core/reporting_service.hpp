#pragma once
// The error-reporting client that talks to the service: envelopes over HTTPS from one background worker.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <filesystem>
#include <mutex>
#include <optional>
#include <atomic>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "shell/reporting.hpp"

namespace shell::net {
class HttpClient;
}

namespace shell::detail {

// The service refuses envelopes larger than this.
inline constexpr std::size_t MAX_ENVELOPE_BYTES = 20 * 1024 * 1024;

// How the transport paces itself. Tests shorten the waits.
struct TransportTuning {
  std::size_t queue_capacity = 64;  // envelopes waiting to be sent; a full queue drops its oldest
  std::size_t max_breadcrumbs = 100;
  int max_attempts = 4;  // per envelope, retries after 429, 5xx or no connection included
  std::chrono::milliseconds first_backoff{1'000};
  std::chrono::milliseconds max_backoff{60'000};
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{30'000};
};

// ---- the protocol, shared with the crash reporter -----------------------------------------------------------

std::string envelope_url(const Dsn& dsn);
std::string auth_header(const ErrorReportingOptions& options);
std::string random_hex(std::size_t bytes);  // 16 bytes: an event id
std::string new_uuid();                     // the dashed form: a session id
std::string iso_time(std::chrono::system_clock::time_point when);
Json sdk_info(const ErrorReportingOptions& options);
// The operating system and the device, as every event carries them.
const Json& device_contexts();
// The header line and the items (type, payload) of one envelope.
std::string make_envelope(const Json& header, const std::vector<std::pair<std::string, std::string>>& items);
// Where crash records wait until they are sent: the given folder, or the user's cache folder.
std::filesystem::path reports_dir(const ErrorReportingOptions& options);

// ---- the client ----------------------------------------------------------------------------------------------

class ServiceReportingClient final : public ErrorReportingClient {
 public:
  explicit ServiceReportingClient(ErrorReportingOptions options, TransportTuning tuning = {});
  // Stops the worker; an exchange under way is cancelled, what is still queued is dropped.
  ~ServiceReportingClient() override;
  ServiceReportingClient(const ServiceReportingClient&) = delete;
  ServiceReportingClient& operator=(const ServiceReportingClient&) = delete;

  const ErrorReportingOptions& options() const override { return options_; }
  void capture(CapturedEvent event) override;
  void add_breadcrumb(Json breadcrumb) override;
  Result<void> send_envelope(std::vector<std::uint8_t> envelope) override;
  Json scope() const override;

  // Release health: the session of this run begins; later it ends with "exited" (or the companion marks it
  // "crashed"). The session as last sent, or null without one.
  void start_session();
  void end_session();
  Json session() const;
  // Sees each later session update as it is made, under the client's lock: errors as they count, the end.
  void set_session_listener(std::function<void(const Json&)> listener);

  // Queues the crash records that earlier runs could not send.
  void queue_saved_crashes();

  // Waits until everything queued is sent or given up, at most the timeout; false when something remains.
  // Returns at once when the service has asked to wait longer than that.
  bool flush(std::chrono::milliseconds timeout);

  // Envelopes given up: dropped from a full queue, refused by the service or out of attempts.
  std::uint64_t dropped() const;
  std::size_t queued() const;
  std::size_t breadcrumb_count() const;

 private:
  struct Pending {
    std::string body;
    std::filesystem::path file;  // a saved crash record, removed once sent
  };
  void enqueue(Pending pending);
  void work(std::stop_token stop);
  bool deliver(std::optional<net::HttpClient>& http, Pending& pending, std::stop_token& stop);
  void debug(std::string_view text) const;
  Json session_update(std::string_view status, bool init) const;

  ErrorReportingOptions options_;
  TransportTuning tuning_;
  std::string url_;
  std::string auth_;

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Pending> queue_;
  std::deque<Json> breadcrumbs_;
  bool in_flight_ = false;
  std::optional<std::chrono::steady_clock::time_point> retry_at_;
  std::uint64_t dropped_ = 0;
  // Release health.
  std::string session_id_;
  std::chrono::system_clock::time_point session_started_{};
  std::uint64_t session_errors_ = 0;
  bool session_ended_ = false;
  std::function<void(const Json&)> session_listener_;

  std::atomic<bool> cancel_{false};
  std::jthread worker_;
};

}  // namespace shell::detail
