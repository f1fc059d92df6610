#pragma once
// For tests that start the program itself as a process: under a private home, runtime and cache folder, and
// with a check that nothing the program started (its crash-reporter companion) outlives it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kestrelon_test {

using namespace std::chrono_literals;

// Where a started process writes and works; empty fields leave the test program's own.
struct Spawn {
  std::filesystem::path stdout_file;
  std::filesystem::path stderr_file;
  std::filesystem::path cwd;
};

class Process {
 public:
  // `stderr_file` and `stdout_file`, when given, receive the process's standard error and output.
  Process(std::string program, std::vector<std::string> args, std::vector<std::string> extra_env,
          const std::filesystem::path& stderr_file = {}, const std::filesystem::path& stdout_file = {})
      : Process(std::move(program), std::move(args), std::move(extra_env), Spawn{stdout_file, stderr_file, {}}) {}

  Process(std::string program, std::vector<std::string> args, std::vector<std::string> extra_env, const Spawn& spawn) {
    std::vector<std::string> env;
    auto overridden = [&](std::string_view entry) {
      for (const auto& extra : extra_env)
        if (entry.substr(0, entry.find('=') + 1) == std::string_view(extra).substr(0, extra.find('=') + 1)) return true;
      return false;
    };
    for (char** entry = environ; *entry != nullptr; ++entry)
      if (!overridden(*entry)) env.emplace_back(*entry);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    args.insert(args.begin(), std::move(program));
    auto pointers = [](std::vector<std::string>& texts) {
      std::vector<char*> out;
      for (auto& text : texts) out.push_back(text.data());
      out.push_back(nullptr);
      return out;
    };
    auto argv = pointers(args);
    auto envp = pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    constexpr int WRITE = O_WRONLY | O_CREAT | O_TRUNC;
    if (!spawn.stdout_file.empty())
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, spawn.stdout_file.c_str(), WRITE, 0600);
    // One file for both keeps their lines in the order they were written.
    if (!spawn.stderr_file.empty() && spawn.stderr_file == spawn.stdout_file)
      posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    else if (!spawn.stderr_file.empty())
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, spawn.stderr_file.c_str(), WRITE, 0600);
    if (!spawn.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spawn.cwd.c_str());
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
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
      rusage usage{};
      pid_t done = ::wait4(pid_, &status, WNOHANG, &usage);
      if (done == pid_) {
        status_ = status;
        peak_memory_kib_ = usage.ru_maxrss;
      } else if (std::chrono::steady_clock::now() > deadline) {
        return std::nullopt;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return status_;
  }

  // The most memory the process held at once (its peak resident set), once it has ended.
  std::optional<long> peak_memory_kib() const { return peak_memory_kib_; }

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

  // The processes this one started and that still run.
  std::vector<pid_t> children() const {
    std::vector<pid_t> out;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error)) {
      std::ifstream list(task.path() / "children");
      pid_t child = 0;
      while (list >> child) out.push_back(child);
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::optional<long> peak_memory_kib_;
};

inline bool exited_with(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}
inline bool killed_by(std::optional<int> status, int signal) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Each test gets folders of its own. The test process adopts whatever its programs leave behind, so it can
// see, after each test, that no companion outlived its program.
class ProgramFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    char pattern[] = "/tmp/kestrelon-program-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::create_directory(dir_ / "config");
    std::filesystem::create_directory(dir_ / "cache");
  }
  void TearDown() override {
    EXPECT_TRUE(no_process_left()) << "a process the program started outlived it";
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::vector<std::string> env() const {
    return {"XDG_RUNTIME_DIR=" + dir_.string(), "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
            "XDG_CACHE_HOME=" + (dir_ / "cache").string()};
  }

  // Call once every program of the test has been waited for: true when every process they started has ended
  // within the timeout (a companion that sends a crash record takes a few seconds).
  static bool no_process_left(std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      pid_t done = ::waitpid(-1, nullptr, WNOHANG);
      if (done < 0) return true;  // no child at all
      if (done == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
      }
    }
  }

  std::filesystem::path dir_;
};

}  // namespace kestrelon_test
