#include "core/reporting_service.hpp"

#include <pthread.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "core/immortal.hpp"
#include "net/http_client.hpp"
#include "shell/format.hpp"
#include "shell/threads.hpp"

namespace shell::detail {
namespace {

using Clock = std::chrono::steady_clock;

const char* level_name(ReportLevel level) {
  switch (level) {
    case ReportLevel::Fatal: return "fatal";
    case ReportLevel::Error: return "error";
    case ReportLevel::Warning: return "warning";
    case ReportLevel::Info: return "info";
    case ReportLevel::Debug: return "debug";
  }
  return "error";
}

std::string os_release_value(std::string_view key) {
  std::ifstream file("/etc/os-release");
  std::string line;
  while (std::getline(file, line)) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string value = line.substr(key.size() + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

Json make_device_contexts() {
  Json os{{"name", "Linux"}};
  if (auto name = os_release_value("NAME"); !name.empty()) os["name"] = name;
  if (auto version = os_release_value("VERSION_ID"); !version.empty()) os["version"] = version;
  Json device{{"family", "Desktop"}};
  struct utsname system {};
  if (::uname(&system) == 0) {
    os["kernel_version"] = system.release;
    device["arch"] = system.machine;
  }
  if (long cpus = ::sysconf(_SC_NPROCESSORS_ONLN); cpus > 0) device["processor_count"] = cpus;
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) device["memory_size"] = static_cast<std::int64_t>(pages) * page_size;
  return Json{{"os", std::move(os)}, {"device", std::move(device)}};
}

// Names under ".invalid" never resolve: a build that keeps such a DSN sends nothing and waits for nothing.
bool never_resolves(const Dsn& dsn) {
  std::string host = dsn.host;
  std::ranges::transform(host, host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host.ends_with('.')) host.pop_back();
  return host == "invalid" || host.ends_with(".invalid");
}

std::optional<std::chrono::milliseconds> retry_after(const net::HttpResponse& response) {
  auto value = response.header("retry-after");
  if (!value) return std::nullopt;
  char* end = nullptr;
  double seconds = std::strtod(value->c_str(), &end);
  if (end == value->c_str() || seconds < 0) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, 3600.0) * 1000));
}

}  // namespace

// ---- the protocol -------------------------------------------------------------------------------------------

std::string envelope_url(const Dsn& dsn) {
  std::string url = dsn.scheme + "://" + dsn.host;
  if (dsn.port) url += ":" + std::to_string(*dsn.port);
  return url + dsn.path + "/api/" + dsn.project_id + "/envelope/";
}

std::string auth_header(const ErrorReportingOptions& options) {
  return shell::format("Sentry sentry_version=7, sentry_key={}, sentry_client={}", options.dsn.public_key,
                       sdk_info(options)["name"].get<std::string>() + "/" +
                           sdk_info(options)["version"].get<std::string>());
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> data(bytes);
  std::size_t filled = 0;
  while (filled < bytes) {
    ssize_t got = ::getrandom(data.data() + filled, bytes - filled, 0);
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : data) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 15]);
  }
  return out;
}

std::string new_uuid() {
  std::string hex = random_hex(16);
  hex[12] = '4';                                             // version 4
  hex[16] = "89ab"[std::stoi(hex.substr(16, 1), nullptr, 16) & 3];  // the variant bits
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string iso_time(std::chrono::system_clock::time_point when) {
  auto since = when.time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
  std::time_t time = static_cast<std::time_t>(seconds.count());
  std::tm parts{};
  ::gmtime_r(&time, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(millis));
  return text;
}

Json sdk_info(const ErrorReportingOptions& options) {
  // The release names the program and its version: "name@version".
  auto at = options.release.find('@');
  std::string version = at == std::string::npos ? std::string("0") : options.release.substr(at + 1);
  return Json{{"name", "kestrelon.native"}, {"version", version.empty() ? std::string("0") : version}};
}

const Json& device_contexts() {
  static const Immortal<Json> contexts(make_device_contexts());  // the sending thread may outlive main
  return contexts.value;
}

std::string make_envelope(const Json& header, const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out = header.dump();
  out.push_back('\n');
  for (const auto& [type, payload] : items) {
    out += Json{{"type", type}, {"length", payload.size()}}.dump();
    out.push_back('\n');
    out += payload;
    out.push_back('\n');
  }
  return out;
}

std::filesystem::path reports_dir(const ErrorReportingOptions& options) {
  if (!options.database_path.empty()) return options.database_path;
  std::filesystem::path cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg == '/') cache = xdg;
  else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') cache = std::filesystem::path(home) / ".cache";
  else return {};
  auto at = options.release.find('@');
  std::string program = at == std::string::npos || at == 0 ? std::string("kestrelon-desktop") : options.release.substr(0, at);
  return cache / program / "reports";
}

// ---- the client ----------------------------------------------------------------------------------------------

ServiceReportingClient::ServiceReportingClient(ErrorReportingOptions options, TransportTuning tuning)
    : options_(std::move(options)),
      tuning_(tuning),
      url_(envelope_url(options_.dsn)),
      auth_(auth_header(options_)),
      worker_([this](std::stop_token stop) { work(std::move(stop)); }) {
  // Here rather than on the worker, so that setting up the library never overlaps the process's exit.
  if (!never_resolves(options_.dsn)) net::initialize_http();
}

ServiceReportingClient::~ServiceReportingClient() {
  cancel_ = true;
  worker_.request_stop();
  {
    std::lock_guard lock(mutex_);
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void ServiceReportingClient::debug(std::string_view text) const {
  if (!options_.debug) return;
  std::string line = shell::format("[error reporting] {}\n", text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void ServiceReportingClient::enqueue(Pending pending) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= tuning_.queue_capacity) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(std::move(pending));
  }
  changed_.notify_all();
}

Json ServiceReportingClient::session_update(std::string_view status, bool init) const {
  auto now = std::chrono::system_clock::now();
  Json session{{"sid", session_id_},
               {"init", init},
               {"started", iso_time(session_started_)},
               {"timestamp", iso_time(now)},
               {"status", status},
               {"errors", session_errors_},
               {"duration", std::chrono::duration<double>(now - session_started_).count()},
               {"attrs", {{"release", options_.release}, {"environment", options_.environment}}}};
  return session;
}

void ServiceReportingClient::capture(CapturedEvent event) {
  auto now = std::chrono::system_clock::now();
  std::string event_id = random_hex(16);
  Json payload{{"event_id", event_id},
               {"timestamp", iso_time(now)},
               {"platform", "native"},
               {"level", level_name(event.level)},
               {"release", event.release.empty() ? options_.release : event.release},
               {"environment", event.environment.empty() ? options_.environment : event.environment},
               {"sdk", sdk_info(options_)},
               {"contexts", device_contexts()}};
  if (!event.chain.empty()) {
    // The service lists the innermost error first and the one reported last.
    Json values = Json::array();
    for (auto it = event.chain.rbegin(); it != event.chain.rend(); ++it)
      values.push_back({{"type", "Error"}, {"value", *it}});
    payload["exception"] = {{"values", std::move(values)}};
  } else if (event.level == ReportLevel::Fatal) {
    payload["exception"] = {{"values", Json::array({{{"type", "fatal error"},
                                                     {"value", event.message},
                                                     {"mechanism", {{"type", "fatal"}, {"handled", false}}}}})}};
  } else {
    payload["message"] = {{"formatted", event.message}};
  }
  std::vector<std::pair<std::string, std::string>> items;
  {
    std::lock_guard lock(mutex_);
    if (!breadcrumbs_.empty()) {
      Json values = Json::array();
      for (const auto& breadcrumb : breadcrumbs_) values.push_back(breadcrumb);
      payload["breadcrumbs"] = {{"values", std::move(values)}};
    }
    items.emplace_back("event", payload.dump());
    // An error counts against the session, which travels with it.
    if (!session_id_.empty() && !session_ended_ &&
        (event.level == ReportLevel::Error || event.level == ReportLevel::Fatal)) {
      ++session_errors_;
      Json update = session_update("ok", false);
      if (session_listener_) session_listener_(update);
      items.emplace_back("session", update.dump());
    }
  }
  Json header{{"event_id", event_id}, {"dsn", options_.dsn.text}, {"sent_at", iso_time(now)}, {"sdk", sdk_info(options_)}};
  enqueue({make_envelope(header, items), {}});
}

void ServiceReportingClient::add_breadcrumb(Json breadcrumb) {
  if (breadcrumb.is_object() && !breadcrumb.contains("timestamp"))
    breadcrumb["timestamp"] = iso_time(std::chrono::system_clock::now());
  std::lock_guard lock(mutex_);
  breadcrumbs_.push_back(std::move(breadcrumb));
  while (breadcrumbs_.size() > tuning_.max_breadcrumbs) breadcrumbs_.pop_front();
}

Result<void> ServiceReportingClient::send_envelope(std::vector<std::uint8_t> envelope) {
  if (envelope.size() > MAX_ENVELOPE_BYTES)
    return fail(shell::format("envelope too large: {} bytes, the error-reporting service accepts at most {}",
                              envelope.size(), MAX_ENVELOPE_BYTES));
  enqueue({std::string(envelope.begin(), envelope.end()), {}});
  return {};
}

Json ServiceReportingClient::scope() const {
  return Json{{"release", options_.release}, {"environment", options_.environment}, {"contexts", device_contexts()}};
}

void ServiceReportingClient::start_session() {
  std::string body;
  {
    std::lock_guard lock(mutex_);
    if (!session_id_.empty()) return;
    session_id_ = new_uuid();
    session_started_ = std::chrono::system_clock::now();
    Json header{{"sent_at", iso_time(session_started_)}, {"sdk", sdk_info(options_)}};
    body = make_envelope(header, {{"session", session_update("ok", true).dump()}});
  }
  enqueue({std::move(body), {}});
}

void ServiceReportingClient::end_session() {
  std::string body;
  {
    std::lock_guard lock(mutex_);
    if (session_id_.empty() || session_ended_) return;
    session_ended_ = true;
    Json header{{"sent_at", iso_time(std::chrono::system_clock::now())}, {"sdk", sdk_info(options_)}};
    Json update = session_update("exited", false);
    if (session_listener_) session_listener_(update);
    body = make_envelope(header, {{"session", update.dump()}});
  }
  enqueue({std::move(body), {}});
}

void ServiceReportingClient::set_session_listener(std::function<void(const Json&)> listener) {
  std::lock_guard lock(mutex_);
  session_listener_ = std::move(listener);
}

Json ServiceReportingClient::session() const {
  std::lock_guard lock(mutex_);
  if (session_id_.empty()) return nullptr;
  return session_update("ok", false);
}

void ServiceReportingClient::queue_saved_crashes() {
  auto dir = reports_dir(options_);
  std::error_code error;
  if (dir.empty() || !std::filesystem::is_directory(dir, error)) return;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error))
    if (entry.path().extension() == ".envelope") files.push_back(entry.path());
  std::ranges::sort(files);
  for (auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (body.empty() || body.size() > MAX_ENVELOPE_BYTES) {
      std::filesystem::remove(file, error);
      continue;
    }
    enqueue({std::move(body), std::move(file)});
  }
}

bool ServiceReportingClient::flush(std::chrono::milliseconds timeout) {
  if (std::this_thread::get_id() == worker_.get_id()) return false;
  auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  bool drained = changed_.wait_until(lock, deadline, [&] {
    // Waiting out the service's own delay would pass the deadline anyway.
    bool held_back = retry_at_ && *retry_at_ > deadline;
    return (queue_.empty() && !in_flight_) || held_back;
  });
  return drained && queue_.empty() && !in_flight_;
}

std::uint64_t ServiceReportingClient::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::size_t ServiceReportingClient::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t ServiceReportingClient::breadcrumb_count() const {
  std::lock_guard lock(mutex_);
  return breadcrumbs_.size();
}

void ServiceReportingClient::work(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "error-reports");
  SignalStack signal_stack;
  // Made on first use: a client whose host never resolves never loads the library.
  std::optional<net::HttpClient> http;
  for (;;) {
    Pending pending;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, stop, [&] { return !queue_.empty(); });
      if (stop.stop_requested()) return;
      pending = std::move(queue_.front());
      queue_.pop_front();
      in_flight_ = true;
    }
    bool sent = deliver(http, pending, stop);
    {
      std::lock_guard lock(mutex_);
      in_flight_ = false;
      retry_at_.reset();
      if (!sent) ++dropped_;
    }
    changed_.notify_all();
    if (stop.stop_requested()) return;
  }
}

// True once the service took the envelope; false when it was given up.
bool ServiceReportingClient::deliver(std::optional<net::HttpClient>& http, Pending& pending, std::stop_token& stop) {
  if (never_resolves(options_.dsn)) return false;
  if (!http) {
    net::HttpClientOptions client_options;
    client_options.allow_plain_http_loopback = options_.allow_plain_http_loopback;
    http.emplace(client_options);
  }
  net::HttpRequest request;
  request.method = "POST";
  request.url = url_;
  request.headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", auth_}};
  request.body = std::move(pending.body);
  request.connect_timeout = tuning_.connect_timeout;
  request.timeout = tuning_.request_timeout;

  auto backoff = tuning_.first_backoff;
  for (int attempt = 1;; ++attempt) {
    auto answer = http->send(request, &cancel_);
    std::optional<std::chrono::milliseconds> wait;
    if (answer && answer->status >= 200 && answer->status < 300) {
      debug(shell::format("envelope sent ({} bytes)", request.body.size()));
      if (!pending.file.empty()) {
        std::error_code ignored;
        std::filesystem::remove(pending.file, ignored);
      }
      return true;
    }
    if (!answer) {
      debug(shell::format("envelope not sent: {}", answer.error()));
      if (stop.stop_requested()) return false;
      wait = backoff;
    } else if (answer->status == 429 || answer->status >= 500) {
      debug(shell::format("the service answered {}; trying again later", answer->status));
      wait = std::max(backoff, retry_after(*answer).value_or(backoff));
    } else {
      debug(shell::format("the service refused the envelope with {}", answer->status));
      if (!pending.file.empty()) {
        std::error_code ignored;
        std::filesystem::remove(pending.file, ignored);
      }
      return false;
    }
    // A saved crash record that cannot go now waits on disk for the next start.
    if (attempt >= tuning_.max_attempts) return false;
    std::unique_lock lock(mutex_);
    retry_at_ = Clock::now() + *wait;
    changed_.notify_all();  // a flush with a nearer deadline stops waiting
    changed_.wait_until(lock, stop, *retry_at_, [] { return false; });
    retry_at_.reset();
    if (stop.stop_requested()) return false;
    backoff = std::min(backoff * 2, tuning_.max_backoff);
  }
}

// ---- the process-wide client at the end of the process ------------------------------------------------------

namespace {
constexpr std::chrono::milliseconds FINAL_FLUSH{2'000};

std::shared_ptr<ServiceReportingClient> service_client() {
  return std::dynamic_pointer_cast<ServiceReportingClient>(error_reporting_client());
}
}  // namespace

void end_error_reporting() {
  if (auto client = service_client()) {
    client->end_session();
    client->flush(FINAL_FLUSH);
  }
}

void flush_before_abort() {
  if (auto client = service_client()) client->flush(FINAL_FLUSH);
}

}  // namespace shell::detail
