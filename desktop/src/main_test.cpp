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

extern char** environ;

namespace {

using namespace std::chrono_literals;

class Process {
 public:
  Process(std::vector<std::string> args, std::vector<std::string> extra_env) {
    std::vector<std::string> env;
    auto overridden = [&](std::string_view entry) {
      for (const auto& extra : extra_env)
        if (entry.substr(0, entry.find('=') + 1) == std::string_view(extra).substr(0, extra.find('=') + 1)) return true;
      return false;
    };
    for (char** entry = environ; *entry != nullptr; ++entry)
      if (!overridden(*entry)) env.emplace_back(*entry);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    args.insert(args.begin(), KESTRELON_DESKTOP_HEADLESS);
    auto pointers = [](std::vector<std::string>& texts) {
      std::vector<char*> out;
      for (auto& text : texts) out.push_back(text.data());
      out.push_back(nullptr);
      return out;
    };
    auto argv = pointers(args);
    auto envp = pointers(env);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // The wait status once the process has ended, or nothing after the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) status_ = status;
      else if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      else std::this_thread::sleep_for(10ms);
    }
    return status_;
  }

  // True once the process catches SIGTERM: its event loop runs.
  bool wait_until_running(std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      std::string line;
      while (std::getline(status, line)) {
        if (!line.starts_with("SigCgt:")) continue;
        auto mask = std::stoull(line.substr(7), nullptr, 16);
        if (mask & (1ull << (SIGTERM - 1))) return true;
      }
      if (wait(0ms)) return false;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

bool exited_with(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrelon-program-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::create_directory(dir_ / "config");
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::vector<std::string> env() const {
    return {"XDG_RUNTIME_DIR=" + dir_.string(), "XDG_CONFIG_HOME=" + (dir_ / "config").string()};
  }
  std::filesystem::path socket() const {
    return dir_ / (std::string(kestrelon_desktop_lib::build::PRODUCTION_IDENTIFIER) + ".sock");
  }

  std::filesystem::path dir_;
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
