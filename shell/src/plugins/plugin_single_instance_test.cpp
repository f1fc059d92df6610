#include <chrono>
#include <fstream>
#include <functional>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include "system/app_dirs.hpp"
#include "plugins/plugin_test_support.hpp"
#include "plugins/scoped_env.hpp"
#include "plugins/single_instance.hpp"
#include "shell/plugins.hpp"
#include "shell/process.hpp"
#include "shell_headless/headless.hpp"

namespace shell {
namespace {

using detail::HandOver;
using namespace std::chrono_literals;

constexpr const char* IDENTIFIER = "com.kestrelon.single";

std::shared_ptr<const AppContext> context() {
  auto context = std::make_shared<AppContext>();
  context->config.identifier = IDENTIFIER;
  return context;
}

// What the running instance was handed, and on which thread.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<HandOver> hand_overs;
  std::vector<std::thread::id> threads;

  plugins::SecondInstanceCallback callback() {
    return [this](const ShellHandle&, std::vector<std::string> args, std::string cwd) {
      std::lock_guard lock(mutex);
      hand_overs.push_back({std::move(args), std::move(cwd)});
      threads.push_back(std::this_thread::get_id());
      changed.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return hand_overs.size() >= count; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return hand_overs.size();
  }
};

constexpr const char* LATER_START_ENV = "KESTRELON_TEST_LATER_START";

// The arguments of the later start that spawn_later_start runs.
std::vector<std::string> later_start_arguments() {
  return {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=SingleInstanceLaterStart.HandsOver"};
}

// Starts this test binary again as a later start of the program, in `cwd` unless empty, and returns its exit
// status. A program of its own rather than a fork: a fork copies the running instance's locks in whatever state its
// threads hold them, and a later start that needs one of them waits for good.
int spawn_later_start(const std::filesystem::path& cwd = {}) {
  auto arguments = later_start_arguments();
  char* argv[] = {arguments[0].data(), arguments[1].data(), nullptr};
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) env_text.emplace_back(*entry);
  env_text.emplace_back(std::string(LATER_START_ENV) + "=1");
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (!cwd.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  int failed = ::posix_spawn(&pid, arguments[0].c_str(), &actions, nullptr, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }

  Application start_instance(plugins::SecondInstanceCallback callback) {
    ShellBuilder builder;
    builder.add_plugin(plugins::single_instance(std::move(callback)));
    auto app = build_application(std::move(builder), context());
    if (!app) ADD_FAILURE() << app.error().to_string();
    return std::move(*app);
  }

  // A later start of the program: it must hand over and end with status 0 inside build_application.
  static void later_start() {
    ShellBuilder builder;
    builder.add_plugin(plugins::single_instance([](const ShellHandle&, std::vector<std::string>, std::string) {}));
    auto app = build_application(std::move(builder), context());
    std::fprintf(stderr, "still running: %s\n", app ? "built" : app.error().to_string().c_str());
    std::_Exit(3);
  }

  std::filesystem::path socket_path() const { return detail::single_instance_socket_path(runtime_.path(), IDENTIFIER); }

  test_support::TempDir runtime_;
  test_support::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.path().string()};
};

TEST_F(SingleInstanceTest, LaterStartsHandOverAndEndWithStatusZeroAndArriveInOrderOnceReady) {
  Received received;
  auto first = start_instance(received.callback());

  test_support::TempDir elsewhere;
  EXPECT_EQ(spawn_later_start(), 0);
  EXPECT_EQ(spawn_later_start(elsewhere.path()), 0);

  // Before the application is ready nothing is delivered, and nothing is lost.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(received.count(), 0u);

  headless::of(first.handle()).start(first, {});
  ASSERT_TRUE(received.wait_for(2));
  std::lock_guard lock(received.mutex);
  EXPECT_EQ(received.hand_overs[0], (HandOver{later_start_arguments(), std::filesystem::current_path().string()}));
  EXPECT_EQ(received.hand_overs[1], (HandOver{later_start_arguments(), elsewhere.path().string()}));
  EXPECT_NE(received.threads[0], std::this_thread::get_id()) << "delivered on the async run time";
}

TEST_F(SingleInstanceTest, ARestartLetsGoOfTheChannelBeforeTheNewProcessStarts) {
  Received received;
  auto first = start_instance(received.callback());
  headless::of(first.handle()).start(first, {});
  ASSERT_TRUE(std::filesystem::exists(socket_path()));
  ASSERT_TRUE(request_restart(first.handle()));
  headless::of(first.handle()).pump();
  EXPECT_TRUE(headless::of(first.handle()).services().restarted());
  // The new process finds nobody listening and becomes the instance.
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
  auto next = start_instance(received.callback());
  EXPECT_TRUE(std::filesystem::exists(socket_path()));
}

TEST_F(SingleInstanceTest, AfterReadyEachLaterStartIsDeliveredAtOnce) {
  Received received;
  auto first = start_instance(received.callback());
  headless::of(first.handle()).start(first, {});
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(spawn_later_start(), 0);
    ASSERT_TRUE(received.wait_for(i));
  }
}

TEST_F(SingleInstanceTest, ASocketLeftByAnEndedInstanceIsReplaced) {
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);  // the file stays, nobody listens
  }
  Received received;
  auto first = start_instance(received.callback());
  headless::of(first.handle()).start(first, {});
  EXPECT_EQ(spawn_later_start(), 0);
  EXPECT_TRUE(received.wait_for(1));
}

// Connects as a raw client, sends `message` and reports whether the instance acknowledged it.
bool send_raw(const std::filesystem::path& path, const std::string& message) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return false;
  }
  (void)!::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char answer = 0;
  ssize_t got = ::recv(fd, &answer, 1, 0);
  ::close(fd);
  return got == 1;
}

std::string framed(const std::string& body) {
  std::string message;
  auto size = static_cast<std::uint32_t>(body.size());
  for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<char>((size >> shift) & 0xFF));
  return message + body;
}

TEST_F(SingleInstanceTest, AHandOverIsRoutedOnTheMainThreadAfterTheCallback) {
  Received received;
  auto first = start_instance(received.callback());
  std::vector<std::vector<std::string>> opened;
  std::vector<std::size_t> callbacks_before;
  headless::of(first.handle()).start(first, [&](const ShellHandle&, const RunEvent& event) {
    if (const auto* urls = std::get_if<OpenedEvent>(&event)) {
      EXPECT_TRUE(urls->from_arguments);
      opened.push_back(urls->urls);
      callbacks_before.push_back(received.count());
    }
  });
  auto body = detail::encode_hand_over({{"prog", "KESTRELON://settings/x", "--dock-menu=new-event", "rel/a.ics"}, "/w"});
  ASSERT_TRUE(body);
  EXPECT_TRUE(send_raw(socket_path(), framed(*body)));
  ASSERT_TRUE(headless::of(first.handle()).pump_until([&] { return !opened.empty(); }));
  EXPECT_EQ(opened, (std::vector<std::vector<std::string>>{{"KESTRELON://settings/x", "file:///w/rel/a.ics"}}));
  EXPECT_EQ(callbacks_before, std::vector<std::size_t>{1});
  // The item was asked for; no Dock menu is served here, which is logged.
  std::vector<std::string> errors;
  for (const auto& record : headless::of(first.handle()).log_records())
    if (record.target == "shell::launch") errors.push_back(record.text);
  EXPECT_EQ(errors.size(), 1u);
}

TEST_F(SingleInstanceTest, MalformedOrOversizedMessagesAreRefusedAndTheNextStartIsServed) {
  Received received;
  auto first = start_instance(received.callback());
  headless::of(first.handle()).start(first, {});

  EXPECT_FALSE(send_raw(socket_path(), framed("\x00\x00\x00\x05")));                  // five arguments, none sent
  EXPECT_FALSE(send_raw(socket_path(), std::string("\x7f\xff\xff\xff", 4)));         // 2 GiB announced
  EXPECT_FALSE(send_raw(socket_path(), "\x00\x00"));                                 // cut short
  auto valid = detail::encode_hand_over({{"prog", "kestrelon://settings"}, "/"});
  ASSERT_TRUE(valid);
  EXPECT_TRUE(send_raw(socket_path(), framed(*valid)));
  ASSERT_TRUE(received.wait_for(1));
  std::lock_guard lock(received.mutex);
  ASSERT_EQ(received.hand_overs.size(), 1u);
  EXPECT_EQ(received.hand_overs[0].args, (std::vector<std::string>{"prog", "kestrelon://settings"}));
}

// The later start that spawn_later_start runs; skipped in an ordinary run.
TEST(SingleInstanceLaterStart, HandsOver) {
  if (std::getenv(LATER_START_ENV) == nullptr) GTEST_SKIP() << "run by spawn_later_start only";
  ShellBuilder builder;
  builder.add_plugin(plugins::single_instance([](const ShellHandle&, std::vector<std::string>, std::string) {}));
  auto app = build_application(std::move(builder), context());
  std::fprintf(stderr, "still running: %s\n", app ? "built" : app.error().to_string().c_str());
  std::_Exit(3);
}

// A client of the socket that connects and then does as little as it likes.
int connect_raw(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits until the running instance ends the connection (or `limit` passes).
bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST_F(SingleInstanceTest, IdleSlowAndJunkConnectionsHoldUpNoRealStart) {
  Received received;
  auto first = start_instance(received.callback());
  headless::of(first.handle()).start(first, {});

  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    int fd = connect_raw(socket_path());
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  // A slow sender: half a header, and the rest never comes.
  int slow = connect_raw(socket_path());
  ASSERT_GE(slow, 0);
  ASSERT_EQ(::send(slow, "\x00\x00", 2, MSG_NOSIGNAL), 2);
  // Junk: not a hand-over at all.
  int junk = connect_raw(socket_path());
  ASSERT_GE(junk, 0);
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(junk, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

  // A real start still hands over and ends with 0, while all of them are open.
  EXPECT_EQ(spawn_later_start(), 0);
  EXPECT_TRUE(received.wait_for(1));

  // Junk is refused at once; a message that does not arrive whole in time is dropped.
  EXPECT_TRUE(closed_by_peer(junk, 5s));
  EXPECT_TRUE(closed_by_peer(slow, 10s));
  for (int fd : idle) ::close(fd);
  ::close(slow);
  ::close(junk);
}

TEST_F(SingleInstanceTest, ThreeHundredStartsInARowAllEndWithZeroAndWhatIsHeldStaysBounded) {
  Received received;
  auto first = start_instance(received.callback());
  // Not ready yet: every start is held. Until then only the instance's listener runs beside this thread, and a
  // later start takes none of its locks, so a fork is safe here and keeps three hundred starts quick.
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EXIT(later_start(), ::testing::ExitedWithCode(0), "");
  }
  // Hand-overs of a mebibyte each: every one is taken, and only the newest few are held.
  std::string last_tag;
  for (int i = 0; i < 200; ++i) {
    last_tag = "kestrelon://settings/" + std::to_string(i);
    auto body = detail::encode_hand_over({{"prog", last_tag, std::string(detail::MAX_HAND_OVER_BYTES - 200, 'x')}, "/"});
    ASSERT_TRUE(body) << body.error();
    ASSERT_TRUE(send_raw(socket_path(), framed(*body))) << i;
  }
  headless::of(first.handle()).start(first, {});
  // The backlog arrives in order, in one task: the newest comes last.
  std::unique_lock lock(received.mutex);
  ASSERT_TRUE(received.changed.wait_for(lock, 10s, [&] {
    return !received.hand_overs.empty() && received.hand_overs.back().args.size() > 1 &&
           received.hand_overs.back().args[1] == last_tag;
  }));
  EXPECT_LE(received.hand_overs.size(), 4u);
}

TEST_F(SingleInstanceTest, AStartThatIsRefusedFailsClearly) {
  // Something listens on the socket and answers every message with a refusal.
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket_path().c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::thread refuser([listener] {
    int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) return;
    char header[4];
    if (::recv(connection, header, sizeof header, MSG_WAITALL) == 4) (void)!::send(connection, "\x00", 1, MSG_NOSIGNAL);
    ::close(connection);
  });
  EXPECT_EXIT(later_start(), ::testing::ExitedWithCode(3),
              "cannot hand over to the running instance: the running instance refused the hand-over");
  ::shutdown(listener, SHUT_RDWR);
  refuser.join();
  ::close(listener);
}

TEST_F(SingleInstanceTest, AnotherUsersStartIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Received received;
  auto first = start_instance(received.callback());
  headless::of(first.handle()).start(first, {});
  // Open the way to the socket so that only the peer check stands between the other user and us.
  ::chmod(runtime_.path().c_str(), 0755);
  ::chmod(socket_path().c_str(), 0666);
  auto valid = detail::encode_hand_over({{"prog", "kestrelon://connect?code=1"}, "/"});
  ASSERT_TRUE(valid);
  auto path = socket_path();
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(4);
        std::_Exit(send_raw(path, framed(*valid)) ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(received.count(), 0u);
}

TEST(HandOverCoding, RoundTripsAnyBytes) {
  std::vector<HandOver> cases = {
      {{}, ""},
      {{"/usr/bin/kestrelon"}, "/home/u"},
      {{"prog", "kestrelon://connect?a=1&b=2", std::string("\xff\xfe\x00x", 4), ""}, "/tmp/d\xc3\xa9"},
  };
  for (const auto& original : cases) {
    auto body = detail::encode_hand_over(original);
    ASSERT_TRUE(body);
    auto decoded = detail::decode_hand_over(*body);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, original);
  }
}

TEST(HandOverCoding, RefusesBrokenBodies) {
  auto body = *detail::encode_hand_over({{"a", "bc"}, "/"});
  struct Case {
    const char* what;
    std::string body;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"cut inside an argument", body.substr(0, body.size() - 3)},
      {"missing directory", body.substr(0, body.size() - 5)},
      {"trailing bytes", body + "x"},
      {"too many arguments", std::string("\x00\x10\x00\x01", 4)},
  };
  for (const auto& c : cases) EXPECT_FALSE(detail::decode_hand_over(c.body)) << c.what;
  EXPECT_FALSE(detail::encode_hand_over({std::vector<std::string>(detail::MAX_HAND_OVER_ARGS + 1), "/"}));
  EXPECT_FALSE(detail::encode_hand_over({{std::string(detail::MAX_HAND_OVER_BYTES, 'x')}, "/"}));
}

// A folder that belongs to someone else: as root, one of the test's own given away; otherwise the root folder.
std::filesystem::path others_folder(const test_support::TempDir& dir) {
  if (::geteuid() != 0) return "/";
  auto folder = dir.path() / "others";
  std::filesystem::create_directory(folder);
  EXPECT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  ::chmod(folder.c_str(), 0700);
  return folder;
}

TEST(UserRuntimeDir, IsThePrivateXdgRuntimeDirOrTheCacheFolderAndNeverAnotherUsers) {
  test_support::TempDir dir;
  const auto others = others_folder(dir);
  const auto file = dir.path() / "a-file";
  std::ofstream(file) << "x";
  const auto open_folder = dir.path() / "open";
  std::filesystem::create_directory(open_folder);
  ::chmod(open_folder.c_str(), 0755);
  const auto cache = dir.path() / "home" / ".cache";
  struct Row {
    const char* name;
    std::optional<std::string> runtime;  // XDG_RUNTIME_DIR
    std::optional<std::string> cache;    // XDG_CACHE_HOME
    std::optional<std::filesystem::path> chosen;
    std::string refusal;  // what the text says, after the folder's name
  };
  const Row rows[] = {
      {"a private runtime folder", dir.path().string(), std::nullopt, dir.path(), ""},
      {"unset: the cache folder, made when missing", std::nullopt, cache.string(), cache, ""},
      {"not absolute: the cache folder", std::string("relative/dir"), cache.string(), cache, ""},
      {"unset and no cache folder set: .cache in the home folder", std::nullopt, std::nullopt,
       dir.path() / "home" / ".cache", ""},
      {"a runtime folder of another user", others.string(), std::nullopt, std::nullopt, "belongs to another user"},
      {"a file where the runtime folder should be", file.string(), std::nullopt, std::nullopt, "is not a folder"},
      {"a runtime folder open to others", open_folder.string(), std::nullopt, std::nullopt, "is open to other users"},
      {"a cache folder of another user", std::nullopt, others.string(), std::nullopt, "belongs to another user"},
      {"a file where the cache folder should be", std::nullopt, file.string(), std::nullopt, "is not a folder"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(dir.path() / "home");
    test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", row.runtime);
    test_support::ScopedEnv cache_home("XDG_CACHE_HOME", row.cache);
    test_support::ScopedEnv home("HOME", (dir.path() / "home").string());
    auto chosen = detail::user_runtime_dir();
    if (row.chosen) {
      ASSERT_TRUE(chosen) << chosen.error().to_string();
      EXPECT_EQ(*chosen, *row.chosen);
      struct stat info {};
      ASSERT_EQ(::stat(chosen->c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 022, 0u);
      continue;
    }
    ASSERT_FALSE(chosen);
    const auto& text = chosen.error().to_string();
    // It names the folder, what is wrong with it, and what to do.
    EXPECT_NE(text.find(row.runtime ? *row.runtime : *row.cache), std::string::npos) << text;
    EXPECT_NE(text.find(row.refusal), std::string::npos) << text;
    EXPECT_NE(text.find("start again"), std::string::npos) << text;
  }
}

TEST_F(SingleInstanceTest, HandOversArriveInTheOrderTheirStartsWereAcceptedHeldOnesFirst) {
  Received received;
  auto first = start_instance(received.callback());
  auto message = [](const char* tag) {
    auto body = detail::encode_hand_over({{"prog", tag}, "/"});
    EXPECT_TRUE(body);
    return framed(*body);
  };
  // Before the application is ready: held.
  ASSERT_TRUE(send_raw(socket_path(), message("held")));
  headless::of(first.handle()).start(first, {});
  // Two starts connect in turn, and the later one has its whole message in first: it waits for the earlier.
  int early = connect_raw(socket_path());
  int late = connect_raw(socket_path());
  ASSERT_GE(early, 0);
  ASSERT_GE(late, 0);
  for (int fd : {late, early}) {
    const auto sent = message(fd == late ? "late" : "early");
    ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
  }
  for (int fd : {late, early}) {
    char answer = 0;
    EXPECT_EQ(::recv(fd, &answer, 1, 0), 1);
    ::close(fd);
  }
  ASSERT_TRUE(received.wait_for(3));
  std::lock_guard lock(received.mutex);
  std::vector<std::string> order;
  for (const auto& hand_over : received.hand_overs) order.push_back(hand_over.args.at(1));
  EXPECT_EQ(order, (std::vector<std::string>{"held", "early", "late"}));
}

// The start ends with status 1 and one line that names the path and the fix: no abort, so no crash report.
TEST_F(SingleInstanceTest, ALockOrSocketPathThatIsNotOursEndsTheStartWithOneClearLine) {
  const auto lock = runtime_.path() / (std::string(IDENTIFIER) + ".lock");
  const auto socket = socket_path();
  test_support::TempDir elsewhere;
  const auto target = elsewhere.path() / "target";
  std::ofstream(target) << "x";
  struct Row {
    const char* name;
    std::filesystem::path path;
    std::function<void(const std::filesystem::path&)> make;
    std::string says;
  };
  const Row rows[] = {
      {"a link at the lock path", lock, [&](const auto& path) { std::filesystem::create_symlink(target, path); },
       "is a symbolic link, not the lock file"},
      {"a folder at the lock path", lock, [](const auto& path) { std::filesystem::create_directory(path); },
       "is a folder, not the lock file"},
      {"a FIFO at the lock path", lock, [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "is a FIFO, not the lock file"},
      {"a folder at the socket path", socket, [](const auto& path) { std::filesystem::create_directory(path); },
       "is a folder, not the socket"},
      {"a link at the socket path", socket, [&](const auto& path) { std::filesystem::create_symlink(target, path); },
       "is a symbolic link, not the socket"},
      {"a file at the socket path", socket, [](const auto& path) { std::ofstream(path) << "x"; },
       "is a file, not the socket"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(lock);
    std::filesystem::remove_all(socket);
    row.make(row.path);
    EXPECT_EXIT(start_instance({}), ::testing::ExitedWithCode(1),
                "^Cannot start: " + row.path.string() + " " + row.says +
                    " this program keeps there. Remove it and start again.\n$");
  }
  if (::geteuid() == 0) {
    std::filesystem::remove_all(socket);
    std::filesystem::remove_all(lock);
    std::ofstream(lock) << "";
    ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
    EXPECT_EXIT(start_instance({}), ::testing::ExitedWithCode(1), "is a file of another user, not the lock file");
  }
}

TEST_F(SingleInstanceTest, ARuntimeFolderThatIsNotTheUsersOwnEndsTheStartWithOneClearLine) {
  test_support::TempDir dir;
  const auto others = others_folder(dir);
  test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", others.string());
  EXPECT_EXIT(start_instance({}), ::testing::ExitedWithCode(1),
              "^Cannot start: the runtime folder " + others.string() +
                  " \\(XDG_RUNTIME_DIR\\) belongs to another user\\. Set XDG_RUNTIME_DIR .* and start again\\.\n$");
}

}  // namespace
}  // namespace shell
