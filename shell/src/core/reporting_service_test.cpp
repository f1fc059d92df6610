#include "core/reporting_service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/reporting_internal.hpp"
#include "net/capture_server_test_support.hpp"

namespace shell::detail {
namespace {

using namespace std::chrono_literals;
using testing::CannedResponse;
using testing::CapturedRequest;
using testing::CaptureServer;
using testing::parse_envelope;

constexpr const char* RELEASE = "kestrelon-desktop@2.0.32";

ErrorReportingOptions options_for(const std::string& dsn) {
  ErrorReportingOptions options;
  options.dsn = parse_dsn(dsn).value();
  options.release = RELEASE;
  options.environment = "staging";
  options.crash_reporter = false;
  options.allow_plain_http_loopback = true;
  return options;
}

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
  std::vector<Json> out;
  for (const auto& request : requests)
    for (const auto& item : parse_envelope(request.body).items)
      if (item.type == type) out.push_back(Json::parse(item.payload));
  return out;
}

// The process-wide client for one test.
class ProcessClient {
 public:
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
  ProcessClient client(options_for(server.dsn()));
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
  EXPECT_EQ(header["dsn"], server.dsn());
  auto events = items_of(requests, "event");
  ASSERT_EQ(events.size(), 1u);
  const auto& event = events[0];
  EXPECT_EQ(header["event_id"], event["event_id"]);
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

TEST(ServiceReporting, BreadcrumbsAreBoundedKeepingTheNewest) {
  ProcessClient client(options_for("https://k@reports.kestrelon.invalid/1"));
  for (int i = 0; i < 250; ++i) client->add_breadcrumb(Json{{"message", std::to_string(i)}});
  EXPECT_EQ(client->breadcrumb_count(), TransportTuning{}.max_breadcrumbs);
  EXPECT_EQ(client->scope()["release"], RELEASE);
}

TEST(ServiceReporting, ThePagesEnvelopeIsPassedOnByteForByteAndAnOversizedOneRefused) {
  CaptureServer server;
  ProcessClient client(options_for(server.dsn()));
  std::string page = "{\"event_id\":\"9ec79c33ec9942ab8353589fcb2e04dc\",\"dsn\":\"https://page@x/1\"}\n"
                     "{\"type\":\"event\",\"length\":13}\n{\"a\":\"\xc3\xa9\\u0000\"}\n";
  page.push_back('\0');  // bytes as they are, even a NUL
  ASSERT_TRUE(client->send_envelope(std::vector<std::uint8_t>(page.begin(), page.end())));
  ASSERT_TRUE(client->flush(10s));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, page);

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
  server.respond_with({{.status = 503}, {.status = 429, .headers = {{"Retry-After", "1"}}}, {.status = 200}});
  ProcessClient client(options_for(server.dsn()));
  report_message("third time lucky");
  ASSERT_TRUE(server.wait_for_count(2));
  auto second = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.wait_for_count(3));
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
  EXPECT_FALSE(client->flush(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ServiceReporting, ABadServiceNeitherBlocksNorCrashesAndTheQueueStaysBounded) {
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
    client.reset();  // stops the worker even while an exchange hangs
    server.stop();
    if (std::string_view(service.name) == "redirects") {
      for (const auto& request : server.requests()) EXPECT_EQ(request.target, "/api/42/envelope/");
    }
  }
}

TEST(ServiceReporting, AnUnreachableServiceOrAnInvalidHostCostsNothingAndSaysNothing) {
  CaptureServer closed;
  auto dsn = closed.dsn();
  closed.stop();
  ::testing::internal::CaptureStderr();
  {
    ProcessClient unreachable(options_for(dsn));
    report_message("nobody there");
    unreachable->flush(50ms);
  }
  {
    ProcessClient invalid(options_for("https://0123456789abcdef0123456789abcdef@o0.ingest.kestrelon.invalid/0"));
    report_message("goes nowhere");
    EXPECT_TRUE(invalid->flush(5s));
    EXPECT_EQ(invalid->dropped(), 1u);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  auto options = options_for(dsn);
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

// The child of a threadsafe death test runs the test again from the top: it reports to the parent's server,
// whose address it finds in the environment.
void expect_fatal_reaches_service(CannedResponse::Kind kind) {
  constexpr const char* INHERITED = "KESTRELON_TEST_CAPTURE_DSN";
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
  if (kind == CannedResponse::Kind::Hang) return;  // the event went out; no answer ever came
  auto events = items_of(server->requests(), "event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "fatal");
  EXPECT_EQ(events[0]["release"], RELEASE);
  EXPECT_EQ(events[0]["environment"], "staging");
  EXPECT_EQ(events[0]["exception"]["values"][0]["value"], "the alert schedule lost its state");
}

TEST(ServiceReportingDeathTest, AFatalErrorIsSentBeforeTheAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  expect_fatal_reaches_service(CannedResponse::Kind::Answer);
}

TEST(ServiceReportingDeathTest, AServiceThatNeverAnswersDoesNotHoldTheAbortUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  expect_fatal_reaches_service(CannedResponse::Kind::Hang);
}

}  // namespace
}  // namespace shell::detail
