#pragma once
// The error-reporting client that talks to the service: envelopes over HTTPS from one background worker.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/envelope.hpp"
#include "core/rate_limits.hpp"
#include "shell/reporting.hpp"
#include "system/unique_fd.hpp"

namespace shell::net {
class HttpClient;
}

namespace shell::detail {

// Breadcrumbs travel with every native event, so they are bounded in bytes as well as in number: one breadcrumb
// as written, and all of them together.
inline constexpr std::size_t MAX_BREADCRUMB_BYTES = 16 * 1024;
inline constexpr std::size_t MAX_BREADCRUMBS_BYTES = 256 * 1024;

// Crash records waiting to be sent: the newest this many, and of at most this many bytes together. A record
// holds an event and its minidump, which the service takes within the envelope limit. The client that reads them
// and the crash reporter that writes them hold them to these bounds alike (bound_saved_records).
inline constexpr std::size_t MAX_SAVED_RECORDS = 16;
inline constexpr std::uintmax_t MAX_SAVED_RECORDS_BYTES = 5 * MAX_ENVELOPE_BYTES;

// How the transport paces itself. Tests shorten the waits.
struct TransportTuning {
  std::size_t queue_capacity = 64;  // envelopes waiting to be sent; a full queue drops its oldest
  std::size_t max_breadcrumbs = 100;
  int max_attempts = 4;  // per envelope, retries after 429, 5xx or no connection included
  std::chrono::milliseconds first_backoff{1'000};
  std::chrono::milliseconds max_backoff{60'000};
  std::chrono::milliseconds rate_limit_fallback{60'000};  // a 429 that does not say how long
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
// Holds the crash records waiting in `dir` (files named *.envelope) to the bounds above, with room left for one
// more of `incoming_bytes` unless that is 0. What cannot be a record is removed (anything but a regular file, which
// is never followed; an empty file; one larger than the service takes), and so are the oldest from the first that
// does not fit on. The records kept, newest first.
std::vector<std::filesystem::path> bound_saved_records(const std::filesystem::path& dir,
                                                       std::uintmax_t incoming_bytes = 0);

// ---- the client ----------------------------------------------------------------------------------------------

class ServiceReportingClient final : public ErrorReportingClient {
 public:
  explicit ServiceReportingClient(ErrorReportingOptions options, TransportTuning tuning = {});
  // Stops the worker; an exchange under way is cancelled, what is still queued is dropped.
  ~ServiceReportingClient() override;
  ServiceReportingClient(const ServiceReportingClient&) = delete;
  ServiceReportingClient& operator=(const ServiceReportingClient&) = delete;

  const ErrorReportingOptions& options() const override { return options_; }
  // Costs the calling thread a queue entry: the worker writes the event.
  void capture(CapturedEvent event) override;
  void add_breadcrumb(Json breadcrumb) override;
  Result<void> send_envelope(std::vector<std::uint8_t> envelope) override;
  Json scope() const override;

  // Release health: the session of this run begins; later it ends with "exited" (or the companion marks it
  // "crashed"). The session as last sent, or null without one.
  void start_session();
  void end_session();
  Json session() const;
  // Sees each later session update, from the worker: errors as they count, the end.
  void set_session_listener(std::function<void(const Json&)> listener);
  // Sees the session's error count the moment an error counts, on the capturing thread under the client's lock,
  // so a crash right after an error still counts it; the listener must be as cheap as an atomic store.
  void set_error_count_listener(std::function<void(std::uint64_t)> listener);

  // Has the worker send the crash records that earlier runs could not send, unless another running instance
  // of the program already does. The caller never waits for the disk.
  void queue_saved_crashes();

  // Waits until everything queued is sent or given up, at most the timeout; false when something remains.
  // Returns at once when what remains waits, at the service's request, beyond the timeout.
  bool flush(std::chrono::milliseconds timeout);
  // The same at the end of the process, except for saved crash records: those stay on disk for the next start,
  // and one being sent is let go.
  bool finish(std::chrono::milliseconds timeout);

  // Envelopes given up: dropped from a full queue, refused by the service or out of attempts.
  std::uint64_t dropped() const;
  std::size_t queued() const;
  std::size_t breadcrumb_count() const;

 private:
  struct Breadcrumb {
    Json value;
    std::size_t bytes = 0;
  };
  // Shared between the list the client keeps and the events captured with it: capturing costs one reference.
  using Breadcrumbs = std::shared_ptr<const std::vector<std::shared_ptr<const Breadcrumb>>>;

  // A native event as captured, written by the worker when its turn comes.
  struct Capture {
    CapturedEvent event;
    std::chrono::system_clock::time_point when;
    Breadcrumbs breadcrumbs;
    bool with_event = true;
    std::optional<std::uint64_t> session_errors;  // the session update that travels with it
    bool session_told = false;                     // to the crash companion, once
  };
  // One entry of the queue: a capture, an envelope, or a saved crash record read when its turn comes.
  struct Pending {
    std::optional<Capture> capture;
    std::string body;
    std::filesystem::path file;
    std::vector<std::string> categories;  // of the envelope's or the record's items, once known
    int attempts = 0;
  };
  // What goes now, and what waits for a rate limit to end.
  struct Split {
    std::string body;
    std::optional<Pending> held;
  };
  // Unsendable: given up at once (a host that never resolves); saved records stay on disk.
  enum class Outcome { Sent, Refused, Limited, Failed, Unsendable };

  // With the lock held: at the back (a full queue drops its oldest), or back at the front.
  void push(Pending pending);
  void push_front(Pending pending);
  void enqueue(Pending pending);
  // Without the lock: wakes the worker when `waiting`, read under the lock as the work was queued.
  void wake_worker(bool waiting);
  void work(std::stop_token stop);
  std::optional<Pending> next_ready(std::chrono::steady_clock::time_point now,
                                    std::optional<std::chrono::steady_clock::time_point>& next);
  std::vector<std::string> categories_of(const Pending& pending) const;
  Split split(Pending& pending, const RateLimits& limits, std::chrono::steady_clock::time_point now);
  std::string write_capture(const Capture& capture, bool with_event, bool with_session) const;
  void scan_saved_records();
  Outcome deliver(std::optional<net::HttpClient>& http, std::string& body, const Pending& pending);
  std::chrono::milliseconds backoff(int attempts) const;
  void settle(std::optional<Pending> sent, Split parts, std::optional<Outcome> outcome);
  bool wait_until_done(std::chrono::milliseconds timeout, bool records_too);
  void debug(std::string_view text) const;
  Json session_update(std::string_view status, bool init) const;
  Json session_update(std::string_view status, bool init, std::uint64_t errors,
                      std::chrono::system_clock::time_point when) const;
  void tell_session(const Json& update) const;

  ErrorReportingOptions options_;
  TransportTuning tuning_;
  std::string url_;
  std::string auth_;

  mutable std::mutex mutex_;
  std::condition_variable work_;      // the worker waits for work on it
  std::condition_variable done_;      // flushes wait for the worker on it
  bool worker_waiting_ = false;       // only then does new work wake it: a capture costs no wake-up otherwise
  std::uint64_t generation_ = 0;      // counts what the worker may want to look at
  std::deque<Pending> queue_;
  Breadcrumbs breadcrumbs_ = std::make_shared<const std::vector<std::shared_ptr<const Breadcrumb>>>();
  std::size_t breadcrumb_bytes_ = 0;
  bool in_flight_ = false;
  bool in_flight_record_ = false;
  bool scan_requested_ = false;
  RateLimits limits_;
  std::optional<std::chrono::steady_clock::time_point> backoff_until_;
  // When the worker waits with work queued: the first moment something may go.
  std::optional<std::chrono::steady_clock::time_point> idle_until_;
  std::uint64_t dropped_ = 0;
  // Release health.
  std::string session_id_;
  std::chrono::system_clock::time_point session_started_{};
  std::uint64_t session_errors_ = 0;
  bool session_ended_ = false;
  std::function<void(const Json&)> session_listener_;
  std::function<void(std::uint64_t)> error_count_listener_;

  UniqueFd records_lock_;  // the reports folder, locked while this process sends its records: worker only
  std::atomic<bool> cancel_{false};
  std::atomic<bool> records_let_go_{false};  // cancels a record's exchange at the end of the process
  std::jthread worker_;
};

}  // namespace shell::detail
