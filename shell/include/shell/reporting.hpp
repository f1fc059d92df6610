#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/error.hpp"
#include "shell/json.hpp"

namespace shell {

// The address of a project on the error-reporting service: scheme://public_key@host[:port]/path/project_id
struct Dsn {
  std::string scheme;
  std::string public_key;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;  // between the host and the project id, usually empty
  std::string project_id;
  std::string text;  // the DSN as given
};
std::expected<Dsn, std::string> parse_dsn(std::string_view text);

struct ErrorReportingOptions {
  Dsn dsn{};
  std::string release{};
  std::string environment{};
  bool session_tracking = true;  // one tracked session for the whole process
  bool crash_reporter = true;    // start the companion crash-reporter process
  bool debug = false;            // the client's own diagnostics on standard error
  // Where crash records wait until the service has them; empty: the user's cache folder.
  std::filesystem::path database_path{};
  // Plain HTTP to 127.0.0.1: only tests, whose capture server speaks no TLS, set this.
  bool allow_plain_http_loopback = false;
};

enum class ReportLevel { Fatal, Error, Warning, Info, Debug };

// One event as the client captured it.
struct CapturedEvent {
  ReportLevel level{};
  std::string message{};
  std::vector<std::string> chain{};  // an error's chain of source errors, outermost first
  std::string release{};
  std::string environment{};
};

class ErrorReportingClient {
 public:
  virtual ~ErrorReportingClient() = default;
  virtual const ErrorReportingOptions& options() const = 0;
  virtual void capture(CapturedEvent event) = 0;

  // The web application's own reports, handed over by the error-reporting bridge.
  // A breadcrumb (a JSON object) joins those sent with later events.
  virtual void add_breadcrumb(Json breadcrumb) = 0;
  // An envelope as the page's client serialised it, sent on unchanged.
  virtual Result<void> send_envelope(std::vector<std::uint8_t> envelope) = 0;
  // What this client adds to every event (release, environment, contexts), for the page to merge into its own.
  virtual Json scope() const = 0;
};

// A client that keeps what it captured in memory, for tests and for code that needs no service.
class MemoryReportingClient : public ErrorReportingClient {
 public:
  explicit MemoryReportingClient(ErrorReportingOptions options) : options_(std::move(options)) {}
  const ErrorReportingOptions& options() const override { return options_; }
  void capture(CapturedEvent event) override;
  std::vector<CapturedEvent> captured() const;
  void add_breadcrumb(Json breadcrumb) override;
  Result<void> send_envelope(std::vector<std::uint8_t> envelope) override;
  Json scope() const override;
  std::vector<Json> breadcrumbs() const;
  std::vector<std::vector<std::uint8_t>> envelopes() const;

 private:
  ErrorReportingOptions options_;
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
  std::vector<Json> breadcrumbs_;
  std::vector<std::vector<std::uint8_t>> envelopes_;
};

// The process-wide client (null: none runs). Setting replaces the running one, e.g. by a real transport.
void set_error_reporting_client(std::shared_ptr<ErrorReportingClient> client);
std::shared_ptr<ErrorReportingClient> error_reporting_client();

// The environment variable by which the companion crash-reporter process knows its role.
inline constexpr std::string_view CRASH_REPORTER_ENV = "_SENTRY_CRASH_REPORTER_SERVER";

// Starts the client and makes it the process-wide one that report_error and report_message reach.
// In the companion crash-reporter process it runs the crash reporter and ends the process: it never returns.
std::shared_ptr<ErrorReportingClient> start_error_reporting(ErrorReportingOptions options);

// Sends to the process-wide client, if one runs. Safe from any thread.
void report_error(const ShellError& error);
void report_message(std::string_view message, ReportLevel level = ReportLevel::Info);

}  // namespace shell
