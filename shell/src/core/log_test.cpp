/*
 * Tests log sinks and output sinks: filtering by threshold, removal, logging again from inside a
 * sink, and redirecting stdout and stderr lines, including lines printed from another thread. Each
 * test removes or clears the sinks it added, because the registry is process-wide and shared by
 * every test in the binary; a sink left behind would capture records through references to locals
 * that no longer exist.
 */
#include "shell/log.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace shell {
namespace {

TEST(Logging, SinksReceiveRecordsAtOrAboveTheirThreshold) {
  std::vector<LogRecord> info_and_above;
  std::vector<LogRecord> everything;
  int info = add_log_sink(LogLevel::Info, [&](const LogRecord& record) { info_and_above.push_back(record); });
  int all = add_log_sink(LogLevel::Trace, [&](const LogRecord& record) { everything.push_back(record); });
  log_message(LogLevel::Error, "kestrelon_desktop_lib::tray", "Failed to emit show-event event: gone");
  log_message(LogLevel::Info, "kestrelon_desktop_lib::window", "shown");
  log_message(LogLevel::Debug, "kestrelon_desktop_lib::window", "detail");
  remove_log_sink(info);
  log_message(LogLevel::Warn, "x", "after removal");
  remove_log_sink(all);

  ASSERT_EQ(info_and_above.size(), 2u);
  EXPECT_EQ(info_and_above[0].level, LogLevel::Error);
  EXPECT_EQ(info_and_above[0].target, "kestrelon_desktop_lib::tray");
  EXPECT_EQ(info_and_above[0].text, "Failed to emit show-event event: gone");
  EXPECT_EQ(info_and_above[1].text, "shown");
  // The Trace sink takes all four messages. The Info sink saw only two: Debug is below its
  // threshold, and Warn came after its removal.
  EXPECT_EQ(everything.size(), 4u);
  EXPECT_EQ(to_string(LogLevel::Warn), "WARN");
}

TEST(Logging, ASinkMayLogWithoutDeadlock) {
  int depth = 0;
  int id = add_log_sink(LogLevel::Info, [&](const LogRecord&) {
    if (depth++ == 0) log_message(LogLevel::Info, "inner", "again");
  });
  log_message(LogLevel::Info, "outer", "once");
  remove_log_sink(id);
  // Two calls are recorded, the outer record and the one logged from inside the sink; the depth
  // guard stops further recursion.
  EXPECT_EQ(depth, 2);
}

TEST(Output, SinksReplaceTheStreamsUntilCleared) {
  std::vector<std::string> out;
  std::vector<std::string> err;
  set_stdout_sink([&](std::string_view line) { out.emplace_back(line); });
  set_stderr_sink([&](std::string_view line) { err.emplace_back(line); });
  // A line printed on another thread reaches the same sink, because the slot is process-wide.
  std::thread other([] { print_stdout("from a worker"); });
  other.join();
  print_stderr("code=<redacted>");
  set_stdout_sink(nullptr);
  set_stderr_sink(nullptr);
  EXPECT_EQ(out, (std::vector<std::string>{"from a worker"}));
  EXPECT_EQ(err, (std::vector<std::string>{"code=<redacted>"}));
}

TEST(Output, WithoutASinkLinesGoToTheRealStream) {
  // With no stdout sink set, the line is written to the descriptor with a newline added.
  testing::internal::CaptureStdout();
  print_stdout("deep link received");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "deep link received\n");
}

}  // namespace
}  // namespace shell
