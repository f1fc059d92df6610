/*
 * Tests of ShellError's chain of sources, of format's placeholders and braces, and of fatal: its
 * single report line, the failing thread's name in it, and the abort that follows a setup hook's
 * failure.
 */
#include "shell/error.hpp"

#include <gtest/gtest.h>

#include "shell/app.hpp"
#include "shell/format.hpp"
#include "shell/threads.hpp"
#include "shell_headless/headless.hpp"

namespace shell {
namespace {

TEST(ShellError, KeepsItsChainOutermostFirst) {
  ShellError error("Error while starting Kestrelon", ShellError("failed to initialize plugin `x`", ShellError("io")));
  EXPECT_EQ(error.to_string(), "Error while starting Kestrelon");
  EXPECT_EQ(error.chain(),
            (std::vector<std::string>{"Error while starting Kestrelon", "failed to initialize plugin `x`", "io"}));
  ASSERT_NE(error.source(), nullptr);
  EXPECT_EQ(error.source()->source()->source(), nullptr);
}

TEST(Format, FillsPlaceholdersInOrder) {
  EXPECT_EQ(shell::format("Command {} not found", "x"), "Command x not found");
  EXPECT_EQ(shell::format("{}:{} {} {}", std::string("a"), 42, -7ll, true), "a:42 -7 true");
  // Doubled braces print as one brace. A placeholder without an argument prints nothing, and an
  // argument without a placeholder is dropped.
  EXPECT_EQ(shell::format("{{}} {}", 1.5), "{} 1.5");
  EXPECT_EQ(shell::format("{} and {}", "one"), "one and ");
  EXPECT_EQ(shell::format("none", 1), "none");
}

using FatalDeathTest = ::testing::Test;

TEST(FatalDeathTest, OneReportWithThreadPlaceAndMessageThenAbort) {
  // The threadsafe style runs the death test in a freshly started copy of the test program, so
  // threads started before it do not matter.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Anchored at both ends: the standard error output must be exactly the one report line.
  EXPECT_DEATH(fatal("Unknown identifier: com.example.Other"),
               "^fatal error in thread '[^']*' \\([0-9]+\\) at [^:]*error_test\\.cpp:[0-9]+: "
               "Unknown identifier: com\\.example\\.Other\n$");
}

TEST(FatalDeathTest, ReportNamesTheFailingThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The name comes from pthread_getname_np in fatal; "context-builder" is 15 characters, the most
  // a Linux thread name holds.
  EXPECT_DEATH(
      {
        auto thread = start_thread("context-builder", 1 << 20, [] { fatal("unable to build"); });
        if (thread) thread->join();
      },
      "fatal error in thread 'context-builder' \\([0-9]+\\) at .*: unable to build");
}

TEST(FatalDeathTest, SetupHookFailureIsFatalWithTheFrameworksMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto failing_setup = [] {
    ShellBuilder builder;
    builder.set_setup_hook([](const ShellHandle&) -> Result<void> { return fail("the hot key is taken"); });
    auto app = build_application(std::move(builder), nullptr);
    if (!app) return;
    headless::of(app->handle()).start(*app, nullptr);
  };
  // Only the end is anchored, so the thread and place before the message may be anything.
  EXPECT_DEATH(failing_setup(),
               ": Failed to setup app: error encountered during setup hook: the hot key is taken\n$");
}

}  // namespace
}  // namespace shell
