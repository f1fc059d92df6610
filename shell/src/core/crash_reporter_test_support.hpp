#pragma once
// For tests of a program with its crash-reporter companion: find the companion among the program's children and
// check that it is the cheap fork, holding nothing of the program's.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/crash_reporter.hpp"
#include "shell/reporting.hpp"

namespace shell::testing {

inline std::string read_proc_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The program's companion among its children, or 0 while there is none.
inline pid_t crash_reporter_of(pid_t program) {
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(program) + "/task", error)) {
    std::istringstream children(read_proc_file(task.path() / "children"));
    for (pid_t child = 0; children >> child;)
      if (read_proc_file("/proc/" + std::to_string(child) + "/comm") == std::string(detail::CRASH_REPORTER_NAME) + "\n")
        return child;
  }
  return 0;
}

// A program built with ThreadSanitizer runs the checker's own thread from its first thread on, so it starts its
// companion again instead of forking it.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool COMPANION_IS_FORKED = false;
#else
inline constexpr bool COMPANION_IS_FORKED = true;
#endif

// Forked from the program before its user interface started: named for its role, the program's environment as it
// was (not started again with a role of its own), one thread, and of the program's descriptors only the standard
// streams and its socket to the program (no display, no bus, no file of the program's).
inline void expect_forked_crash_reporter(pid_t companion) {
  ASSERT_GT(companion, 0);
  auto proc = std::filesystem::path("/proc") / std::to_string(companion);
  bool started_again = read_proc_file(proc / "environ").find(std::string(CRASH_REPORTER_ENV) + "=") != std::string::npos;
  EXPECT_EQ(started_again, !COMPANION_IS_FORKED);
  if (!COMPANION_IS_FORKED) return;
  EXPECT_EQ(read_proc_file(proc / "comm"), std::string(detail::CRASH_REPORTER_NAME) + "\n");
  auto entries = [](const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path());
    return out;
  };
  EXPECT_EQ(entries(proc / "task").size(), 1u);
  std::vector<std::string> held;
  for (const auto& fd : entries(proc / "fd"))
    if (std::stoi(fd.filename().string()) > 2) held.push_back(std::filesystem::read_symlink(fd).string());
  ASSERT_EQ(held.size(), 1u) << ::testing::PrintToString(held);
  EXPECT_TRUE(held[0].starts_with("socket:")) << held[0];
}

}  // namespace shell::testing
