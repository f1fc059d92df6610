/*
 * Tests the atomic file writer and the user defaults file built on it. The writer tests check that
 * a rewrite leaves one file with the newest content and mode, and that a failure names the path
 * that blocks it. The defaults tests check that values persist across readers, that a corrupt or
 * unusable file is recovered from, that each such case logs its warning, and that concurrent
 * writers keep every key.
 */
#include "system/user_defaults.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "system/atomic_file.hpp"
#include "plugins/plugin_test_support.hpp"
#include "shell_headless/headless.hpp"

namespace shell::detail {
namespace {

using test_support::read_all;

using test_support::TempDir;

TEST(AtomicFileTest, ReplacesTheContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto path = dir.path() / "nested" / "entry.desktop";
  ASSERT_TRUE(write_file_atomically(path, "first", 0644));
  // The second write asks for 0600 over a 0644 file, and the stat below shows the new mode is the
  // one kept.
  ASSERT_TRUE(write_file_atomically(path, "second", 0600));
  EXPECT_EQ(read_all(path), "second");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Only the target remains in its folder, so no temporary file from the replacement is left
  // behind.
  auto entries = std::distance(std::filesystem::directory_iterator(path.parent_path()), {});
  EXPECT_EQ(entries, 1);
}

TEST(AtomicFileTest, ReportsAnUnwritableDirectory) {
  TempDir dir;
  auto blocker = dir.path() / "file";
  ASSERT_TRUE(write_file_atomically(blocker, "x", 0600));
  // A regular file cannot serve as a parent folder, so this write must fail, and its message must
  // name that file.
  auto result = write_file_atomically(blocker / "below", "y", 0600);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find(blocker.string()), std::string::npos) << result.error();
}

TEST(UserDefaultsTest, KeysAreAbsentUntilWrittenAndSurviveANewReader) {
  TempDir dir;
  auto path = dir.path() / "app" / ".user-defaults.json";
  {
    // The first read waits for the background read, which finds no file at all.
    UserDefaultsFile defaults(path);
    EXPECT_FALSE(defaults.read("MenuBarItemShown"));
    ASSERT_TRUE(defaults.write("MenuBarItemShown", false));
    ASSERT_TRUE(defaults.write("MenuBarEventTitleShown", true));
  }
  // A new reader sees both keys only if each write reached the disk.
  UserDefaultsFile reopened(path);
  EXPECT_EQ(reopened.read("MenuBarItemShown"), Json(false));
  EXPECT_EQ(reopened.read("MenuBarEventTitleShown"), Json(true));
  EXPECT_FALSE(reopened.read("Other"));
}

TEST(UserDefaultsTest, ACorruptFileReadsAsEmptyAndIsReplacedOnWrite) {
  TempDir dir;
  auto path = dir.path() / ".user-defaults.json";
  {
    std::ofstream(path) << "{not json";
  }
  // Unparsable content is no error to the caller: reads find nothing, and the first write replaces
  // the file.
  UserDefaultsFile defaults(path);
  EXPECT_FALSE(defaults.read("MenuBarItemShown"));
  ASSERT_TRUE(defaults.write("MenuBarItemShown", true));
  EXPECT_EQ(defaults.read("MenuBarItemShown"), Json(true));
}

TEST(UserDefaultsTest, OnlyASmallRegularFileIsReadAndAnythingElseIsReplacedOnWrite) {
  TempDir dir;
  const auto path = dir.path() / ".user-defaults.json";
  struct Row {
    const char* what;
    std::function<void()> make;
    std::string logged;  // what the warning says was wrong
    bool writable;       // the first write replaces what was there
  };
  // Each row puts a different unusable thing at the path. Only a folder survives the first write,
  // which then fails, so its value stays absent.
  const Row rows[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "it is not a regular file", true},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", path); }, "it is a symbolic link",
       true},
      {"200 MiB",
       [&] {
         std::ofstream{path};
         // The size alone, far over the 65536-byte limit, is what gets this file refused.
         std::filesystem::resize_file(path, 200u << 20);
       },
       "it is larger than 65536 bytes", true},
      {"a folder", [&] { std::filesystem::create_directory(path); }, "it is not a regular file", false},
      {"garbage", [&] { std::ofstream(path) << "\x01\xff{{{"; }, "it is corrupt", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Clears whatever the previous row made, including a folder.
    std::filesystem::remove_all(path);
    row.make();
    // Each row gets a fresh application, and exactly one warning is expected in its log.
    auto app = build_application(ShellBuilder(), nullptr);  // records the log
    ASSERT_TRUE(app);
    UserDefaultsFile defaults(path);
    // This read waits for the background read, so the warning has been logged by the time the
    // records are scanned.
    EXPECT_FALSE(defaults.read("MenuBarItemShown"));
    std::vector<std::string> warnings;
    for (const auto& record : headless::of(app->handle()).log_records())
      if (record.level == LogLevel::Warn && record.target == "shell::user_defaults") warnings.push_back(record.text);
    EXPECT_EQ(warnings, std::vector<std::string>{"ignoring the user defaults file " + path.string() + ": " + row.logged});
    EXPECT_EQ(defaults.write("MenuBarItemShown", false).has_value(), row.writable);
    EXPECT_EQ(defaults.read("MenuBarItemShown"), row.writable ? std::optional<Json>(false) : std::nullopt);
    if (row.writable) {
      // A fresh reader confirms that the replacement reached the disk.
      EXPECT_EQ(UserDefaultsFile(path).read("MenuBarItemShown"), Json(false));
    }
  }
}

TEST(UserDefaultsTest, ConcurrentWritersLoseNoKey) {
  TempDir dir;
  UserDefaultsFile defaults(dir.path() / ".user-defaults.json");
  std::vector<std::jthread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&defaults, i] { ASSERT_TRUE(defaults.write("key" + std::to_string(i), i)); });
  // Clearing the jthreads joins them, so every write has finished before the reads below.
  writers.clear();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(defaults.read("key" + std::to_string(i)), Json(i));
}

}  // namespace
}  // namespace shell::detail
