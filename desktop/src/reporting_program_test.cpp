// The program itself with its error reports going to a capture server of the test's own on 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/capture_server_test_support.hpp"
#include "program_test_support.hpp"
#include "shell/json.hpp"

namespace {

using namespace std::chrono_literals;
using kestrelon_test::exited_with;
using kestrelon_test::killed_by;
using kestrelon_test::Process;
using shell::Json;
using shell::testing::CannedResponse;
using shell::testing::CapturedRequest;
using shell::testing::CaptureServer;

constexpr const char* RELEASE = "kestrelon-desktop@2.0.32";

std::vector<Json> items_of(const std::vector<CapturedRequest>& requests, std::string_view type) {
  std::vector<Json> out;
  for (const auto& request : requests)
    for (const auto& item : shell::testing::parse_envelope(request.body).items)
      if (item.type == type) out.push_back(Json::parse(item.payload));
  return out;
}

bool has_session(const std::vector<CapturedRequest>& requests, std::string_view status) {
  for (const auto& session : items_of(requests, "session"))
    if (session["status"] == status) return true;
  return false;
}

class ReportingProgramTest : public kestrelon_test::ProgramFixture {
 protected:
  std::vector<std::string> env_with(const std::string& dsn) const {
    auto all = env();
    all.push_back("KESTRELON_TEST_DSN=" + dsn);
    return all;
  }
  Process start(const std::string& dsn, const std::filesystem::path& stderr_file = {}) const {
    return Process(KESTRELON_DESKTOP_REPORTING, {}, env_with(dsn), stderr_file);
  }
  std::filesystem::path reports() const { return dir_ / "cache" / "kestrelon-desktop" / "reports"; }
  std::vector<std::filesystem::path> saved_records() const {
    std::vector<std::filesystem::path> out;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(reports(), error)) out.push_back(entry.path());
    return out;
  }
};

// The peak of the process's resident memory, in bytes.
std::uintmax_t peak_memory(pid_t pid) {
  auto status = kestrelon_test::read_file("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

// Polls what the test cannot be told: what a running program leaves on disk.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool is_companion(pid_t pid) {
  auto environment = kestrelon_test::read_file("/proc/" + std::to_string(pid) + "/environ");
  return environment.find("_SENTRY_CRASH_REPORTER_SERVER=") != std::string::npos;
}

void expect_crash_event(const Json& event, const Json& started) {
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["release"], RELEASE);
  EXPECT_EQ(event["environment"], started["attrs"]["environment"]);
  const auto& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "SIGSEGV");
  EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["number"], SIGSEGV);
  EXPECT_EQ(event["threads"]["values"][0]["crashed"], true);
  const auto& frames = exception["stacktrace"]["frames"];
  ASSERT_FALSE(frames.empty());
  bool symbolised = false;
  for (const auto& frame : frames) symbolised = symbolised || frame.contains("function");
  EXPECT_TRUE(symbolised) << frames.dump();
}

TEST_F(ReportingProgramTest, ACrashReachesTheServiceWithTheReleaseAndTheCrashedSession) {
  CaptureServer server;
  auto program = start(server.dsn());
  ASSERT_TRUE(program.wait_until_running());
  ASSERT_TRUE(server.wait_for([](const auto& requests) { return has_session(requests, "ok"); }));
  auto children = program.children();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_TRUE(is_companion(children[0]));

  ASSERT_EQ(::kill(program.pid(), SIGSEGV), 0);
  EXPECT_TRUE(killed_by(program.wait(), SIGSEGV));
  ASSERT_TRUE(server.wait_for([](const auto& requests) { return has_session(requests, "crashed"); }));

  auto requests = server.requests();
  auto sessions = items_of(requests, "session");
  const Json& started = sessions.front();
  EXPECT_EQ(started["status"], "ok");
  EXPECT_EQ(started["init"], true);
  EXPECT_EQ(started["attrs"]["release"], RELEASE);
  const Json& crashed = sessions.back();
  EXPECT_EQ(crashed["status"], "crashed");
  EXPECT_EQ(crashed["sid"], started["sid"]);
  EXPECT_EQ(crashed["attrs"]["release"], RELEASE);
  auto events = items_of(requests, "event");
  ASSERT_EQ(events.size(), 1u);
  expect_crash_event(events[0], started);
  EXPECT_TRUE(no_process_left());
  EXPECT_TRUE(saved_records().empty()) << "a record the service took stays on disk";
}

TEST_F(ReportingProgramTest, ACrashWhileTheServiceIsDownIsSentOnTheNextStart) {
  std::string unreachable;
  {
    CaptureServer closed;
    unreachable = closed.dsn();
  }
  {
    auto program = start(unreachable);
    ASSERT_TRUE(program.wait_until_running());
    ASSERT_EQ(::kill(program.pid(), SIGSEGV), 0);
    EXPECT_TRUE(killed_by(program.wait(), SIGSEGV));
  }
  ASSERT_TRUE(no_process_left());
  ASSERT_EQ(saved_records().size(), 1u);

  CaptureServer server;
  auto program = start(server.dsn());
  ASSERT_TRUE(program.wait_until_running());
  ASSERT_TRUE(server.wait_for([](const auto& requests) { return !items_of(requests, "event").empty(); }));
  auto requests = server.requests();
  auto events = items_of(requests, "event");
  auto sessions = items_of(requests, "session");
  ASSERT_FALSE(sessions.empty());
  expect_crash_event(events[0], sessions.front());

  // Ended normally, the run's session ends as exited.
  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  EXPECT_TRUE(exited_with(program.wait(), 0));
  ASSERT_TRUE(server.wait_for([](const auto& requests) { return has_session(requests, "exited"); }));
  EXPECT_TRUE(saved_records().empty());
}

TEST_F(ReportingProgramTest, AHangingOrUnreachableServiceHoldsUpNeitherStartNorEnd) {
  for (bool hangs : {true, false}) {
    SCOPED_TRACE(hangs ? "hangs" : "unreachable");
    CaptureServer server;
    server.respond_with({{.kind = CannedResponse::Kind::Hang}});
    std::string dsn = server.dsn();
    if (!hangs) server.stop();
    auto program = start(dsn);
    ASSERT_TRUE(program.wait_until_running());
    if (hangs) {
      // Running while the service still owes the answer to the session's start: nothing waited for it.
      ASSERT_TRUE(server.wait_for_count(1));
    }
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    EXPECT_TRUE(exited_with(program.wait(10s), 0));
    server.stop();
    EXPECT_TRUE(no_process_left());
  }
}

TEST_F(ReportingProgramTest, CrashRecordsOfAnyShapeHoldUpNoStartAndASecondStartStillHandsOver) {
  constexpr std::uintmax_t MiB = 1024 * 1024;
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path& reports)> leave;
    std::size_t records_sent;
  } cases[] = {
      {"a FIFO", [](const auto& reports) { ::mkfifo((reports / "1-fifo.envelope").c_str(), 0600); }, 0},
      {"a link to /dev/zero",
       [](const auto& reports) { std::filesystem::create_symlink("/dev/zero", reports / "1-zero.envelope"); }, 0},
      {"200 MiB",
       [](const auto& reports) { shell::testing::write_crash_record(reports / "1-big.envelope", "big", 200 * MiB); },
       0},
      {"a folder", [](const auto& reports) { std::filesystem::create_directories(reports / "1-x.envelope" / "in"); },
       0},
      {"garbage", [](const auto& reports) { std::ofstream(reports / "1-garbage.envelope") << "\x7f garbage\n"; }, 0},
      {"70 records of 19 MiB",
       [](const auto& reports) {
         auto written = std::filesystem::file_time_type::clock::now() - 1h;
         for (int i = 0; i < 70; ++i) {
           auto file = reports / ("record-" + std::to_string(i) + ".envelope");
           shell::testing::write_crash_record(file, "record " + std::to_string(i), 19 * MiB);
           std::filesystem::last_write_time(file, written += 1s);
         }
       },
       5},
  };
  std::optional<std::uintmax_t> first_peak;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(reports());
    std::filesystem::create_directories(reports());
    row.leave(reports());
    CaptureServer server;
    auto program = start(server.dsn());
    ASSERT_TRUE(program.wait_until_running());
    ASSERT_TRUE(eventually([&] { return saved_records().empty(); })) << "every record sent or removed";
    auto records = server.requests().size() - items_of(server.requests(), "session").size();
    EXPECT_EQ(records, row.records_sent);
    // Flat: a record at a time, whatever waits on disk (the sanitizers' own keeping of freed memory and shadow
    // make the margin wide).
    auto peak = peak_memory(program.pid());
    if (!first_peak) first_peak = peak;
    EXPECT_LT(peak, *first_peak + 70 * 19 * MiB / 2) << "the records are read one at a time";

    auto second = start(server.dsn());
    EXPECT_TRUE(exited_with(second.wait(), 0)) << "the second start hands over";
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    EXPECT_TRUE(exited_with(program.wait(), 0));
    EXPECT_TRUE(no_process_left());
  }
}

TEST_F(ReportingProgramTest, AMalformedDsnStopsStartUpWithItsReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "invalid value for DSN: missing scheme"},
      {"ftp://k@127.0.0.1/1", "invalid value for DSN: unsupported scheme `ftp`: expected http or https"},
      {"https://127.0.0.1/1", "invalid value for DSN: missing public key"},
      {"https://k@127.0.0.1:99999/1", "invalid value for DSN: invalid port `99999`"},
      {"https://k@127.0.0.1/project", "invalid value for DSN: invalid project id `project`"},
  };
  for (const auto& [dsn, message] : cases) {
    SCOPED_TRACE(dsn);
    auto errors = dir_ / "stderr";
    auto program = start(dsn, errors);
    EXPECT_TRUE(killed_by(program.wait(), SIGABRT));
    EXPECT_NE(kestrelon_test::read_file(errors).find(message), std::string::npos) << kestrelon_test::read_file(errors);
  }
}

}  // namespace
