#include "shell/reporting.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/reporting_service.hpp"
#include "net/capture_server_test_support.hpp"
#include "plugins/plugin_test_support.hpp"

namespace shell {
namespace {

TEST(ParseDsn, TheUsualForms) {
  auto dsn = parse_dsn("https://0123456789abcdef0123456789abcdef@o1.ingest.example.io/4506");
  ASSERT_TRUE(dsn.has_value()) << dsn.error();
  EXPECT_EQ(dsn->scheme, "https");
  EXPECT_EQ(dsn->public_key, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(dsn->host, "o1.ingest.example.io");
  EXPECT_EQ(dsn->port, std::nullopt);
  EXPECT_EQ(dsn->path, "");
  EXPECT_EQ(dsn->project_id, "4506");

  auto local = parse_dsn("http://key:secret@127.0.0.1:9000/sub/path/42");
  ASSERT_TRUE(local.has_value()) << local.error();
  EXPECT_EQ(local->public_key, "key");
  EXPECT_EQ(local->host, "127.0.0.1");
  EXPECT_EQ(local->port, 9000);
  EXPECT_EQ(local->path, "/sub/path");
  EXPECT_EQ(local->project_id, "42");

  auto ipv6 = parse_dsn("http://k@[::1]:8080/7");
  ASSERT_TRUE(ipv6.has_value()) << ipv6.error();
  EXPECT_EQ(ipv6->host, "[::1]");
  EXPECT_EQ(ipv6->port, 8080);
}

TEST(ParseDsn, ClearErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "missing scheme"},
      {"o1.ingest.example.io/4506", "missing scheme"},
      {"ftp://k@host/1", "unsupported scheme `ftp`: expected http or https"},
      {"https://host/1", "missing public key"},
      {"https://@host/1", "missing public key"},
      {"https://k@/1", "missing host"},
      {"https://k@host:0/1", "invalid port `0`"},
      {"https://k@host:70000/1", "invalid port `70000`"},
      {"https://k@host:/1", "invalid port ``"},
      {"https://k@host", "missing project id"},
      {"https://k@host/", "missing project id"},
      {"https://k@host/abc", "invalid project id `abc`"},
      {"https://k@host/1?x=y", "invalid project id `1?x=y`"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto dsn = parse_dsn(text);
    ASSERT_FALSE(dsn.has_value());
    EXPECT_EQ(dsn.error(), error);
  }
}

TEST(ErrorReporting, TheStartedClientSendsItsSessionAndReportsWithReleaseAndEnvironment) {
  set_error_reporting_client(nullptr);
  report_message("nobody listens");  // no client: dropped quietly

  testing::CaptureServer server;
  ErrorReportingOptions options;
  options.dsn = parse_dsn(server.dsn()).value();
  options.release = "kestrelon-desktop@2.0.32";
  options.environment = "staging";
  options.allow_plain_http_loopback = true;
  options.crash_reporter = false;  // the companion would be this test program started again
  // Not the user's cache folder, whose crash records the client would send along.
  test_support::TempDir reports;
  options.database_path = reports.path();
  auto client = start_error_reporting(options);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(error_reporting_client(), client);

  report_error(ShellError("Failed to show window", ShellError("no display")));
  report_message("Dock menu not installed");
  auto service = std::dynamic_pointer_cast<detail::ServiceReportingClient>(client);
  ASSERT_NE(service, nullptr);
  EXPECT_TRUE(service->flush(std::chrono::seconds(10)));
  set_error_reporting_client(nullptr);

  std::vector<Json> events;
  std::vector<Json> sessions;
  for (const auto& request : server.requests())
    for (const auto& item : testing::parse_envelope(request.body).items)
      (item.type == "event" ? events : sessions).push_back(Json::parse(item.payload));
  ASSERT_EQ(events.size(), 2u) << Json(events).dump(1);
  EXPECT_EQ(events[0]["level"], "error");
  EXPECT_EQ(events[0]["exception"]["values"].size(), 2u);
  EXPECT_EQ(events[1]["level"], "info");
  EXPECT_EQ(events[1]["message"]["formatted"], "Dock menu not installed");
  for (const auto& event : events) {
    EXPECT_EQ(event["release"], "kestrelon-desktop@2.0.32");
    EXPECT_EQ(event["environment"], "staging");
  }
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(sessions[0]["status"], "ok");
  EXPECT_EQ(sessions[0]["init"], true);
}

TEST(ErrorReportingDeathTest, TheCompanionProcessEndsInsideStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv(std::string(CRASH_REPORTER_ENV).c_str(), "1", 1);
        start_error_reporting(ErrorReportingOptions{});
        std::abort();  // never reached
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ErrorReportingDeathTest, FatalIsCapturedByTheRunningClient) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The client here writes what it captured, so the dying process can show it.
  struct Echo : MemoryReportingClient {
    Echo() : MemoryReportingClient(ErrorReportingOptions{}) {}
    void capture(CapturedEvent event) override {
      fprintf(stderr, "captured level=%d message=%s\n", static_cast<int>(event.level), event.message.c_str());
    }
  };
  EXPECT_DEATH(
      {
        set_error_reporting_client(std::make_shared<Echo>());
        fatal("scheduler lost its state");
      },
      "scheduler lost its state\ncaptured level=0 message=scheduler lost its state\n");
}

}  // namespace
}  // namespace shell
