// The program itself, started as a process on the headless backend.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrelon/context.hpp"
#include "program_test_support.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

using kestrelon_test::exited_with;

// The program on the headless backend, with its arguments and extra environment.
class Process : public kestrelon_test::Process {
 public:
  Process(std::vector<std::string> args, std::vector<std::string> extra_env)
      : kestrelon_test::Process(KESTRELON_DESKTOP_HEADLESS, std::move(args), std::move(extra_env)) {}
};

class ProgramTest : public kestrelon_test::ProgramFixture {
 protected:
  std::filesystem::path socket() const {
    return dir_ / (std::string(kestrelon_desktop_lib::build::PRODUCTION_IDENTIFIER) + ".sock");
  }
};

TEST_F(ProgramTest, StartsRunsSetupAndEndsCleanlyOnSigterm) {
  Process program({}, env());
  ASSERT_GT(program.pid(), 0);
  ASSERT_TRUE(program.wait_until_running());
  EXPECT_TRUE(std::filesystem::exists(socket()));
  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  // Status 0 comes only from the loop, and the loop checks for the signal only after setup returned.
  EXPECT_TRUE(exited_with(program.wait(), 0));
}

TEST_F(ProgramTest, ASecondLaunchHandsOverAndEndsWithStatusZero) {
  Process first({}, env());
  ASSERT_TRUE(first.wait_until_running());
  Process second({"kestrelon://settings/calendars", "kestrelon://connect?code=1"}, env());
  EXPECT_TRUE(exited_with(second.wait(), 0));
  EXPECT_FALSE(first.wait(0ms)) << "the first instance keeps running";
  ::kill(first.pid(), SIGTERM);
  EXPECT_TRUE(exited_with(first.wait(), 0));
}

TEST_F(ProgramTest, TheCrashReporterCompanionNeverBuildsTheFramework) {
  auto companion_env = env();
  companion_env.push_back("_SENTRY_CRASH_REPORTER_SERVER=1");
  Process companion({}, companion_env);
  EXPECT_TRUE(exited_with(companion.wait(), 0));
  // No single-instance socket: the framework was never assembled, so no window could exist.
  EXPECT_FALSE(std::filesystem::exists(socket()));
}

}  // namespace
