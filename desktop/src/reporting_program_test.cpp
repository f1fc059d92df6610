// The program itself with its error reports going to a capture server of the test's own on 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crash_reporter_test_support.hpp"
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

// Every crash event and every crashed session must carry this exact release string.
constexpr const char* RELEASE = "kestrelon-desktop@2.0.32";

// Parses every captured request body as an envelope and keeps the JSON payloads of items of the
// given type, in request order and then item order. An empty result means none arrived yet.
std::vector<Json> items_of(const std::vector<CapturedRequest>& requests, std::string_view type) {
  std::vector<Json> out;
  for (const auto& request : requests)
    for (const auto& item : shell::testing::parse_envelope(request.body).items)
      if (item.type == type) out.push_back(Json::parse(item.payload));
  return out;
}

// For example, "ok" is present once a run's session has started, and "crashed" or "exited" once it
// has ended.
bool has_session(const std::vector<CapturedRequest>& requests, std::string_view status) {
  for (const auto& session : items_of(requests, "session"))
    if (session["status"] == status) return true;
  return false;
}

class ReportingProgramTest : public kestrelon_test::ProgramFixture {
 protected:
  // Adds the DSN to the fixture's private home, cache and runtime folders, so each program reports
  // to the given address and keeps its records inside the test's folder.
  std::vector<std::string> env_with(const std::string& dsn) const {
    auto all = env();
    all.push_back("KESTRELON_TEST_DSN=" + dsn);
    return all;
  }
  // Starts the reporting program with no arguments; a Process that is never waited for is killed
  // by its destructor.
  Process start(const std::string& dsn, const std::filesystem::path& stderr_file = {}) const {
    return Process(KESTRELON_DESKTOP_REPORTING, {}, env_with(dsn), stderr_file);
  }
  // Where the program keeps crash records it has not yet sent, inside the private cache folder;
  // tests fill it and check that it empties.
  std::filesystem::path reports() const { return dir_ / "cache" / "kestrelon-desktop" / "reports"; }
  std::vector<std::filesystem::path> saved_records() const {
    std::vector<std::filesystem::path> out;
    std::error_code error;
    // With the error_code form, a missing folder yields an empty list instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(reports(), error)) out.push_back(entry.path());
    return out;
  }
};

// The peak of the process's resident memory, in bytes.
std::uintmax_t peak_memory(pid_t pid) {
  // Must run while the process still exists and has not been reaped, because it reads /proc.
  auto status = kestrelon_test::read_file("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmHWM:");
  // stoull skips the whitespace and stops at " kB". For example, "VmHWM:   51200 kB" gives 51200 ×
  // 1024 = 52428800 bytes; a missing field gives 0.
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

// Polls what the test cannot be told: what a running program leaves on disk.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  // The condition is checked before the first sleep, so one that already holds returns at once;
  // past the deadline the function returns false.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void expect_crash_event(const Json& event, const Json& started, int signal = SIGSEGV) {
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["release"], RELEASE);
  // The crash event's environment must equal the one its run's starting session reported.
  EXPECT_EQ(event["environment"], started["attrs"]["environment"]);
  const auto& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["number"], signal);
  // The first thread entry must be the one marked as crashed.
  EXPECT_EQ(event["threads"]["values"][0]["crashed"], true);
  // The names the machine itself could still find, beside the dump.
  const auto& frames = exception["stacktrace"]["frames"];
  ASSERT_FALSE(frames.empty());
  bool symbolised = false;
  // One named frame is enough here; full symbolication is checked with the minidump tools where
  // they are installed.
  for (const auto& frame : frames) symbolised = symbolised || frame.contains("function");
  EXPECT_TRUE(symbolised) << frames.dump();
}

// The envelopes that carry a minidump, each as its items.
std::vector<std::vector<shell::testing::EnvelopeItem>> crash_envelopes(const std::vector<CapturedRequest>& requests) {
  // A request counts as a crash envelope when any of its items is an attachment, so session-only
  // envelopes are skipped.
  std::vector<std::vector<shell::testing::EnvelopeItem>> out;
  for (const auto& request : requests) {
    auto items = shell::testing::parse_envelope(request.body).items;
    if (std::ranges::any_of(items, [](const auto& item) { return item.type == "attachment"; })) out.push_back(items);
  }
  return out;
}

#ifdef KESTRELON_MINIDUMP_TOOLS
// Breakpad's own tools: a reader of minidumps written by no one here.
struct ToolOutput {
  std::optional<int> status;
  std::string out;
  std::string err;
};
// Output goes to fixed files in dir, truncated on every run. If the 120 s wait runs out, the
// status is empty and the destructor kills the tool.
ToolOutput run_tool(const std::filesystem::path& dir, std::string_view tool, std::vector<std::string> args) {
  auto out = dir / "tool.out";
  auto err = dir / "tool.err";
  Process process(std::string(KESTRELON_MINIDUMP_TOOLS) + "/" + std::string(tool), std::move(args), {}, err, out);
  auto status = process.wait(120s);
  return {status, kestrelon_test::read_file(out), kestrelon_test::read_file(err)};
}

// Symbols as the service makes them from a release's debug files, where the stack walker looks for them:
// <dir>/<file name>/<identifier>/<file name>.sym. The program's, from the stripped program and its separate debug
// file (which dump_syms finds by the name the program gives it), and the C library's for the frames in it.
std::filesystem::path make_symbols(const std::filesystem::path& dir) {
  const std::filesystem::path program = KESTRELON_DESKTOP_REPORTING;
  const std::filesystem::path debug_file = KESTRELON_DESKTOP_REPORTING_DEBUG;
  // The program is stripped as a release is: without its debug file nothing in it is named.
  auto bare = run_tool(dir, "dump_syms", {program.string()});
  EXPECT_TRUE(bare.out.starts_with("MODULE ")) << bare.err;
  EXPECT_EQ(bare.out.find("\nFUNC "), std::string::npos) << "the crash tests' program is not stripped";
  // The program's entry passes the folder of its debug file as dump_syms's second argument, so its
  // functions get names.
  std::vector<std::vector<std::string>> binaries{{program.string(), debug_file.parent_path().string()}};
  std::istringstream maps(kestrelon_test::read_file("/proc/self/maps"));
  for (std::string line; std::getline(maps, line);) {
    // find returns npos on lines without a path; clamping with min turns those lines into an empty
    // string.
    auto path = line.substr(std::min(line.size(), line.find('/')));
    if (path.ends_with("/libc.so.6")) {
      // The first mapping of the test process's own C library is taken, and only one entry is
      // added.
      binaries.push_back({path});
      break;
    }
  }
  auto symbols = dir / "symbols";
  for (const auto& args : binaries) {
    auto made = run_tool(dir, "dump_syms", args);
    EXPECT_TRUE(exited_with(made.status, 0)) << args[0] << ": " << made.err;
    // The first line reads "MODULE os arch id name"; its id and name give the folder layout the
    // stack walker searches.
    std::istringstream header(made.out.substr(0, made.out.find('\n')));
    std::string module, os, arch, id, name;
    header >> module >> os >> arch >> id >> name;
    std::filesystem::create_directories(symbols / name / id);
    // The temporary stream writes the whole output and closes at the end of the statement.
    std::ofstream(symbols / name / id / (name + ".sym"), std::ios::binary) << made.out;
  }
  return symbols;
}

// The functions of the crashed thread's frames, innermost first, as the stack walker names them; its
// machine-readable output has "Crash|reason|address|thread" and a line "thread|frame|module|function|…" per frame.
std::vector<std::string> crashed_thread_functions(const std::string& walked, std::string& reason) {
  std::istringstream lines(walked);
  std::string crashed;
  std::vector<std::string> functions;
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '|');) fields.push_back(field);
    // A Crash line has exactly four fields, and its fourth is the index of the crashed thread.
    if (fields.size() == 4 && fields[0] == "Crash") {
      reason = fields[1];
      crashed = fields[3];
    } else if (fields.size() > 3 && !crashed.empty() && fields[0] == crashed) {
      functions.push_back(fields[3]);
    }
  }
  return functions;
}
#endif

TEST_F(ReportingProgramTest, ACrashReachesTheServiceAsOneEventWithItsMinidumpAndTheSessionAsTheRunLeftIt) {
  struct Crash {
    const char* kind;
    int signal;
    bool on_main_thread;
    const char* crashing_frame;  // the program's innermost frame, as the stack walker names it
    int own_errors;              // a fatal error is reported as an event of its own before the abort
    const char* thread_name = nullptr;  // as the event names the crashed thread, where the program chose it
  };
  // Each row is a separate program run. overflow and named crash on a thread other than the main
  // one, and named's thread name carries bytes that are not UTF-8.
  const Crash crashes[] = {
      {"segv", SIGSEGV, true, "write_to_unmapped", 0},
      {"abort", SIGABRT, true, "fail_fatally", 1},
      {"overflow", SIGSEGV, false, "overflow_stack", 0, "overflow"},
      // Bytes that are not UTF-8 arrive replaced, and end nothing.
      {"named", SIGSEGV, false, "write_to_unmapped", 0, "crash\uFFFD\uFFFD"},
  };
  // The program reports this many errors before crashing, and they must show in the crashed
  // session's error count.
  constexpr int ERRORS = 2;
#ifdef KESTRELON_MINIDUMP_TOOLS
  // Symbols are made once and shared by every crash kind.
  auto symbols = make_symbols(dir_);
#else
  std::cout << "Breakpad's tools are not installed (scripts/setup-deps.sh does it): the dumps go unread\n";
#endif
  for (const auto& crash : crashes) {
    SCOPED_TRACE(crash.kind);
    CaptureServer server;
    auto env = env_with(server.dsn());
    // The crash kind the program carries out when SIGUSR1 arrives below.
    env.push_back(std::string("KESTRELON_TEST_CRASH=") + crash.kind);
    env.push_back("KESTRELON_TEST_ERRORS=" + std::to_string(ERRORS));
    auto spawned = std::chrono::steady_clock::now();
    Process program(KESTRELON_DESKTOP_REPORTING, {}, env);
    ASSERT_TRUE(program.wait_until_running());
    // Waiting for the "ok" session ensures the run's start has been sent before it crashes.
    ASSERT_TRUE(server.wait_for([](const auto& requests) { return has_session(requests, "ok"); }));
    auto session_seen = std::chrono::steady_clock::now();
    auto children = program.children();
    // Exactly one child, the crash-reporter companion, which expect_forked_crash_reporter
    // inspects.
    ASSERT_EQ(children.size(), 1u);
    shell::testing::expect_forked_crash_reporter(children[0]);

    // The run lasts a while before it crashes, so that its duration is more than its start.
    std::this_thread::sleep_for(1s);
    auto crash_asked = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(program.pid(), SIGUSR1), 0);
    // The program must die by the crash's own signal, not exit.
    EXPECT_TRUE(killed_by(program.wait(), crash.signal));
    ASSERT_TRUE(server.wait_for([](const auto& requests) { return !crash_envelopes(requests).empty(); }));
    auto received = std::chrono::steady_clock::now();
    // The companion must also be gone once it has sent the record.
    EXPECT_TRUE(no_process_left());

    auto requests = server.requests();
    auto envelopes = crash_envelopes(requests);
    ASSERT_EQ(envelopes.size(), 1u);
    std::optional<Json> event, session;
    std::vector<shell::testing::EnvelopeItem> attachments;
    for (const auto& item : envelopes[0]) {
      if (item.type == "event") event = Json::parse(item.payload);
      if (item.type == "session") session = Json::parse(item.payload);
      if (item.type == "attachment") attachments.push_back(item);
    }
    ASSERT_TRUE(event && session);
    ASSERT_EQ(attachments.size(), 1u);
    EXPECT_EQ(attachments[0].header["attachment_type"], "event.minidump");
    // The attachment header's length must equal the payload's actual size.
    EXPECT_EQ(attachments[0].header["length"], attachments[0].payload.size());

    // The first session item of the run is the starting one, with init set.
    const Json started = items_of(requests, "session").front();
    EXPECT_EQ(started["init"], true);
    expect_crash_event(*event, started, crash.signal);
    // A crash on the main thread has a thread id equal to the process id, which is how the
    // main-thread case is told apart.
    EXPECT_EQ((*event)["threads"]["values"][0]["id"] == program.pid(), crash.on_main_thread);
    if (crash.thread_name != nullptr) {
      EXPECT_EQ((*event)["threads"]["values"][0]["name"], crash.thread_name);
    }
    EXPECT_EQ((*session)["status"], "crashed");
    EXPECT_EQ((*session)["sid"], started["sid"]);
    EXPECT_EQ((*session)["attrs"]["release"], RELEASE);
    // The reported errors, the program's own fatal error if any, and the crash itself. For
    // example, abort gives 2 + 1 + 1 = 4, and segv gives 2 + 0 + 1 = 3.
    EXPECT_EQ((*session)["errors"], ERRORS + crash.own_errors + 1);
    auto seconds = [](auto duration) { return std::chrono::duration<double>(duration).count(); };
    // The duration is at least the time from the "ok" session to the crash request, which includes
    // the one-second sleep. It is at most the time from spawn to receipt.
    EXPECT_GE((*session)["duration"].get<double>(), seconds(crash_asked - session_seen));
    EXPECT_LE((*session)["duration"].get<double>(), seconds(received - spawned));
    // A record the service has taken must not stay on disk.
    EXPECT_TRUE(saved_records().empty()) << "a record the service took stays on disk";

#ifdef KESTRELON_MINIDUMP_TOOLS
    auto dump = dir_ / (std::string(crash.kind) + ".dmp");
    std::ofstream(dump, std::ios::binary) << attachments[0].payload;
    auto read = run_tool(dir_, "minidump_dump", {dump.string()});
    EXPECT_TRUE(exited_with(read.status, 0)) << read.err;
    // Every listed stream name must appear in minidump_dump's output.
    for (const char* stream : {"MD_THREAD_LIST_STREAM", "MD_MODULE_LIST_STREAM", "MD_MEMORY_LIST_STREAM",
                               "MD_EXCEPTION_STREAM", "MD_SYSTEM_INFO_STREAM", "MD_MISC_INFO_STREAM",
                               "MD_MEMORY_INFO_LIST_STREAM", "MD_LINUX_PROC_STATUS", "MD_LINUX_LSB_RELEASE",
                               "MD_LINUX_CMD_LINE", "MD_LINUX_AUXV", "MD_LINUX_MAPS"})
      EXPECT_NE(read.out.find(stream), std::string::npos) << stream;

    // With -m the walker prints the pipe-separated lines that crashed_thread_functions parses.
    auto walked = run_tool(dir_, "minidump_stackwalk", {"-m", dump.string(), symbols.string()});
    ASSERT_TRUE(exited_with(walked.status, 0)) << walked.err;
    std::string reason;
    auto functions = crashed_thread_functions(walked.out, reason);
    EXPECT_TRUE(reason.starts_with(crash.signal == SIGSEGV ? "SIGSEGV" : "SIGABRT")) << reason;
    // A substring match, because the walker may add parameters or qualifiers to the name.
    auto ours = std::ranges::find_if(functions, [&](const auto& f) { return f.find(crash.crashing_frame) != std::string::npos; });
    ASSERT_NE(ours, functions.end()) << walked.out;
    // A fault is named where it happened; an abort passes through the C library first.
    if (crash.signal == SIGSEGV) {
      // For a fault, the program's frame must be innermost; an abort is only required to contain
      // it.
      EXPECT_EQ(ours, functions.begin()) << walked.out;
    }
#endif
  }
}

TEST_F(ReportingProgramTest, ACrashWhileTheServiceIsDownIsSentOnTheNextStart) {
  // The DSN outlives its server, which is gone at the end of the block, so the first run reports
  // to an address that does not answer.
  std::string unreachable;
  {
    CaptureServer closed;
    unreachable = closed.dsn();
  }
  {
    auto program = start(unreachable);
    ASSERT_TRUE(program.wait_until_running());
    // SIGSEGV is sent from outside, with no crash kind set, and the crash handling still runs.
    ASSERT_EQ(::kill(program.pid(), SIGSEGV), 0);
    EXPECT_TRUE(killed_by(program.wait(), SIGSEGV));
  }
  ASSERT_TRUE(no_process_left());
  // With no service to take it, the crash stays on disk as exactly one record.
  ASSERT_EQ(saved_records().size(), 1u);

  CaptureServer server;
  auto program = start(server.dsn());
  ASSERT_TRUE(program.wait_until_running());
  // On the next start the saved record is sent: an event arrives without any new crash.
  ASSERT_TRUE(server.wait_for([](const auto& requests) { return !items_of(requests, "event").empty(); }));
  auto requests = server.requests();
  auto events = items_of(requests, "event");
  auto sessions = items_of(requests, "session");
  ASSERT_FALSE(sessions.empty());
  // The saved event comes from the previous run but is checked against this run's first session,
  // so the environment must agree across runs.
  expect_crash_event(events[0], sessions.front());
  // The dump waited on disk with its event.
  auto envelopes = crash_envelopes(requests);
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_TRUE(std::ranges::any_of(envelopes[0], [](const auto& item) {
    // "MDMP" opens every minidump file, so the attachment is the dump itself.
    return item.header.value("attachment_type", "") == "event.minidump" && item.payload.starts_with("MDMP");
  }));

  // Ended normally, the run's session ends as exited.
  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  EXPECT_TRUE(exited_with(program.wait(), 0));
  ASSERT_TRUE(server.wait_for([](const auto& requests) { return has_session(requests, "exited"); }));
  // A record that has been sent is removed from disk.
  EXPECT_TRUE(saved_records().empty());
}

TEST_F(ReportingProgramTest, AHangingOrUnreachableServiceHoldsUpNeitherStartNorEnd) {
  for (bool hangs : {true, false}) {
    SCOPED_TRACE(hangs ? "hangs" : "unreachable");
    CaptureServer server;
    // The server takes requests but never answers them.
    server.respond_with({{.kind = CannedResponse::Kind::Hang}});
    std::string dsn = server.dsn();
    // In the unreachable case the server is stopped once its DSN has been taken.
    if (!hangs) server.stop();
    auto program = start(dsn);
    ASSERT_TRUE(program.wait_until_running());
    if (hangs) {
      // Running while the service still owes the answer to the session's start: nothing waited for it.
      ASSERT_TRUE(server.wait_for_count(1));
    }
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    // Ending must not wait for the service; 10 s is half the usual timeout.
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
         // Times start an hour back and step one second apart, so the 70 records have distinct,
         // ordered modification times. Only records_sent of them are sent, and the rest must be
         // removed, as the empty-folder check below shows.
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
    // Each case starts with a reports folder that holds only what leave puts there.
    std::filesystem::remove_all(reports());
    std::filesystem::create_directories(reports());
    row.leave(reports());
    CaptureServer server;
    auto program = start(server.dsn());
    ASSERT_TRUE(program.wait_until_running());
    // An empty folder means each record was either sent or removed.
    ASSERT_TRUE(eventually([&] { return saved_records().empty(); })) << "every record sent or removed";
    // Counts requests that are not session items. For example, 5 record requests plus 2 session
    // requests gives 7 − 2 = 5.
    auto records = server.requests().size() - items_of(server.requests(), "session").size();
    EXPECT_EQ(records, row.records_sent);
    // Flat: a record at a time, whatever waits on disk (the sanitizers' own keeping of freed memory and shadow
    // make the margin wide).
    auto peak = peak_memory(program.pid());
    if (!first_peak) first_peak = peak;
    // The first case's peak is the baseline, and the margin is 70 × 19 MiB / 2 = 665 MiB. Holding
    // all 70 records at once, about 1330 MiB, would exceed it.
    EXPECT_LT(peak, *first_peak + 70 * 19 * MiB / 2) << "the records are read one at a time";

    auto second = start(server.dsn());
    // A second start while the first still runs must end with 0 at once.
    EXPECT_TRUE(exited_with(second.wait(), 0)) << "the second start hands over";
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    EXPECT_TRUE(exited_with(program.wait(), 0));
    EXPECT_TRUE(no_process_left());
  }
}

TEST_F(ReportingProgramTest, AMalformedDsnStopsStartUpWithItsReason) {
  // Each malformed DSN, paired with the reason the program must print.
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
    // A malformed DSN aborts start-up, so the program dies by SIGABRT rather than exiting.
    EXPECT_TRUE(killed_by(program.wait(), SIGABRT));
    // The stderr file is truncated on each start, so only this case's output is searched.
    EXPECT_NE(kestrelon_test::read_file(errors).find(message), std::string::npos) << kestrelon_test::read_file(errors);
  }
}

}  // namespace
