// The real program, kestrelon-desktop, on this backend under the test's display and session bus.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Private home and XDG folders, so the program's state and its single-instance channel are the test's own.
class Sandbox {
 public:
  Sandbox() {
    char pattern[] = "/tmp/kestrelon-e2e-XXXXXX";
    root_ = ::mkdtemp(pattern);
    for (const char* dir : {"home", "config", "data", "cache", "runtime"}) fs::create_directories(root_ / dir);
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
  }
  ~Sandbox() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }

  std::vector<std::string> environment() const {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text = *entry;
      const auto name = text.substr(0, text.find('='));
      if (name == "HOME" || name.starts_with("XDG_")) continue;
      result.push_back(std::move(text));
    }
    result.push_back("HOME=" + (root_ / "home").string());
    result.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
    result.push_back("XDG_DATA_HOME=" + (root_ / "data").string());
    result.push_back("XDG_CACHE_HOME=" + (root_ / "cache").string());
    result.push_back("XDG_RUNTIME_DIR=" + (root_ / "runtime").string());
    return result;
  }

 private:
  fs::path root_;
};

class Program {
 public:
  Program(const Sandbox& sandbox, std::vector<std::string> args) {
    std::vector<std::string> argv_text{KESTRELON_DESKTOP_EXE};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    auto env_text = sandbox.environment();
    std::vector<char*> argv, envp;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, KESTRELON_DESKTOP_EXE, nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  // The exit status once the program has ended, waiting up to `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }
  bool running() { return !wait(0ms); }
  void terminate() { ::kill(pid_, SIGTERM); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The single-instance channel is a socket in the runtime folder once the first start listens.
bool listening(const Sandbox& sandbox) {
  for (const auto& entry : fs::directory_iterator(sandbox.root() / "runtime"))
    if (entry.is_socket()) return true;
  return false;
}

TEST(DesktopEndToEnd, ASecondStartHandsOverAndEndsWithZero) {
  Sandbox sandbox;
  Program first(sandbox, {});
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(wait_for([&] { return listening(sandbox) || !first.running(); }, 60s));
  ASSERT_TRUE(first.running()) << "the first start ended with " << first.wait(0ms).value_or(-1);

  Program second(sandbox, {"kestrelon://settings/general", "--some-argument"});
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.wait(30s), 0);
  EXPECT_TRUE(first.running());

  // A terminate request from the system ends the first one.
  first.terminate();
  EXPECT_EQ(first.wait(10s), 0);
}

}  // namespace
