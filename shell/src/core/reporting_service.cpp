/*
 * Sends error events, breadcrumbs, release-health session updates and crash records saved on disk
 * to the error-reporting service as envelopes over HTTP, all from one worker thread. Callers on
 * any thread only build a Pending entry and push it onto a bounded queue under mutex_, bumping
 * generation_ and waking the worker if it waits. The worker picks the first entry that no backoff
 * or rate limit holds, splits it into what may go now and what waits, delivers the body, and
 * settles the outcome back into the queue and onto disk. Saved records are listed only after
 * queue_saved_crashes, under an exclusive flock on the reports folder, and each is read only when
 * its turn comes. flush and finish wait on done_ until the relevant work is done or a deadline
 * passes; end_error_reporting and flush_before_abort apply finish to the process-wide client.
 */
#include "core/reporting_service.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <tuple>

#include "core/immortal.hpp"
#include "net/http_client.hpp"
#include "shell/format.hpp"
#include "shell/log.hpp"
#include "shell/threads.hpp"
#include "system/atomic_file.hpp"
#include "system/stored_file.hpp"

namespace shell::detail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view LOG_TARGET = "shell::reporting";
// A breadcrumb over its bound keeps each text up to this long.
constexpr std::size_t MAX_BREADCRUMB_TEXT_BYTES = 4096;

// Maps each level to the lowercase name the event payload's "level" field carries; a value outside
// the five enumerators falls through to "error".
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

// Returns the first KEY=value line of /etc/os-release whose name matches exactly: the '=' check
// keeps "VERSION" from matching a "VERSION_ID=" line. An unreadable file or no such line gives an
// empty string.
std::string os_release_value(std::string_view key) {
  std::ifstream file("/etc/os-release");
  std::string line;
  while (std::getline(file, line)) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string value = line.substr(key.size() + 1);
    // One pair of surrounding quotes goes, e.g. NAME="Debian GNU/Linux" yields Debian GNU/Linux;
    // only the first character is checked, and the last is dropped with it.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

// Starts from the defaults Linux and Desktop and overrides or extends them from os-release, uname
// and sysconf, each only where it succeeds, so a source that fails just leaves its field out.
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
  // Widened to 64 bits before multiplying; e.g. 4,194,304 pages of 4096 bytes give 17,179,869,184.
  if (pages > 0 && page_size > 0) device["memory_size"] = static_cast<std::int64_t>(pages) * page_size;
  return Json{{"os", std::move(os)}, {"device", std::move(device)}};
}

// Names under ".invalid" never resolve: a build that keeps such a DSN sends nothing and waits for nothing.
bool never_resolves(const Dsn& dsn) {
  std::string host = dsn.host;
  // Lowercased and one trailing dot dropped, so "Reports.INVALID." and "invalid" both count, while
  // "notinvalid" does not, since only a whole last label matches.
  std::ranges::transform(host, host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host.ends_with('.')) host.pop_back();
  return host == "invalid" || host.ends_with(".invalid");
}

// The categories of an envelope's items, once each; none when it does not read as an envelope.
std::vector<std::string> categories_of_items(std::string_view body) {
  std::vector<std::string> categories;
  // Categories keep first-seen order; a body that read_envelope rejects yields an empty list,
  // which next_ready then treats as the unnamed category.
  if (auto view = read_envelope(body))
    for (const auto& item : view->items) {
      std::string category(item_category(item.type()));
      if (std::ranges::find(categories, category) == categories.end()) categories.push_back(std::move(category));
    }
  return categories;
}

// A crash record that can never be sent goes, with a word in the log.
void discard_record(const std::filesystem::path& file, std::string_view reason) {
  std::error_code ignored;
  std::filesystem::remove_all(file, ignored);  // a link goes, not what it names
  // The log line is written whether or not the removal succeeded, since its error is ignored.
  log_message(LogLevel::Warn, LOG_TARGET, shell::format("removed the crash record {}: {}", file.string(), reason));
}

}  // namespace

// ---- the protocol -------------------------------------------------------------------------------------------

std::string envelope_url(const Dsn& dsn) {
  // Scheme, host, ":port" only when the DSN has one, the DSN path, then "/api/<project
  // id>/envelope/".
  std::string url = dsn.scheme + "://" + dsn.host;
  if (dsn.port) url += ":" + std::to_string(*dsn.port);
  return url + dsn.path + "/api/" + dsn.project_id + "/envelope/";
}

// The X-Sentry-Auth value: protocol version 7, the DSN's public key, and the client as
// name/version taken from sdk_info.
std::string auth_header(const ErrorReportingOptions& options) {
  return shell::format("Sentry sentry_version=7, sentry_key={}, sentry_client={}", options.dsn.public_key,
                       sdk_info(options)["name"].get<std::string>() + "/" +
                           sdk_info(options)["version"].get<std::string>());
}

// Produces two hex digits per byte from getrandom, looping over partial reads; bytes never filled
// because getrandom failed or returned 0 stay zero from the vector's initialisation, so the result
// is always 2 × bytes long.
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
    // High nibble first: the byte 0xA7 gives "a7".
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 15]);
  }
  return out;
}

// Hex digit 12 becomes the version and digit 16 keeps its two low bits under a forced "10" prefix,
// e.g. a random '3' or 'f' both become "89ab"[3] = 'b'; the 32 digits are then grouped 8-4-4-4-12.
std::string new_uuid() {
  std::string hex = random_hex(16);
  hex[12] = '4';                                             // version 4
  hex[16] = "89ab"[std::stoi(hex.substr(16, 1), nullptr, 16) & 3];  // the variant bits
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Writes UTC as YYYY-MM-DDTHH:MM:SS.mmmZ; whole seconds and the millisecond remainder are split
// first, e.g. 1,500 ms after the epoch gives seconds 1 and millis 500, written as ...:01.500Z.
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

// Built on the first call by the thread-safe initialisation of a function-local static, so
// os-release, uname and sysconf are read at most once per process.
const Json& device_contexts() {
  static const Immortal<Json> contexts(make_device_contexts());  // the sending thread may outlive main
  return contexts.value;
}

// Each (type, payload) pair becomes an item whose header names only its type; the envelope header
// is serialised with dump_json and the items go to write_envelope in their given order.
std::string make_envelope(const Json& header, const std::vector<std::pair<std::string, std::string>>& items) {
  std::vector<EnvelopeItem> written;
  written.reserve(items.size());
  for (const auto& [type, payload] : items) written.push_back({Json{{"type", type}}, payload});
  return write_envelope(dump_json(header), written);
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

// Lists the .envelope files in dir, removes those that can never be sent, and keeps the newest
// that fit within MAX_SAVED_RECORDS files and MAX_SAVED_RECORDS_BYTES bytes together, deleting the
// rest. incoming_bytes reserves room, and one slot, for a record about to be added. Returns the
// kept paths newest first.
std::vector<std::filesystem::path> bound_saved_records(const std::filesystem::path& dir, std::uintmax_t incoming_bytes) {
  struct Record {
    std::filesystem::path path;
    std::filesystem::file_time_type written;
    std::uintmax_t bytes = 0;
  };
  std::vector<Record> records;
  std::error_code error;
  // The error_code form ends the loop at the first listing error instead of throwing, keeping what
  // was read so far.
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const auto& path = it->path();
    if (path.extension() != ".envelope") continue;
    std::error_code failed;
    // symlink_status does not follow links, so a link named *.envelope counts as not regular and
    // is itself removed.
    auto status = it->symlink_status(failed);
    if (failed) continue;
    if (!std::filesystem::is_regular_file(status)) {
      discard_record(path, "it is not a regular file");
      continue;
    }
    Record record{path, it->last_write_time(failed), it->file_size(failed)};
    // An entry whose time or size cannot be read is skipped and left on disk.
    if (failed) continue;
    // Empty records and ones over the service's envelope limit can never be sent, so they are
    // removed rather than counted.
    if (record.bytes == 0 || record.bytes > MAX_ENVELOPE_BYTES) {
      discard_record(path, record.bytes == 0 ? std::string("it is empty")
                                             : shell::format("it is larger than the service's limit of {} bytes",
                                                             MAX_ENVELOPE_BYTES));
      continue;
    }
    records.push_back(std::move(record));
  }
  // The newest are kept; from the first that does not fit on, the older ones go.
  std::ranges::sort(records, [](const Record& a, const Record& b) {
    // Descending by write time, with the path breaking ties, so equal times still order the same
    // way on every run.
    return std::tie(a.written, a.path) > std::tie(b.written, b.path);
  });
  std::vector<std::filesystem::path> kept;
  // The incoming record, when there is one, takes its slot and bytes before any saved one is
  // weighed.
  std::size_t kept_count = incoming_bytes > 0 ? 1 : 0;
  std::uintmax_t kept_bytes = incoming_bytes;
  std::size_t removed = 0;
  for (const auto& record : records) {
    // removed == 0 makes the cut final: once a record is removed, every older one goes too, even
    // one small enough to fit. E.g. with 100 bytes allowed and records of 60, 50 and 10 bytes
    // newest first, 60 is kept and both 50 and 10 are removed.
    if (removed == 0 && kept_count < MAX_SAVED_RECORDS && kept_bytes + record.bytes <= MAX_SAVED_RECORDS_BYTES) {
      kept.push_back(record.path);
      ++kept_count;
      kept_bytes += record.bytes;
      continue;
    }
    std::error_code ignored;
    // A removal that fails is not counted, so the next record is still weighed against the limits.
    if (std::filesystem::remove(record.path, ignored)) ++removed;
  }
  if (removed > 0)
    log_message(LogLevel::Warn, LOG_TARGET,
                shell::format("removed {} older crash records from {}: at most {} records of {} bytes together wait "
                              "to be sent",
                              removed, dir.string(), MAX_SAVED_RECORDS, MAX_SAVED_RECORDS_BYTES));
  return kept;
}

// ---- the client ----------------------------------------------------------------------------------------------

ServiceReportingClient::ServiceReportingClient(ErrorReportingOptions options, TransportTuning tuning)
    : options_(std::move(options)),
      tuning_(tuning),
      url_(envelope_url(options_.dsn)),
      auth_(auth_header(options_)),
      worker_([this](std::stop_token stop) { work(std::move(stop)); }) {}

// Sets both flags handed to http->send, so a send in progress for a queue entry or a saved record
// can return, then asks the worker to stop and joins it; queued entries are not sent.
ServiceReportingClient::~ServiceReportingClient() {
  cancel_ = true;
  records_let_go_ = true;
  worker_.request_stop();
  {
    std::lock_guard lock(mutex_);  // the worker sees the request before it waits, or is waiting now
  }
  work_.notify_one();
  if (worker_.joinable()) worker_.join();
}

// Writes to stderr directly, not through the shell log, and only when options_.debug is set.
void ServiceReportingClient::debug(std::string_view text) const {
  if (!options_.debug) return;
  std::string line = shell::format("[error reporting] {}\n", text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Caller holds mutex_. A full queue drops its oldest entry, counted in dropped_, to make room; the
// generation_ bump is what the worker's wait predicate watches.
void ServiceReportingClient::push(Pending pending) {
  if (queue_.size() >= tuning_.queue_capacity) {
    queue_.pop_front();
    ++dropped_;
  }
  queue_.push_back(std::move(pending));
  ++generation_;
  idle_until_.reset();  // until the worker has looked again
}

// Caller holds mutex_; settle uses it to put an entry back ahead of newer ones.
void ServiceReportingClient::push_front(Pending pending) {
  // Older than everything queued: when the queue is full, this is the oldest that goes.
  if (queue_.size() >= tuning_.queue_capacity) {
    ++dropped_;
    return;
  }
  queue_.push_front(std::move(pending));
  ++generation_;
  idle_until_.reset();
}

// worker_waiting_ is read under the lock but the notify comes after it is released, so the woken
// worker does not block at once on mutex_; a worker not yet waiting sees the new generation_
// before it waits.
void ServiceReportingClient::enqueue(Pending pending) {
  bool waiting = false;
  {
    std::lock_guard lock(mutex_);
    push(std::move(pending));
    waiting = worker_waiting_;
  }
  wake_worker(waiting);
}

// A busy worker needs no notify: it rechecks the queue under the lock before waiting again.
void ServiceReportingClient::wake_worker(bool waiting) {
  if (waiting) work_.notify_one();
}

// Every caller holds mutex_, which guards session_errors_.
Json ServiceReportingClient::session_update(std::string_view status, bool init) const {
  return session_update(status, init, session_errors_, std::chrono::system_clock::now());
}

// started and timestamp go as ISO times and duration as seconds in a double, e.g. 90.5 for a
// timestamp 90,500 ms after the start; release and environment go under attrs.
Json ServiceReportingClient::session_update(std::string_view status, bool init, std::uint64_t errors,
                                            std::chrono::system_clock::time_point when) const {
  return Json{{"sid", session_id_},
              {"init", init},
              {"started", iso_time(session_started_)},
              {"timestamp", iso_time(when)},
              {"status", status},
              {"errors", errors},
              {"duration", std::chrono::duration<double>(when - session_started_).count()},
              {"attrs", {{"release", options_.release}, {"environment", options_.environment}}}};
}

// Only a snapshot is taken here: the breadcrumb list by pointer, so later breadcrumbs do not reach
// this event, and the payload is built later on the worker by write_capture.
void ServiceReportingClient::capture(CapturedEvent event) {
  Pending pending;
  auto& capture = pending.capture.emplace();
  capture.when = std::chrono::system_clock::now();
  // Only Error and Fatal count against the session; Warning, Info and Debug never do.
  bool counts = event.level == ReportLevel::Error || event.level == ReportLevel::Fatal;
  capture.event = std::move(event);
  bool waiting = false;
  {
    std::lock_guard lock(mutex_);
    capture.breadcrumbs = breadcrumbs_;
    // An error counts against the session, which travels with it.
    if (counts && !session_id_.empty() && !session_ended_) {
      // The count as of this error travels with the capture, so each envelope reports its own
      // count even if more errors follow before it is sent. The listener runs while mutex_ is
      // held, so it must not call back into this client.
      capture.session_errors = ++session_errors_;
      if (error_count_listener_) error_count_listener_(session_errors_);
    }
    push(std::move(pending));
    waiting = worker_waiting_;
  }
  wake_worker(waiting);
}

// The worker writes what the calling thread only queued. The session's id and start, written once before any
// capture that carries the session, reach the worker through the queue's lock.
std::string ServiceReportingClient::write_capture(const Capture& capture, bool with_event, bool with_session) const {
  std::vector<std::pair<std::string, std::string>> items;
  std::string event_id;
  // with_event and with_session are what split found free of rate limits; each false one leaves
  // its item out.
  if (with_event) {
    const auto& event = capture.event;
    // A new id is drawn on every call and goes both into the event and into the envelope header.
    event_id = random_hex(16);
    Json payload{{"event_id", event_id},
                 {"timestamp", iso_time(capture.when)},
                 {"platform", "native"},
                 {"level", level_name(event.level)},
                 {"release", event.release.empty() ? options_.release : event.release},
                 {"environment", event.environment.empty() ? options_.environment : event.environment},
                 {"sdk", sdk_info(options_)},
                 {"contexts", device_contexts()}};
    if (!event.chain.empty()) {
      // The service lists the innermost error first and the one reported last.
      Json values = Json::array();
      // Walked backwards, so a chain {a, b} is sent as values [b, a].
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
    // A null or empty breadcrumb list adds no "breadcrumbs" field; otherwise each shared
    // breadcrumb's JSON is copied into the payload in list order.
    if (capture.breadcrumbs && !capture.breadcrumbs->empty()) {
      Json values = Json::array();
      for (const auto& breadcrumb : *capture.breadcrumbs) values.push_back(breadcrumb->value);
      payload["breadcrumbs"] = {{"values", std::move(values)}};
    }
    // The event is sent whether or not fit_event reports a trim; a true result only adds the debug
    // line.
    if (fit_event(payload)) debug("an event larger than the service takes was trimmed");
    items.emplace_back("event", dump_json(payload));
  }
  // The session item carries the count captured with this error and capture.when as its timestamp,
  // not the client's current count.
  if (with_session && capture.session_errors)
    items.emplace_back("session", dump_json(session_update("ok", false, *capture.session_errors, capture.when)));
  // With both items held back nothing is written, signalled by an empty string.
  if (items.empty()) return {};
  // A session-only envelope carries no event id or DSN in its header.
  Json header = with_event ? Json{{"event_id", event_id}, {"dsn", options_.dsn.text}} : Json::object();
  header["sent_at"] = iso_time(std::chrono::system_clock::now());
  header["sdk"] = sdk_info(options_);
  return make_envelope(header, items);
}

// A breadcrumb without a timestamp gets the current time. One whose serialised size exceeds
// MAX_BREADCRUMB_BYTES has each text shortened to MAX_BREADCRUMB_TEXT_BYTES and is left out if it
// is still too large.
void ServiceReportingClient::add_breadcrumb(Json breadcrumb) {
  if (breadcrumb.is_object() && !breadcrumb.contains("timestamp"))
    breadcrumb["timestamp"] = iso_time(std::chrono::system_clock::now());
  std::size_t bytes = dump_json(breadcrumb).size();
  if (bytes > MAX_BREADCRUMB_BYTES) {
    shorten_texts(breadcrumb, MAX_BREADCRUMB_TEXT_BYTES);
    bytes = dump_json(breadcrumb).size();
    if (bytes > MAX_BREADCRUMB_BYTES) {
      debug(shell::format("a breadcrumb of {} bytes was left out", bytes));
      return;
    }
  }
  // Serialising and sizing happen before the lock; only the list swap runs under mutex_.
  auto added = std::make_shared<const Breadcrumb>(Breadcrumb{std::move(breadcrumb), bytes});
  std::lock_guard lock(mutex_);
  // The events already captured keep the list they were captured with.
  const auto& old = *breadcrumbs_;
  std::size_t first = 0;
  std::size_t total = breadcrumb_bytes_ + bytes;
  // Drops from the oldest end until both the count, old ones left plus the new one, fits
  // max_breadcrumbs and the byte total fits MAX_BREADCRUMBS_BYTES; e.g. with a maximum of 3 and an
  // old list [a, b, c] within bytes, first stops at 1 and the new list is [b, c, new].
  while (first < old.size() && (old.size() - first + 1 > tuning_.max_breadcrumbs || total > MAX_BREADCRUMBS_BYTES))
    total -= old[first++]->bytes;
  // The entries are shared pointers, so the new vector copies pointers, not breadcrumbs.
  auto list = std::make_shared<std::vector<std::shared_ptr<const Breadcrumb>>>(old.begin() + static_cast<std::ptrdiff_t>(first), old.end());
  list->push_back(std::move(added));
  breadcrumbs_ = std::move(list);
  breadcrumb_bytes_ = total;
}

// Takes an envelope already written elsewhere: only its size is checked here, and its item
// categories are read now so next_ready can hold it per category. A body that is not an envelope
// gets no categories and is later sent as it came.
Result<void> ServiceReportingClient::send_envelope(std::vector<std::uint8_t> envelope) {
  if (envelope.size() > MAX_ENVELOPE_BYTES)
    return fail(shell::format("envelope too large: {} bytes, the error-reporting service accepts at most {}",
                              envelope.size(), MAX_ENVELOPE_BYTES));
  Pending pending;
  pending.body.assign(envelope.begin(), envelope.end());
  pending.categories = categories_of_items(pending.body);
  enqueue(std::move(pending));
  return {};
}

// Release, environment and device contexts only, without session or breadcrumbs.
Json ServiceReportingClient::scope() const {
  return Json{{"release", options_.release}, {"environment", options_.environment}, {"contexts", device_contexts()}};
}

// A second call while an id exists returns without queueing, and an ended session is not
// restarted, since end_session keeps the id. The init update is built under the lock right after
// the id and start time are set.
void ServiceReportingClient::start_session() {
  Pending pending;
  pending.categories = {"session"};
  bool waiting = false;
  {
    std::lock_guard lock(mutex_);
    if (!session_id_.empty()) return;
    session_id_ = new_uuid();
    session_started_ = std::chrono::system_clock::now();
    Json header{{"sent_at", iso_time(session_started_)}, {"sdk", sdk_info(options_)}};
    pending.body = make_envelope(header, {{"session", dump_json(session_update("ok", true))}});
    push(std::move(pending));
    waiting = worker_waiting_;
  }
  wake_worker(waiting);
}

// Runs once per session: session_ended_ then stops captures from counting errors. The listener
// sees the exited update while mutex_ is held, before the update is queued.
void ServiceReportingClient::end_session() {
  Pending pending;
  pending.categories = {"session"};
  bool waiting = false;
  {
    std::lock_guard lock(mutex_);
    if (session_id_.empty() || session_ended_) return;
    session_ended_ = true;
    Json header{{"sent_at", iso_time(std::chrono::system_clock::now())}, {"sdk", sdk_info(options_)}};
    Json update = session_update("exited", false);
    if (session_listener_) session_listener_(update);
    pending.body = make_envelope(header, {{"session", dump_json(update)}});
    push(std::move(pending));
    waiting = worker_waiting_;
  }
  wake_worker(waiting);
}

// The listener is copied under the lock and called outside it, so the worker does not hold mutex_
// while it runs.
void ServiceReportingClient::tell_session(const Json& update) const {
  std::function<void(const Json&)> listener;
  {
    std::lock_guard lock(mutex_);
    listener = session_listener_;
  }
  if (listener) listener(update);
}

void ServiceReportingClient::set_error_count_listener(std::function<void(std::uint64_t)> listener) {
  std::lock_guard lock(mutex_);
  error_count_listener_ = std::move(listener);
}

void ServiceReportingClient::set_session_listener(std::function<void(const Json&)> listener) {
  std::lock_guard lock(mutex_);
  session_listener_ = std::move(listener);
}

// Null before start_session; otherwise an "ok" update with the current count and time.
Json ServiceReportingClient::session() const {
  std::lock_guard lock(mutex_);
  if (session_id_.empty()) return nullptr;
  return session_update("ok", false);
}

// Only raises a flag: the listing happens on the worker, which takes scan_requested_ before
// looking at the queue. The generation_ bump also wakes a worker that is waiting out a rate limit.
void ServiceReportingClient::queue_saved_crashes() {
  bool waiting = false;
  {
    std::lock_guard lock(mutex_);
    scan_requested_ = true;
    ++generation_;
    waiting = worker_waiting_;
  }
  wake_worker(waiting);
}

// On the worker: the records that wait are listed and bounded here, and each is read only when its turn comes.
void ServiceReportingClient::scan_saved_records() {
  auto dir = reports_dir(options_);
  if (dir.empty()) return;
  // The folder lock is taken once and kept in records_lock_ for the client's life, so later scans
  // skip the open and flock.
  if (!records_lock_) {
    // No folder, or a link or a file in its place: no records of ours.
    UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return;
    // Another running instance of the program sends them (a later start that hands over, say).
    if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) return;
    records_lock_ = std::move(folder);
  }
  auto kept = bound_saved_records(dir);
  // Bounded even where nothing can be sent; read only where it can.
  if (never_resolves(options_.dsn)) return;
  {
    // Oldest first, as they happened.
    std::lock_guard lock(mutex_);
    // kept is newest first, so walking it backwards pushes the oldest first; push may drop the
    // oldest queued entries when the queue fills.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
      Pending pending;
      pending.file = std::move(*it);
      push(std::move(pending));
    }
  }
}

// Waits for everything, saved records and a pending scan included, up to timeout; true when all is
// done.
bool ServiceReportingClient::flush(std::chrono::milliseconds timeout) { return wait_until_done(timeout, true); }

// records_let_go_ is set first: next_ready then no longer picks saved records, and it is the flag
// a record's send watches. Only entries that are not saved records are then awaited.
bool ServiceReportingClient::finish(std::chrono::milliseconds timeout) {
  records_let_go_ = true;
  return wait_until_done(timeout, false);
}

bool ServiceReportingClient::wait_until_done(std::chrono::milliseconds timeout, bool records_too) {
  // On the worker it would wait for itself, so it returns false at once.
  if (std::this_thread::get_id() == worker_.get_id()) return false;
  auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  // Done means no scan pending (flush only), nothing in flight that counts, and no queued entry
  // that counts; for finish, saved records neither in flight nor queued count.
  auto done = [&] {
    if (records_too && scan_requested_) return false;
    if (in_flight_ && (records_too || !in_flight_record_)) return false;
    return std::ranges::none_of(queue_, [&](const Pending& pending) { return records_too || pending.file.empty(); });
  };
  // Waiting out the service's own delay would pass the deadline anyway.
  done_.wait_until(lock, deadline, [&] { return done() || (idle_until_ && *idle_until_ > deadline); });
  // Rechecked after the wait, so a return caused by the deadline or by a far idle_until_ reports
  // false unless the work did finish.
  return done();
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
  return breadcrumbs_->size();
}

// A capture not yet split names the categories of the items it would send; any other entry uses
// the categories stored with it.
std::vector<std::string> ServiceReportingClient::categories_of(const Pending& pending) const {
  if (!pending.capture) return pending.categories;
  std::vector<std::string> categories;
  if (pending.capture->with_event) categories.emplace_back(item_category("event"));
  if (pending.capture->session_errors) categories.emplace_back(item_category("session"));
  return categories;
}

// The first entry that may go now (saved records only when nothing else may), taken off the queue. Otherwise
// `next` is when the first one may.
std::optional<ServiceReportingClient::Pending> ServiceReportingClient::next_ready(
    Clock::time_point now, std::optional<Clock::time_point>& next) {
  // A backoff after a failure holds every entry, whatever its category.
  if (backoff_until_ && *backoff_until_ > now) {
    next = backoff_until_;
    return std::nullopt;
  }
  backoff_until_.reset();
  // Queue entries are tried first, saved records in a second pass, which is skipped once
  // records_let_go_ is set.
  for (bool records : {false, true}) {
    if (records && records_let_go_) break;
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->file.empty() == records) continue;
      auto categories = categories_of(*it);
      // Items of no known kind wait only while everything waits.
      if (categories.empty()) categories.emplace_back();
      std::optional<Clock::time_point> held;
      // An entry goes as soon as any one of its categories is free; split then holds back the
      // rest.
      for (const auto& category : categories) {
        auto until = limits_.until(category, now);
        if (!until) {
          Pending ready = std::move(*it);
          queue_.erase(it);
          return ready;
        }
        // held ends up as the earliest time any of the entry's categories frees.
        held = std::min(held.value_or(*until), *until);
      }
      // next is the earliest over all held entries, e.g. entries held 5 s and 2 s from now give 2
      // s.
      next = std::min(next.value_or(*held), *held);
    }
  }
  return std::nullopt;
}

void ServiceReportingClient::work(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "error-reports");
  SignalStack signal_stack;
  // Made on first use: a client whose host never resolves never loads the library.
  std::optional<net::HttpClient> http;
  for (;;) {
    Pending pending;
    RateLimits limits;
    bool scan = false;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        // Checked before every pick, so a stop leaves whatever is queued unsent.
        if (stop.stop_requested()) return;
        // A requested scan runs before anything queued.
        if (std::exchange(scan_requested_, false)) {
          scan = true;
          break;
        }
        std::optional<Clock::time_point> next;
        if (auto ready = next_ready(Clock::now(), next)) {
          pending = std::move(*ready);
          break;
        }
        // Tells wait_until_done when the worker will look next; nullopt means only new work wakes
        // it.
        idle_until_ = next;
        done_.notify_all();  // a flush with a nearer deadline stops waiting
        // seen is taken under the lock, so any push after it changes generation_ and the predicate
        // returns at once.
        auto seen = generation_;
        auto news = [&] { return generation_ != seen || stop.stop_requested(); };
        // A plain condition variable: waking it costs the capturing thread a single system call.
        worker_waiting_ = true;
        if (next) work_.wait_until(lock, *next, news);
        else work_.wait(lock, news);
        worker_waiting_ = false;
        idle_until_.reset();
      }
      // in_flight_ and in_flight_record_ let wait_until_done count the entry while it is off the
      // queue, and the limits are copied so split runs without the lock.
      in_flight_ = true;
      in_flight_record_ = scan || !pending.file.empty();
      limits = limits_;
    }
    if (scan) {
      scan_saved_records();
      // Nothing was sent: settling only clears the in-flight flags and wakes waiters.
      settle(std::nullopt, {}, std::nullopt);
      continue;
    }
    auto parts = split(pending, limits, Clock::now());
    std::optional<Outcome> outcome;
    // An empty body (everything held, or a record gone) skips the exchange, and settle sees no
    // outcome.
    if (!parts.body.empty()) outcome = deliver(http, parts.body, pending);
    settle(std::move(pending), std::move(parts), outcome);
  }
}

// What of the entry goes now, in `pending` (its categories) and the split's body, and what waits for a rate
// limit, in the split's held entry. A saved record is read here, and one that cannot be read is removed.
ServiceReportingClient::Split ServiceReportingClient::split(Pending& pending, const RateLimits& limits,
                                                            Clock::time_point now) {
  auto free = [&](std::string_view category) { return !limits.until(category, now); };
  Split out;
  if (pending.capture) {
    auto& capture = *pending.capture;
    // A capture is written here, on the worker, with only the items whose categories are free now.
    bool event_now = capture.with_event && free(item_category("event"));
    bool session_now = capture.session_errors && free(item_category("session"));
    if (capture.session_errors && !capture.session_told) {
      // The crash companion keeps the latest session, whatever the service's limits hold back.
      capture.session_told = true;
      tell_session(session_update("ok", false, *capture.session_errors, capture.when));
    }
    out.body = write_capture(capture, event_now, session_now);
    // pending.categories now lists only what goes, which deliver relies on for a 429.
    pending.categories.clear();
    if (event_now) pending.categories.emplace_back(item_category("event"));
    if (session_now) pending.categories.emplace_back(item_category("session"));
    // What waits becomes a new capture: its event is kept only if it did not go, and its session
    // count is dropped if the session went.
    if ((capture.with_event && !event_now) || (capture.session_errors && !session_now)) {
      Pending& held = out.held.emplace();
      held.attempts = pending.attempts;
      held.capture = std::move(capture);
      held.capture->with_event = held.capture->with_event && !event_now;
      if (session_now) held.capture->session_errors.reset();
    }
    // The capture is used up; a retry resends out.body as written.
    pending.capture.reset();
    return out;
  }

  std::string text;
  if (!pending.file.empty()) {
    // Records are not read while the DSN never resolves; the entry settles with no outcome.
    if (never_resolves(options_.dsn)) return out;
    auto content = read_stored_file(pending.file, MAX_ENVELOPE_BYTES);
    // An error removes the record; an empty value means the file is gone and only the path is
    // cleared.
    if (!content || !*content) {
      if (!content) discard_record(pending.file, content.error());
      pending.file.clear();  // gone meanwhile, or removed now
      return out;
    }
    text = std::move(**content);
  } else {
    text = std::move(pending.body);
  }
  auto view = read_envelope(text);
  // A saved record that does not read as an envelope is removed, since it could never be sent.
  if (!view && !pending.file.empty()) {
    discard_record(pending.file, "it is not an envelope");
    pending.file.clear();
    return out;
  }
  if (!view) {
    out.body = std::move(text);  // the page's bytes, not ours to judge: sent as they came
    return out;
  }
  std::vector<EnvelopeItem> now_items;
  std::vector<EnvelopeItem> held_items;
  std::vector<std::string> now_categories;
  std::vector<std::string> held_categories;
  // Each item moves to the now or held list by whether its category is free, each category noted
  // once per list.
  for (auto& item : view->items) {
    std::string category(item_category(item.type()));
    bool go = free(category);
    auto& categories = go ? now_categories : held_categories;
    if (std::ranges::find(categories, category) == categories.end()) categories.push_back(category);
    (go ? now_items : held_items).push_back(std::move(item));
  }
  // With nothing held, the original text, not a rewrite, goes through fit_envelope.
  if (held_items.empty()) {
    pending.categories = std::move(now_categories);
    out.body = fit_envelope(std::move(text));
    return out;
  }
  Pending& held = out.held.emplace();
  held.attempts = pending.attempts;
  held.file = pending.file;
  held.categories = std::move(held_categories);
  // The held part keeps the original envelope header.
  held.body = write_envelope(view->header, held_items);
  if (!now_items.empty()) out.body = fit_envelope(write_envelope(view->header, now_items));
  pending.categories = std::move(now_categories);
  if (!pending.file.empty()) {
    // Tried again, the record is read again whole; what waits is written back only once the rest is gone.
    for (const auto& category : held.categories)
      if (std::ranges::find(pending.categories, category) == pending.categories.end())
        pending.categories.push_back(category);
  }
  return out;
}

// One exchange with the service; the answer's rate limits are taken in whatever it says.
ServiceReportingClient::Outcome ServiceReportingClient::deliver(std::optional<net::HttpClient>& http,
                                                                std::string& body, const Pending& pending) {
  // No request is made for a DSN that never resolves; settle drops the entry.
  if (never_resolves(options_.dsn)) return Outcome::Unsendable;
  // The HTTP client is built on the first send and reused through the worker's optional.
  if (!http) {
    net::HttpClientOptions client_options;
    client_options.allow_plain_http_loopback = options_.allow_plain_http_loopback;
    http.emplace(client_options);
  }
  net::HttpRequest request;
  request.method = "POST";
  request.url = url_;
  request.headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", auth_}};
  request.body = std::move(body);
  request.connect_timeout = tuning_.connect_timeout;
  request.timeout = tuning_.request_timeout;
  // A saved record waits on disk: it is let go when the process ends.
  auto answer = http->send(request, pending.file.empty() ? &cancel_ : &records_let_go_);
  // The body is moved back out of the request, so settle can requeue it for another attempt.
  body = std::move(request.body);
  auto now = Clock::now();
  auto wall_now = std::chrono::system_clock::now();

  // A transport failure backs off every category by this entry's attempt count.
  if (!answer) {
    debug(shell::format("envelope not sent: {}", answer.error()));
    std::lock_guard lock(mutex_);
    backoff_until_ = now + backoff(pending.attempts);
    return Outcome::Failed;
  }
  auto retry_after = answer->header("retry-after");
  {
    std::lock_guard lock(mutex_);
    limits_.update(answer->status, retry_after, answer->header("x-sentry-rate-limits"), tuning_.rate_limit_fallback,
                   now, wall_now);
    if (answer->status == 429) {
      // Refused for its rate: what it held waits even when the service named other categories.
      auto categories = pending.categories.empty() ? std::vector<std::string>{std::string()} : pending.categories;
      bool held = std::ranges::any_of(
          categories, [&](const std::string& category) { return limits_.until(category, now).has_value(); });
      auto wait = retry_after ? read_retry_after(*retry_after, wall_now) : std::nullopt;
      // Only when the answer's headers held none of the entry's categories does the client hold
      // them itself, for Retry-After or rate_limit_fallback.
      if (!held)
        for (const auto& category : categories) limits_.hold(category, wait.value_or(tuning_.rate_limit_fallback), now);
    } else if (answer->status >= 500) {
      auto wait = retry_after ? read_retry_after(*retry_after, wall_now) : std::nullopt;
      // The longer of the attempt backoff and Retry-After wins, e.g. a 1 s backoff and Retry-After
      // 30 give 30 s.
      backoff_until_ = now + std::max(backoff(pending.attempts), wait.value_or(std::chrono::milliseconds(0)));
    }
  }
  if (answer->status >= 200 && answer->status < 300) {
    debug(shell::format("envelope sent ({} bytes)", body.size()));
    return Outcome::Sent;
  }
  if (answer->status == 429) {
    debug("the service limits this kind of report for now; it waits");
    return Outcome::Limited;
  }
  if (answer->status >= 500) {
    debug(shell::format("the service answered {}; trying again later", answer->status));
    return Outcome::Failed;
  }
  // Any other status, a 4xx other than 429 or a 1xx or 3xx, is a refusal and is not tried again.
  debug(shell::format("the service refused the envelope with {}", answer->status));
  return Outcome::Refused;
}

// Doubles first_backoff once per attempt, capped at max_backoff; e.g. with 1 s and 60 s, attempts
// 0, 1 and 2 give 1, 2 and 4 s, and attempt 6 gives 60 s.
std::chrono::milliseconds ServiceReportingClient::backoff(int attempts) const {
  auto wait = tuning_.first_backoff;
  for (int i = 0; i < attempts && wait < tuning_.max_backoff; ++i) wait *= 2;
  return std::min(wait, tuning_.max_backoff);
}

// Puts back what waits and what is to be tried again, and keeps the saved record on disk in step: removed once
// the service has it (or refused it), rewritten with what still waits.
void ServiceReportingClient::settle(std::optional<Pending> sent, Split parts, std::optional<Outcome> outcome) {
  // Limited and Failed are tried again; Sent, Refused and Unsendable are final.
  bool again = outcome == Outcome::Limited || outcome == Outcome::Failed;
  bool record = sent && !sent->file.empty();
  // Only a record with a final answer other than Unsendable changes on disk.
  if (record && outcome && !again && outcome != Outcome::Unsendable) {
    std::error_code ignored;
    if (!parts.held) {
      std::filesystem::remove(sent->file, ignored);
    } else if (auto written = write_file_atomically(sent->file, parts.held->body, 0600); written) {
      parts.held->body.clear();
    } else {
      log_message(LogLevel::Warn, LOG_TARGET,
                  shell::format("cannot keep the rest of the crash record {}: {}", sent->file.string(), written.error()));
      // If the rest cannot be written, the whole file goes and the held part lives on in memory
      // only, sent from its body.
      std::filesystem::remove(sent->file, ignored);
      parts.held->file.clear();
    }
  }
  // A record not sent, or not sent whole, is still on disk whole.
  if (record && parts.held && (!outcome || again)) parts.held->body.clear();
  // A record to be retried stays whole on disk, so its held part is dropped and the entry itself
  // is requeued and read again.
  if (record && again) parts.held.reset();
  {
    std::lock_guard lock(mutex_);
    in_flight_ = false;
    in_flight_record_ = false;
    // The held part goes back to the front, ahead of newer entries.
    if (parts.held) push_front(std::move(*parts.held));
    if (sent && again) {
      // attempts counts tries across requeues; reaching max_attempts drops the entry from the
      // queue.
      if (++sent->attempts >= tuning_.max_attempts) {
        ++dropped_;  // a saved record waits on disk for the next start
      } else {
        // A queue entry is resent as the body already written, not rebuilt.
        if (!record) sent->body = std::move(parts.body);
        push_front(std::move(*sent));
      }
    } else if (outcome == Outcome::Refused || outcome == Outcome::Unsendable) {
      ++dropped_;
    }
    // Bumped on every settle, with waiters woken below outside the lock so they recheck their
    // predicate.
    ++generation_;
  }
  done_.notify_all();
}

// ---- the process-wide client at the end of the process ------------------------------------------------------

namespace {
constexpr std::chrono::milliseconds FINAL_FLUSH{2'000};

// Null when no client is installed or when the installed one is of another kind.
std::shared_ptr<ServiceReportingClient> service_client() {
  return std::dynamic_pointer_cast<ServiceReportingClient>(error_reporting_client());
}
}  // namespace

// The exited session update is queued before finish starts waiting, so it can go within the same
// deadline.
void end_error_reporting() {
  if (auto client = service_client()) {
    client->end_session();
    client->finish(FINAL_FLUSH);
  }
}

// Ends no session; saved records are let go, so only queued entries are awaited.
void flush_before_abort() {
  if (auto client = service_client()) client->finish(FINAL_FLUSH);
}

}  // namespace shell::detail
