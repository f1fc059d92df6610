// The program itself, started as a process on the headless backend.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrelon/context.hpp"
#include "net/capture_server_test_support.hpp"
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

// A folder that belongs to someone else: as root, one of the test's own given away; otherwise the root folder.
std::filesystem::path others_folder(const std::filesystem::path& dir) {
  if (::geteuid() != 0) return "/";
  auto folder = dir / "others";
  std::filesystem::create_directory(folder);
  EXPECT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  return folder;
}

// The environment with each of `changes` ("NAME=value") in place of the entry of its name.
std::vector<std::string> changed(std::vector<std::string> env, const std::vector<std::string>& changes) {
  for (const auto& change : changes) {
    const auto name = change.substr(0, change.find('=') + 1);
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(name); });
    env.push_back(change);
  }
  return env;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(ProgramTest, WithoutARuntimeFolderTheCacheFolderServesAndLaterStartsHandOver) {
  const auto cache = dir_ / "new-cache";  // made by the program, for the user alone
  const auto without_runtime = changed(env(), {"XDG_RUNTIME_DIR=", "XDG_CACHE_HOME=" + cache.string()});
  Process first({}, without_runtime);
  ASSERT_TRUE(first.wait_until_running());
  EXPECT_TRUE(std::filesystem::is_socket(cache / (std::string(kestrelon_desktop_lib::build::PRODUCTION_IDENTIFIER) + ".sock")));
  Process second({"kestrelon://settings/calendars"}, without_runtime);
  EXPECT_TRUE(exited_with(second.wait(), 0));
  ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
  EXPECT_TRUE(exited_with(first.wait(), 0));
}

// What stands where the program keeps its runtime files and is not the user's own: the start ends with status 1 and
// one line that names it and says what to do. No abort, so the error-reporting service hears of no crash.
TEST_F(ProgramTest, ARuntimeFolderLockOrSocketThatIsNotOursEndsTheStartWithOneLineAndNoReport) {
  const std::string identifier(kestrelon_desktop_lib::build::PRODUCTION_IDENTIFIER);
  const auto others = others_folder(dir_);
  const auto a_file = dir_ / "a-file";
  std::ofstream(a_file) << "x";
  struct Row {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> env;
    std::filesystem::path named;
  };
  const Row rows[] = {
      {"a link at the lock path", [&] { std::filesystem::create_symlink(a_file, dir_ / (identifier + ".lock")); }, {},
       dir_ / (identifier + ".lock")},
      {"a folder at the socket path", [&] { std::filesystem::create_directory(socket()); }, {}, socket()},
      {"a runtime folder of another user", [] {}, {"XDG_RUNTIME_DIR=" + others.string()}, others},
      {"a file in place of the runtime folder", [] {}, {"XDG_RUNTIME_DIR=" + a_file.string()}, a_file},
      {"no runtime folder, and a cache folder of another user", [] {},
       {"XDG_RUNTIME_DIR=", "XDG_CACHE_HOME=" + others.string()}, others},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(dir_ / (identifier + ".lock"));
    std::filesystem::remove_all(socket());
    row.prepare();
    shell::testing::CaptureServer server;
    auto program_env = changed(env(), row.env);
    program_env.push_back("KESTRELON_TEST_DSN=" + server.dsn());
    const auto errors = dir_ / "stderr.txt";
    std::filesystem::remove(errors);
    kestrelon_test::Process program(KESTRELON_DESKTOP_REPORTING, {"kestrelon://settings/calendars"}, program_env,
                                    errors);
    EXPECT_TRUE(exited_with(program.wait(), 1));
    const auto said = lines_of(kestrelon_test::read_file(errors));
    ASSERT_EQ(said.size(), 1u) << kestrelon_test::read_file(errors);
    EXPECT_TRUE(said[0].starts_with("Cannot start: ")) << said[0];
    EXPECT_NE(said[0].find(row.named.string()), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("start again."), std::string::npos) << said[0];
    EXPECT_TRUE(no_process_left());
    for (const auto& request : server.requests())
      for (const auto& item : shell::testing::parse_envelope(request.body).items)
        EXPECT_NE(item.type, "event") << item.payload;
  }
}

}  // namespace
