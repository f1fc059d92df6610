/*
 * Tests ServiceReportingClient against a local CaptureServer, which records each request and
 * answers with canned responses. Most tests install the client as the process-wide one through
 * ProcessClient, so that report_error, report_message and fatal reach it. Each test drives
 * captures, breadcrumbs, sessions, raw envelopes or saved crash records through the client, then
 * calls flush or finish and inspects the recorded requests parsed back into envelopes.
 * Saved-record tests point database_path at a temporary folder and check which files remain. The
 * death tests pass the parent's server address to the child through an environment variable.
 */
#include "core/reporting_service.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "core/reporting_internal.hpp"
#include "net/capture_server_test_support.hpp"
#include "plugins/plugin_test_support.hpp"
#include "shell/format.hpp"
#include "shell/log.hpp"

namespace shell::detail {
namespace {

using namespace std::chrono_literals;
using testing::CannedResponse;
using testing::CapturedRequest;
using testing::CaptureServer;
using testing::parse_envelope;
using testing::write_crash_record;
using test_support::TempDir;

constexpr const char* RELEASE = "kestrelon-desktop@2.0.32";

// The crash reporter is turned off, so only this client sends anything. Plain HTTP is allowed on a
// loopback host, which is what the DSNs used here point at.
ErrorReportingOptions options_for(const std::string& dsn) {
  ErrorReportingOptions options;
  options.dsn = parse_dsn(dsn).value();
  options.release = RELEASE;
  options.environment = "staging";
  options.crash_reporter = false;
  options.allow_plain_http_loopback = true;
  return options;
}

// Backoffs of 20 to 100 ms let the retry tests finish quickly. rate_limit_fallback keeps its
// default of 60 s, so a 429 that gives no duration still holds longer than any flush in these
// tests.
TransportTuning quick() {
  TransportTuning tuning;
  tuning.first_backoff = 20ms;
  tuning.max_backoff = 100ms;
  tuning.connect_timeout = 2s;
  tuning.request_timeout = 5s;
  return tuning;
}

// The items of one type in every request so far, as JSON.
std::vector<Json> items_of(const std::vector<CapturedRequest>& requests, std::string_view type) {
  // Requests are walked in the order they were received, and items within each request in order.
  // So sessions[0] below is the first session update that was sent.
  std::vector<Json> out;
  for (const auto& request : requests)
    for (const auto& item : parse_envelope(request.body).items)
      if (item.type == type) out.push_back(Json::parse(item.payload));
  return out;
}

// The item types of one request, in order.
std::vector<std::string> types_of(const CapturedRequest& request) {
  std::vector<std::string> types;
  for (const auto& item : parse_envelope(request.body).items) types.push_back(item.type);
  return types;
}

// Log records of level warning and above while it lives.
class LogRecorder {
 public:
  // The sink may be called from the client's worker thread while the test reads the texts, so
  // every access goes through mutex_. The sink only sees records of Warn and above.
  LogRecorder()
      : id_(add_log_sink(LogLevel::Warn, [this](const LogRecord& record) {
          std::lock_guard lock(mutex_);
          texts_.push_back(record.text);
        })) {}
  ~LogRecorder() { remove_log_sink(id_); }
  std::vector<std::string> texts() const {
    // Returns a copy, so mentions can search it without holding the lock.
    std::lock_guard lock(mutex_);
    return texts_;
  }
  bool mentions(std::string_view text) const {
    return std::ranges::any_of(texts(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
  int id_;
};

// The process-wide client for one test.
class ProcessClient {
 public:
  // Installs the client as the process-wide one. report_error and report_message in these tests
  // reach it only through that registration; the destructor removes it again.
  ProcessClient(ErrorReportingOptions options, TransportTuning tuning = quick())
      : client_(std::make_shared<ServiceReportingClient>(std::move(options), tuning)) {
    set_error_reporting_client(client_);
  }
  ~ProcessClient() { set_error_reporting_client(nullptr); }
  ServiceReportingClient* operator->() const { return client_.get(); }
  const std::shared_ptr<ServiceReportingClient>& get() const { return client_; }

 private:
  std::shared_ptr<ServiceReportingClient> client_;
};

TEST(ServiceReporting, AnErrorTravelsWithItsChainReleaseEnvironmentAndContexts) {
  CaptureServer server;
  // The key given here is the one expected in the auth header. The test also expects the server's
  // DSN to map to project 42, which gives the target /api/42/envelope/.
  const auto dsn = server.dsn("0123456789abcdef0123456789abcdef");
  ProcessClient client(options_for(dsn));
  report_error(ShellError("Failed to show the window", ShellError("no display", ShellError("socket closed"))));
  ASSERT_TRUE(client->flush(10s));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/42/envelope/");
  EXPECT_EQ(request.header("content-type"), "application/x-sentry-envelope");
  auto auth = request.header("x-sentry-auth").value_or("");
  EXPECT_TRUE(auth.starts_with("Sentry sentry_version=7, sentry_key=0123456789abcdef0123456789abcdef,")) << auth;

  auto envelope = parse_envelope(request.body);
  auto header = Json::parse(envelope.header);
  EXPECT_EQ(header["dsn"], dsn);
  auto events = items_of(requests, "event");
  ASSERT_EQ(events.size(), 1u);
  const auto& event = events[0];
  EXPECT_EQ(header["event_id"], event["event_id"]);
  // An event id is random_hex(16): 16 bytes written as 32 hex characters.
  EXPECT_EQ(event["event_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["release"], RELEASE);
  EXPECT_EQ(event["environment"], "staging");
  EXPECT_TRUE(event["contexts"]["os"].contains("name"));
  EXPECT_TRUE(event["contexts"]["device"].contains("arch"));
  std::vector<std::string> chain;
  for (const auto& value : event["exception"]["values"]) chain.push_back(value["value"]);
  // Innermost first: the service shows the last one as the error.
  EXPECT_EQ(chain, (std::vector<std::string>{"socket closed", "no display", "Failed to show the window"}));
  EXPECT_FALSE(event.contains("message"));
}

TEST(ServiceReporting, AMessageCarriesNoStackTraceAndBreadcrumbsGoWithLaterEvents) {
  CaptureServer server;
  ProcessClient client(options_for(server.dsn()));
  // The breadcrumb is added before the message is reported, so it has to travel with that later
  // event, and it must gain a timestamp along the way.
  client->add_breadcrumb(Json{{"category", "navigation"}, {"message", "to /settings"}});
  report_message("Dock menu not installed");
  ASSERT_TRUE(client->flush(10s));

  auto events = items_of(server.requests(), "event");
  ASSERT_EQ(events.size(), 1u);
  const auto& event = events[0];
  EXPECT_EQ(event["message"]["formatted"], "Dock menu not installed");
  EXPECT_EQ(event["release"], RELEASE);
  EXPECT_EQ(event["environment"], "staging");
  EXPECT_FALSE(event.contains("exception"));
  EXPECT_FALSE(event.contains("stacktrace"));
  EXPECT_FALSE(event.contains("threads"));
  ASSERT_EQ(event["breadcrumbs"]["values"].size(), 1u);
  EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], "to /settings");
  EXPECT_TRUE(event["breadcrumbs"]["values"][0].contains("timestamp"));
}

TEST(ServiceReporting, TextThatIsNotUtf8IsSentNotThrownOn) {
  CaptureServer server;
  ProcessClient client(options_for(server.dsn()));
  // Both the breadcrumb and the message hold bytes that are not valid UTF-8. Each is expected to
  // arrive with only the bad byte replaced, and the report must not throw.
  client->add_breadcrumb(Json{{"message", "crumb \xff"}});
  EXPECT_NO_THROW(report_message("bad byte \xc3 here"));
  ASSERT_TRUE(client->flush(10s));
  auto events = items_of(server.requests(), "event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"]["formatted"], "bad byte \xef\xbf\xbd here");  // U+FFFD in its place
  EXPECT_EQ(events[0]["breadcrumbs"]["values"][0]["message"], "crumb \xef\xbf\xbd");
}

TEST(ServiceReporting, BreadcrumbsAreBoundedKeepingTheNewest) {
  // The host is under .invalid and nothing is flushed: this test only checks the in-memory bound.
  // 250 breadcrumbs in, the default 100 kept.
  ProcessClient client(options_for("https://k@reports.kestrelon.invalid/1"));
  for (int i = 0; i < 250; ++i) client->add_breadcrumb(Json{{"message", std::to_string(i)}});
  EXPECT_EQ(client->breadcrumb_count(), TransportTuning{}.max_breadcrumbs);
  EXPECT_EQ(client->scope()["release"], RELEASE);
}

TEST(ServiceReporting, ThePagesEnvelopeIsPassedOnByteForByteAndAnOversizedOneRefused) {
  CaptureServer server;
  ProcessClient client(options_for(server.dsn()));
  // This body is passed on exactly as given. Its header carries its own dsn and event id, which
  // the client leaves untouched.
  std::string page = "{\"event_id\":\"9ec79c33ec9942ab8353589fcb2e04dc\",\"dsn\":\"https://page@x/1\"}\n"
                     "{\"type\":\"event\",\"length\":13}\n{\"a\":\"\xc3\xa9\\u0000\"}\n";
  page.push_back('\0');  // bytes as they are, even a NUL
  ASSERT_TRUE(client->send_envelope(std::vector<std::uint8_t>(page.begin(), page.end())));
  ASSERT_TRUE(client->flush(10s));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, page);

  // An envelope one byte over MAX_ENVELOPE_BYTES is refused at once in send_envelope, so nothing
  // is queued. The expected text shows that limit as 20971520 bytes, which is 20 MiB.
  auto refused = client->send_envelope(std::vector<std::uint8_t>(MAX_ENVELOPE_BYTES + 1, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "envelope too large: 20971521 bytes, the error-reporting service accepts at most 20971520");
  ASSERT_TRUE(client->flush(10s));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(ServiceReporting, TheSessionStartsOnceCountsErrorsAndEndsAsExited) {
  CaptureServer server;
  ProcessClient client(options_for(server.dsn()));
  client->start_session();
  // The second call must not start another session: exactly three updates are expected, all with
  // one sid (init, the error's update, exited).
  client->start_session();  // one session per run
  report_error(ShellError("window failed"));
  client->end_session();
  ASSERT_TRUE(client->flush(10s));

  auto sessions = items_of(server.requests(), "session");
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0]["status"], "ok");
  EXPECT_EQ(sessions[0]["init"], true);
  EXPECT_EQ(sessions[0]["errors"], 0);
  EXPECT_EQ(sessions[1]["errors"], 1);  // travelled with the error
  EXPECT_EQ(sessions[2]["status"], "exited");
  EXPECT_EQ(sessions[2]["init"], false);
  for (const auto& session : sessions) {
    EXPECT_EQ(session["sid"], sessions[0]["sid"]);
    EXPECT_EQ(session["attrs"]["release"], RELEASE);
    EXPECT_EQ(session["attrs"]["environment"], "staging");
  }
  EXPECT_EQ(client->session()["sid"], sessions[0]["sid"]);
}

TEST(ServiceReporting, RetriesAfter429And5xxHonouringRetryAfter) {
  CaptureServer server;
  // The first attempt gets a 503 and the second a 429 asking for one second. The third attempt
  // succeeds with the same body.
  server.respond_with({{.status = 503}, {.status = 429, .headers = {{"Retry-After", "1"}}}, {.status = 200}});
  ProcessClient client(options_for(server.dsn()));
  report_message("third time lucky");
  ASSERT_TRUE(server.wait_for_count(2));
  auto second = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.wait_for_count(3));
  // The check allows 900 ms rather than a full second, for timer and scheduling slack.
  EXPECT_GE(std::chrono::steady_clock::now() - second, 900ms) << "Retry-After was not honoured";
  ASSERT_TRUE(client->flush(10s));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, requests[2].body);
  EXPECT_EQ(client->dropped(), 0u);

  // A refusal is final, and so is running out of attempts.
  server.respond_with({{.status = 400}});
  report_message("refused");
  ASSERT_TRUE(client->flush(10s));
  // 400 is final after one request. 500 is retried up to max_attempts and then dropped. Total: 3 +
  // 1 + 4 = 8, which is 4 + max_attempts, and two envelopes are dropped.
  server.respond_with({{.status = 500}});
  report_message("never taken");
  ASSERT_TRUE(client->flush(10s));
  EXPECT_EQ(server.requests().size(), 4u + static_cast<std::size_t>(TransportTuning{}.max_attempts));
  EXPECT_EQ(client->dropped(), 2u);
}

TEST(ServiceReporting, AFlushDoesNotWaitOutALongRetryAfter) {
  CaptureServer server;
  server.respond_with({{.status = 429, .headers = {{"Retry-After", "60"}}}});
  ProcessClient client(options_for(server.dsn()));
  report_message("held back");
  ASSERT_TRUE(server.wait_for_count(1));
  auto start = std::chrono::steady_clock::now();
  // The 60 s Retry-After lies beyond the 30 s timeout, so flush returns false at once instead of
  // waiting.
  EXPECT_FALSE(client->flush(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ServiceReporting, ABadServiceNeitherBlocksNorCrashesAndTheQueueStaysBounded) {
  // Each service misbehaves differently: it never answers, answers with bytes that are not HTTP,
  // or redirects elsewhere.
  const struct {
    const char* name;
    CannedResponse answer;
  } services[] = {
      {"hangs", {.kind = CannedResponse::Kind::Hang}},
      {"garbage", {.kind = CannedResponse::Kind::Garbage}},
      {"redirects", {.status = 301, .headers = {{"Location", "http://127.0.0.1:1/elsewhere"}}}},
  };
  for (const auto& service : services) {
    SCOPED_TRACE(service.name);
    CaptureServer server;
    server.respond_with({service.answer});
    TransportTuning tuning = quick();
    tuning.queue_capacity = 8;
    auto client = std::make_shared<ServiceReportingClient>(options_for(server.dsn()), tuning);
    for (int i = 0; i < 200; ++i)
      client->capture({ReportLevel::Error, "event " + std::to_string(i), {}, RELEASE, "staging"});
    EXPECT_LE(client->queued(), tuning.queue_capacity);
    EXPECT_GE(client->dropped(), 200u - tuning.queue_capacity - 1);
    // The destructor has to cancel a hanging exchange for this line to return. The server is
    // stopped only after the client is gone.
    client.reset();  // stops the worker even while an exchange hangs
    server.stop();
    if (std::string_view(service.name) == "redirects") {
      // The redirect is not followed: every request still targets the envelope path, never the
      // Location.
      for (const auto& request : server.requests()) EXPECT_EQ(request.target, "/api/42/envelope/");
    }
  }
}

TEST(ServiceReporting, AnUnreachableServiceOrAnInvalidHostCostsNothingAndSaysNothing) {
  CaptureServer closed;
  auto dsn = closed.dsn();
  // A DSN of a stopped server, so connections to its port are refused.
  closed.stop();
  ::testing::internal::CaptureStderr();
  {
    ProcessClient unreachable(options_for(dsn));
    report_message("nobody there");
    // The flush result is ignored: whether the envelope is still retrying after 50 ms depends on
    // timing.
    unreachable->flush(50ms);
  }
  {
    ProcessClient invalid(options_for("https://0123456789abcdef0123456789abcdef@o0.ingest.kestrelon.invalid/0"));
    report_message("goes nowhere");
    // A host that can never resolve is Unsendable: the envelope is given up at once, so flush
    // succeeds and counts one drop.
    EXPECT_TRUE(invalid->flush(5s));
    EXPECT_EQ(invalid->dropped(), 1u);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  auto options = options_for(dsn);
  // With debug set, the failed delivery is written to stderr. Without it, the same failure printed
  // nothing above.
  options.debug = true;
  ::testing::internal::CaptureStderr();
  {
    ProcessClient talkative(options);
    report_message("nobody there");
    talkative->flush(300ms);
  }
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[error reporting] envelope not sent"), std::string::npos);
}

TEST(ServiceReporting, SavedCrashRecordsAreSentOnTheNextStartAndRemoved) {
  CaptureServer server;
  char pattern[] = "/tmp/kestrelon-reports-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::filesystem::path dir = pattern;
  // Only *.envelope files are records. other.txt must survive, and the record's bytes must be sent
  // unchanged.
  std::ofstream(dir / "1-a.envelope") << "{}\n{\"type\":\"event\",\"length\":2}\n{}\n";
  std::ofstream(dir / "other.txt") << "not a record";
  auto options = options_for(server.dsn());
  options.database_path = dir;
  ProcessClient client(options);
  client->queue_saved_crashes();
  ASSERT_TRUE(client->flush(10s));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "{}\n{\"type\":\"event\",\"length\":2}\n{}\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "1-a.envelope"));
  EXPECT_TRUE(std::filesystem::exists(dir / "other.txt"));
  std::filesystem::remove_all(dir);
}

TEST(ServiceReporting, EveryEnvelopeIsHeldToTheServicesLimitsAndSent) {
  constexpr std::size_t MiB = 1024 * 1024;
  // The page's own event, larger than the service takes, among its other items.
  auto page_envelope = [] {
    Json breadcrumbs = Json::array();
    // 500 breadcrumbs of 6,000 bytes make an event of about 3 MB, which is larger than the event
    // limit. The attachment item after it must keep the envelope parseable once the event is
    // trimmed.
    for (int i = 0; i < 500; ++i) breadcrumbs.push_back({{"message", std::string(6'000, 'p')}, {"index", i}});
    Json event{{"event_id", "9ec79c33ec9942ab8353589fcb2e04dc"}, {"level", "error"},
               {"breadcrumbs", {{"values", std::move(breadcrumbs)}}}};
    std::string payload = event.dump();
    std::string text = "{\"event_id\":\"9ec79c33ec9942ab8353589fcb2e04dc\"}\n" +
                       Json{{"type", "event"}, {"length", payload.size()}}.dump() + "\n" + payload + "\n" +
                       "{\"type\":\"attachment\",\"length\":4}\nlogs\n";
    return std::vector<std::uint8_t>(text.begin(), text.end());
  };
  const struct {
    const char* name;
    std::function<void(ServiceReportingClient&)> send;
    std::function<void(const Json& event)> check;
  } cases[] = {
      {"two breadcrumbs of 11 MiB, then an error",
       [](ServiceReportingClient& client) {
         // Each breadcrumb is far beyond MAX_BREADCRUMB_BYTES (16 KiB). Both are expected to be
         // kept but shortened, with their text ending in "...".
         client.add_breadcrumb(Json{{"message", std::string(11 * MiB, 'a')}});
         client.add_breadcrumb(Json{{"message", std::string(11 * MiB, 'b')}, {"category", "ui"}});
         report_error(ShellError("Failed to show the window"));
       },
       [](const Json& event) {
         EXPECT_EQ(event["exception"]["values"][0]["value"], "Failed to show the window");
         const auto& breadcrumbs = event["breadcrumbs"]["values"];
         ASSERT_EQ(breadcrumbs.size(), 2u) << "each kept, shortened";
         EXPECT_EQ(breadcrumbs[1]["category"], "ui");
         EXPECT_TRUE(breadcrumbs[1]["message"].get<std::string>().ends_with("bbb..."));
       }},
      {"one message of 25 MiB",
       [](ServiceReportingClient&) { report_message(std::string(25 * MiB, 'm')); },
       [](const Json& event) {
         auto message = event["message"]["formatted"].get<std::string>();
         EXPECT_TRUE(message.starts_with("mmmm") && message.ends_with("m...")) << message.size();
         // The trimmed event records what was done to it: the original size and the number of
         // texts shortened.
         const auto& note = event["extra"]["trimmed_to_size_limit"];
         EXPECT_GT(note["original_bytes"].get<std::size_t>(), 25 * MiB);
         EXPECT_EQ(note["texts_shortened"], 1);
       }},
      {"the page's event of 3 MB",
       [&](ServiceReportingClient& client) { ASSERT_TRUE(client.send_envelope(page_envelope())); },
       [](const Json& event) {
         EXPECT_EQ(event["event_id"], "9ec79c33ec9942ab8353589fcb2e04dc");
         // Trimming removes whole parts, here over 300 of the 500 breadcrumbs, yet some
         // breadcrumbs must remain.
         EXPECT_GT(event["extra"]["trimmed_to_size_limit"]["removed_parts"].get<std::size_t>(), 300u);
         EXPECT_FALSE(event["breadcrumbs"]["values"].empty());
       }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    CaptureServer server;
    ProcessClient client(options_for(server.dsn()));
    row.send(*client.get());
    ASSERT_TRUE(client->flush(30s));
    EXPECT_EQ(client->dropped(), 0u);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Whatever the input, exactly one request goes out. It fits the envelope limit, and its event
    // item fits MAX_EVENT_BYTES.
    EXPECT_LE(requests[0].body.size(), MAX_ENVELOPE_BYTES);
    auto envelope = parse_envelope(requests[0].body);
    ASSERT_FALSE(envelope.items.empty());
    EXPECT_EQ(envelope.items[0].type, "event");
    EXPECT_LE(envelope.items[0].payload.size(), MAX_EVENT_BYTES);
    row.check(Json::parse(envelope.items[0].payload));
  }
}

TEST(ServiceReporting, ARateLimitHoldsBackOnlyWhatItNames) {
  // An HTTP date one hour ahead, formatted from UTC with gmtime_r and strftime.
  auto in_an_hour = [] {
    std::time_t later = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + 1h);
    std::tm parts{};
    ::gmtime_r(&later, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return std::string(text);
  };
  // The session starts first and gets the row's answer; then an error is reported, with its session update.
  const struct {
    const char* name;
    CannedResponse answer;
    // held is the number of queue entries still waiting once the limit holds. A capture whose
    // event goes while its session update is held leaves one of them.
    std::vector<std::string> then_sent;  // the item types of what goes while the limit holds
    std::size_t held;
  } cases[] = {
      {"Retry-After: nan", {.status = 429, .headers = {{"Retry-After", "nan"}}}, {}, 2},
      {"Retry-After as an HTTP date", {.status = 429, .headers = {{"Retry-After", in_an_hour()}}}, {}, 2},
      {"Retry-After in the year 9999", {.status = 429, .headers = {{"Retry-After", "Fri, 31 Dec 9999 23:59:59 GMT"}}},
       {}, 2},
      {"X-Sentry-Rate-Limits on sessions only",
       {.status = 429, .headers = {{"Retry-After", "3600"}, {"X-Sentry-Rate-Limits", "60:session:project:quota"}}},
       {"event"}, 2},
      {"X-Sentry-Rate-Limits on errors, on an answer that took the session",
       {.status = 200, .headers = {{"X-Sentry-Rate-Limits", "60:error;default;security:organization"}}},
       {"session"}, 1},
      {"X-Sentry-Rate-Limits of garbage",
       {.status = 429, .headers = {{"X-Sentry-Rate-Limits", "nan:session, 1e400:error, -1::, :::, 9999999999999999999999:"}}},
       {}, 2},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    CaptureServer server;
    // Only the first request gets the row's answer; the second gets 200.
    server.respond_with({row.answer, {.status = 200}});
    ProcessClient client(options_for(server.dsn()));
    client->start_session();
    // Waiting for the session start to be answered first means the limit is already known when the
    // error is reported.
    ASSERT_TRUE(server.wait_for_count(1));
    report_error(ShellError("window failed"));
    // The limits outlast this wait: it ends once everything left is held.
    EXPECT_FALSE(client->flush(20s));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), row.then_sent.empty() ? 1u : 2u);
    EXPECT_EQ(types_of(requests[0]), std::vector<std::string>{"session"});
    if (!row.then_sent.empty()) {
      EXPECT_EQ(types_of(requests[1]), row.then_sent);
    }
    EXPECT_EQ(client->queued(), row.held);
    EXPECT_EQ(client->dropped(), 0u);
  }
}

TEST(ServiceReporting, CrashRecordsThatCannotBeReadAreRemovedWithALogRecord) {
  TempDir dir;
  const auto& reports = dir.path();
  // Every entry below except the good record and other.txt cannot be a record: a FIFO, a symlink
  // to /dev/zero, a directory, a 200 MiB file larger than the service takes, bytes that are not an
  // envelope, and an empty file. Each must be removed with a log record that names it.
  ASSERT_EQ(::mkfifo((reports / "1-fifo.envelope").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", reports / "2-zero.envelope");
  std::filesystem::create_directory(reports / "1-x.envelope");
  std::ofstream(reports / "1-x.envelope" / "inside") << "x";
  std::ofstream(reports / "3-big.envelope").close();
  std::filesystem::resize_file(reports / "3-big.envelope", 200u << 20);  // 200 MiB, sparse
  std::ofstream(reports / "4-garbage.envelope") << "\x01\x02 this is no envelope\n";
  std::ofstream(reports / "5-empty.envelope").close();
  write_crash_record(reports / "6-good.envelope", "the crash");
  std::ofstream(reports / "other.txt") << "not a record";

  CaptureServer server;
  LogRecorder log;
  auto options = options_for(server.dsn());
  options.database_path = reports;
  ProcessClient client(options);
  client->queue_saved_crashes();
  ASSERT_TRUE(client->flush(20s));

  auto events = items_of(server.requests(), "event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"]["formatted"], "the crash");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(reports)) left.push_back(entry.path().filename());
  // The directory named like a record goes too, together with the file inside it.
  EXPECT_EQ(left, std::vector<std::string>{"other.txt"});
  for (const char* name : {"1-fifo", "2-zero", "1-x", "3-big", "4-garbage", "5-empty"}) {
    EXPECT_TRUE(log.mentions(std::string(name) + ".envelope")) << name;
  }
  // The symlink itself is removed; the file it points to is never touched.
  EXPECT_TRUE(std::filesystem::exists("/dev/zero"));
}

TEST(ServiceReporting, SavedRecordsAreBoundedInNumberAndBytesTheOldestRemoved) {
  TempDir dir;
  // Write times start an hour back and grow by one second per record, so age order is name order.
  auto written = std::filesystem::file_time_type::clock::now() - 1h;
  auto record = [&](const std::string& name, std::uintmax_t bytes) {
    write_crash_record(dir.path() / (name + ".envelope"), name, bytes);
    std::filesystem::last_write_time(dir.path() / (name + ".envelope"), written += 1s);
  };
  // In number: the 16 newest are kept, even by a build that sends nothing, and go oldest first.
  for (int i = 0; i < 20; ++i) record(shell::format("{}{}", i / 10, i % 10), 0);
  LogRecorder log;
  {
    auto options = options_for("https://0123456789abcdef0123456789abcdef@o0.ingest.kestrelon.invalid/0");
    options.database_path = dir.path();
    ServiceReportingClient nowhere(options, quick());
    nowhere.queue_saved_crashes();
    ASSERT_TRUE(nowhere.flush(20s));
  }
  EXPECT_TRUE(log.mentions("removed 4 older crash records"));
  {
    CaptureServer server;
    auto options = options_for(server.dsn());
    options.database_path = dir.path();
    ProcessClient client(options);
    client->queue_saved_crashes();
    ASSERT_TRUE(client->flush(20s));
    std::vector<std::string> sent;
    for (const auto& event : items_of(server.requests(), "event")) sent.push_back(event["message"]["formatted"]);
    ASSERT_EQ(sent.size(), MAX_SAVED_RECORDS);
    // The 16 kept are sent oldest first, 04 through 19, and each is removed once sent.
    EXPECT_EQ(sent.front(), "04");
    EXPECT_EQ(sent.back(), "19");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
  // In bytes: seven of 19 MiB, and the service out of reach; the five newest wait for the next start.
  for (int i = 0; i < 7; ++i) record(shell::format("big-{}", i), 19u << 20);
  std::string unreachable;
  {
    // The server lives only in this block, so its DSN refuses connections afterwards.
    CaptureServer closed;
    unreachable = closed.dsn();
  }
  auto options = options_for(unreachable);
  options.database_path = dir.path();
  ProcessClient client(options);
  client->queue_saved_crashes();
  // flush succeeds because delivery is given up for now. The records stay on disk for the next
  // start.
  ASSERT_TRUE(client->flush(20s));  // given up for now
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) left.push_back(entry.path().stem());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"big-2", "big-3", "big-4", "big-5", "big-6"}));
}

// The crash reporter saves its record by the same bounds, leaving room for the record it is about to write.
TEST(ServiceReporting, ARecordAboutToBeSavedCountsAmongTheBoundsAndNoOtherEntryIsFollowed) {
  TempDir dir;
  TempDir elsewhere;
  auto written = std::filesystem::file_time_type::clock::now() - 1h;
  for (int i = 0; i < static_cast<int>(MAX_SAVED_RECORDS); ++i) {
    auto file = dir.path() / shell::format("{}{}.envelope", i / 10, i % 10);
    write_crash_record(file, "record", 4096);
    std::filesystem::last_write_time(file, written += 1s);
  }
  auto record_bytes = std::filesystem::file_size(dir.path() / "00.envelope");
  std::ofstream(elsewhere.path() / "target") << "not a record of ours";
  // A symlink named like a record, pointing outside the folder. It must be removed without its
  // target being read or deleted.
  std::filesystem::create_symlink(elsewhere.path() / "target", dir.path() / "99-link.envelope");
  auto names = [](const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> out;
    for (const auto& path : paths) out.push_back(path.stem());
    return out;
  };

  // In number: one goes, the oldest.
  LogRecorder log;
  // One incoming byte counts as a 17th record. 16 stored records leave room for only 15, so 00
  // goes. The records come back newest first, 15 down to 01.
  auto kept = bound_saved_records(dir.path(), 1);
  ASSERT_EQ(kept.size(), MAX_SAVED_RECORDS - 1);
  EXPECT_EQ(names(kept).front(), "15");
  EXPECT_EQ(names(kept).back(), "01");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "00.envelope"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir.path() / "99-link.envelope"));
  EXPECT_TRUE(std::filesystem::exists(elsewhere.path() / "target")) << "the link was followed";
  // The symlink's removal is not among the older records counted here: only 00 is.
  EXPECT_TRUE(log.mentions("removed 1 older crash records"));

  // In bytes: a record to come that leaves room for two more keeps the two newest.
  kept = bound_saved_records(dir.path(), MAX_SAVED_RECORDS_BYTES - 2 * record_bytes);
  EXPECT_EQ(names(kept), (std::vector<std::string>{"15", "14"}));
}

TEST(ServiceReporting, ARunningInstanceKeepsItsRecordsFromALaterStart) {
  TempDir dir;
  write_crash_record(dir.path() / "1-a.envelope", "the crash");
  std::string unreachable;
  {
    CaptureServer closed;
    unreachable = closed.dsn();
  }
  auto first_options = options_for(unreachable);
  first_options.database_path = dir.path();
  // The first client cannot reach its service. While it lives it keeps the reports folder locked
  // and the record stays.
  auto first = std::make_shared<ServiceReportingClient>(first_options, quick());
  first->queue_saved_crashes();
  (void)first->flush(20s);  // it tried, and keeps the record for later

  CaptureServer server;
  auto options = options_for(server.dsn());
  options.database_path = dir.path();
  {
    ServiceReportingClient later(options, quick());
    later.queue_saved_crashes();
    ASSERT_TRUE(later.flush(20s));
    // The later client finds the folder locked and sends nothing, even though its own server would
    // accept the record.
    EXPECT_TRUE(server.requests().empty()) << "a later start sent what the running one looks after";
  }
  // Destroying the first client releases the lock, so the next client sends the record and removes
  // it.
  first.reset();
  ServiceReportingClient next(options, quick());
  next.queue_saved_crashes();
  ASSERT_TRUE(next.flush(20s));
  EXPECT_EQ(items_of(server.requests(), "event").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "1-a.envelope"));
}

TEST(ServiceReporting, AtTheEndARecordUnderWayIsLetGoAndTheRestStillGoes) {
  TempDir dir;
  write_crash_record(dir.path() / "1-a.envelope", "the crash");
  CaptureServer server;
  // The first request, the saved record, never gets an answer. The message reported afterwards
  // gets the 200.
  server.respond_with({{.kind = CannedResponse::Kind::Hang}, {.status = 200}});
  auto options = options_for(server.dsn());
  options.database_path = dir.path();
  ProcessClient client(options);
  client->queue_saved_crashes();
  ASSERT_TRUE(server.wait_for_count(1));  // the record, never answered
  report_message("reported while the record was under way");
  // finish lets go of the record's exchange instead of waiting on it, sends the message, and
  // leaves the record for the next start.
  EXPECT_TRUE(client->finish(20s));
  ASSERT_TRUE(server.wait_for_count(2));
  auto events = items_of(server.requests(), "event");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["message"]["formatted"], "reported while the record was under way");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "1-a.envelope")) << "it waits for the next start";
}

TEST(ServiceReporting, EventsCapturedInABurstAllArriveInOrder) {
  CaptureServer server;
  ProcessClient client(options_for(server.dsn()));
  // 40 is below the default queue capacity of 64. None should be dropped, and the events must
  // arrive in capture order.
  for (int i = 0; i < 40; ++i) report_message(std::to_string(i));
  ASSERT_TRUE(client->flush(30s));
  auto events = items_of(server.requests(), "event");
  ASSERT_EQ(events.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(events[static_cast<std::size_t>(i)]["message"]["formatted"], std::to_string(i));
  EXPECT_EQ(client->dropped(), 0u);
}

// The child of a threadsafe death test runs the test again from the top: it reports to the parent's server,
// whose address it finds in the environment.
void expect_fatal_reaches_service(CannedResponse::Kind kind) {
  constexpr const char* INHERITED = "KESTRELON_TEST_CAPTURE_DSN";
  // The server exists only in the parent. The child finds the DSN in the environment and leaves
  // server empty.
  std::optional<CaptureServer> server;
  std::string dsn;
  if (const char* inherited = std::getenv(INHERITED)) {
    dsn = inherited;
  } else {
    server.emplace();
    server->respond_with({{.kind = kind}});
    dsn = server->dsn();
    ::setenv(INHERITED, dsn.c_str(), 1);
  }
  auto started = std::chrono::steady_clock::now();
  // Only the child runs this block and aborts. The parent checks that the child died with the
  // message, then goes on alone. That is why server is present wherever it is dereferenced below.
  EXPECT_DEATH(
      {
        ProcessClient client(options_for(dsn));
        fatal("the alert schedule lost its state");
      },
      "the alert schedule lost its state");
  ::unsetenv(INHERITED);
  // Generous: without the bound the abort would wait for the whole request timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  ASSERT_TRUE(server->wait_for_count(1));
  // With a hanging service, all that can be shown is that a request arrived.
  if (kind == CannedResponse::Kind::Hang) return;  // the event went out; no answer ever came
  auto events = items_of(server->requests(), "event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "fatal");
  EXPECT_EQ(events[0]["release"], RELEASE);
  EXPECT_EQ(events[0]["environment"], "staging");
  EXPECT_EQ(events[0]["exception"]["values"][0]["value"], "the alert schedule lost its state");
}

TEST(ServiceReportingDeathTest, AFatalErrorIsSentBeforeTheAbort) {
  // The client runs a worker thread. The threadsafe style runs the child from a fresh start rather
  // than forking this threaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  expect_fatal_reaches_service(CannedResponse::Kind::Answer);
}

TEST(ServiceReportingDeathTest, AServiceThatNeverAnswersDoesNotHoldTheAbortUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  expect_fatal_reaches_service(CannedResponse::Kind::Hang);
}

}  // namespace
}  // namespace shell::detail
