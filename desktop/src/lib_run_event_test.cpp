// Run events, later starts and the launch routing on Linux: what reaches the running application from outside,
// each thing handled exactly once.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "calendar_link.hpp"
#include "deep_link.hpp"
#include "ics_file.hpp"
#include "kestrelon_desktop_settings.hpp"
#include "lib.hpp"
#include "lib_test_support.hpp"
#include "program_test_support.hpp"
#include "plugins/single_instance.hpp"
#include "shell/deep_link.hpp"
#include "shell/format.hpp"
#include "shell/launch.hpp"
#include "shell/reporting.hpp"
#include "shell_headless/headless.hpp"
#include "shell_headless/status_area.hpp"
#include "status_item.hpp"
#include "test_app.hpp"
#include "window.hpp"

namespace kestrelon_desktop_lib {
namespace {

using namespace std::chrono_literals;

using testing::APP_PAGE;

// A directory of the test's own, removed afterwards.
struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/kestrelon-run-events-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp";
    path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path write(const std::string& name, const std::string& text = "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n") {
    const auto file = path / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  std::filesystem::path path;
};

// The application as start-up builds it (every plug-in, the setup hook, both handlers), with a runtime and a
// configuration directory of its own.
class RunEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_new_runtime_dir(dir_.path, apps_);
    app_.emplace(build_app(make_builder(testing::test_reporting()), context()));
    headless().services().set_user_config_dir(dir_.path / "config");
  }
  void TearDown() override {
    app_.reset();
    ::unsetenv("XDG_RUNTIME_DIR");
  }

  static std::shared_ptr<const shell::AppContext> context() {
    static auto built = build_app_context();
    return built;
  }
  const shell::ShellHandle& handle() const { return app_->handle(); }
  shell::headless::Headless& headless() const { return shell::headless::of(handle()); }
  // Counts the opened URLs that reach the handler, so a test can await the routing.
  void start() {
    headless().start(*app_, [this](const shell::ShellHandle& app, const shell::RunEvent& event) {
      if (std::holds_alternative<shell::OpenedEvent>(event)) ++opened_;
      handle_run_event(app, event);
    });
  }

  // A later start handing its arguments over, as the program does, through the running instance's socket.
  void later_start(const std::vector<std::string>& args, const std::string& cwd) {
    const int fd = connect_to_instance();
    ASSERT_GE(fd, 0);
    hand_over(fd, args, cwd);
    EXPECT_TRUE(taken(fd));
  }
  // Its three steps: connected, the whole message sent, and the answer that the running instance has it.
  int connect_to_instance() const {
    const auto socket_path =
        shell::detail::single_instance_socket_path(std::getenv("XDG_RUNTIME_DIR"), context()->config.identifier);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
    ::close(fd);
    return -1;
  }
  static void hand_over(int fd, const std::vector<std::string>& args, const std::string& cwd) {
    auto body = shell::detail::encode_hand_over({args, cwd});
    ASSERT_TRUE(body);
    std::string message;
    const auto size = static_cast<std::uint32_t>(body->size());
    for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<char>((size >> shift) & 0xFF));
    message += *body;
    ASSERT_EQ(::send(fd, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
  }
  static bool taken(int fd) {
    char answer = 0;
    const bool got = ::recv(fd, &answer, 1, 0) == 1;
    ::close(fd);
    return got;
  }

  int count_events(const std::string& name) const {
    const auto events = headless().emitted("main");
    return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.event == name; }));
  }
  int deep_links_processed() const {
    const auto lines = headless().stdout_lines();
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("Processing deep link via"); }));
  }
  shell::Json command(const std::string& name) {
    auto reply = headless().invoke("main", APP_PAGE, name, shell::Json::object());
    if (!reply || !std::holds_alternative<shell::Json>(*reply)) return "no json reply";
    return std::get<shell::Json>(*reply);
  }

  TempDir dir_;
  std::optional<shell::Application> app_;
  std::atomic<int> opened_{0};
  int apps_ = 0;
};

// ---- run events -------------------------------------------------------------------------------------------------

TEST_F(RunEvents, OnlyTheFrameworksRestartMayEndTheLoop) {
  start();
  struct Row {
    std::optional<int> code;
    bool refused;
  };
  for (const Row row : {Row{std::nullopt, true}, Row{0, true}, Row{1, true}, Row{-1, true}, Row{2147483646, true},
                        Row{shell::RESTART_EXIT_CODE, false}}) {
    SCOPED_TRACE(row.code ? std::to_string(*row.code) : "no code");
    EXPECT_EQ(headless().simulate_exit_requested(row.code), row.refused);
  }
}

TEST_F(RunEvents, QuitFromEitherMenuEndsTheApplicationWithoutARefusedExitRequest) {
  for (const bool menu_bar_item : {false, true}) {
    SCOPED_TRACE(menu_bar_item ? "Quit Kestrelon" : "Quit");
    if (menu_bar_item) {
      TearDown();
      status_item::STATUS_ITEM.reset();  // the item of the first application
      SetUp();
    }
    start();
    if (menu_bar_item) {
      auto items = shell::headless::status_area(handle()).items();
      ASSERT_FALSE(items.empty());
      ASSERT_TRUE(items.back().choose({"Quit Kestrelon"}));
    } else {
      headless().simulate_predefined_item(shell::PredefinedRole::Quit);
    }
    EXPECT_TRUE(headless().pump_until([&] { return headless().exit_code().has_value(); }));
    EXPECT_EQ(headless().exit_code(), 0);
  }
}

TEST_F(RunEvents, ADockClickShowsTheMainWindowEvenWhileItIsVisible) {
  start();
  auto main = headless().window("main");
  ASSERT_NE(main, nullptr);
  const int shows = main->show_count;
  headless().simulate_run_event(shell::ReopenEvent{true});
  headless().pump();
  EXPECT_TRUE(main->geometry.visible);
  EXPECT_EQ(main->show_count, shows + 1);
  ASSERT_FALSE(headless().simulate_close_requested("main"));
  headless().simulate_run_event(shell::ReopenEvent{false});
  headless().pump();
  EXPECT_TRUE(main->geometry.visible);
}

TEST_F(RunEvents, OpenedUrlsHoldTheFirstCalendarFileAndTheFirstCalendarLink) {
  start();
  const auto text = dir_.write("notes.txt");
  const auto capital = dir_.write("Team Plan.ICS", "CAPITAL");
  const auto lower = dir_.write("later.ics", "LOWER");
  const auto unnamed = dir_.write(".ics", "UNNAMED");
  struct Row {
    const char* name;
    std::vector<std::string> urls;
    std::optional<std::string> held_file;  // its bytes
    std::optional<std::string> held_link;
  };
  const std::string base = shell::file_url_from_path(dir_.path);
  const Row rows[] = {
      {"several files, the capital extension first of the calendar files",
       {base + "/notes.txt", base + "/Team%20Plan.ICS", base + "/later.ics", "webcal://a.example/one.ics",
        "webcal://b.example/two.ics"},
       "CAPITAL", "webcal://a.example/one.ics"},
      {"a file named .ics is no calendar file", {base + "/.ics", base + "/later.ics"}, "LOWER", std::nullopt},
      {"another machine's file is skipped",
       {"file://elsewhere.example" + dir_.path.string() + "/later.ics", base + "/Team%20Plan.ICS"}, "CAPITAL",
       std::nullopt},
      {"only the application's own links", {"kestrelon://settings/calendars", "kestrelon://connect?code=1"},
       std::nullopt, std::nullopt},
      {"a capital scheme is a calendar link all the same", {"WEBCAL://c.example/x"}, std::nullopt,
       "webcal://c.example/x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int links_before = deep_links_processed();
    const auto events_before = headless().emitted("main").size();
    headless().simulate_run_event(shell::OpenedEvent{row.urls});
    // The file is read off the main thread; a link that came with it is announced after it.
    std::vector<std::string> announced;
    const std::size_t expected = (row.held_file ? 1u : 0u) + (row.held_link ? 1u : 0u);
    EXPECT_TRUE(headless().pump_until([&] {
      announced.clear();
      const auto events = headless().emitted("main");
      for (auto e = events.begin() + static_cast<std::ptrdiff_t>(events_before); e != events.end(); ++e)
        if (e->event == "ics-file-opened" || e->event == "calendar-link-opened") announced.push_back(e->event);
      return announced.size() >= expected;
    }));
    if (row.held_file && row.held_link) {
      EXPECT_EQ(announced, (std::vector<std::string>{"ics-file-opened", "calendar-link-opened"}));
    }
    if (row.held_file) {
      EXPECT_EQ(command("pending_ics_file_source"), "open_with");
      auto bytes = headless().invoke("main", APP_PAGE, "take_pending_ics_file", shell::Json::object());
      ASSERT_TRUE(bytes && std::holds_alternative<shell::Bytes>(*bytes));
      const auto& got = std::get<shell::Bytes>(*bytes);
      EXPECT_EQ(std::string(got.begin(), got.end()), *row.held_file);
    } else {
      EXPECT_EQ(command("pending_ics_file_source"), nullptr);
    }
    EXPECT_EQ(command("take_pending_calendar_link"), row.held_link ? shell::Json(*row.held_link) : shell::Json());
    // The run-event road does not handle own-scheme links: the deep-link plug-in does, once each.
    EXPECT_EQ(deep_links_processed() - links_before,
              static_cast<int>(std::count_if(row.urls.begin(), row.urls.end(),
                                             [](const auto& u) { return u.starts_with("kestrelon:"); })));
  }
  (void)text, (void)capital, (void)lower, (void)unnamed;
}

TEST(FileExtension, IsAfterTheLastDotOfTheLastComponent) {
  EXPECT_EQ(file_extension("/a/b.ics"), "ics");
  EXPECT_EQ(file_extension("/a/b.tar.ICS"), "ICS");
  EXPECT_EQ(file_extension("/a/.ics"), std::nullopt);
  EXPECT_EQ(file_extension("/a.d/b"), std::nullopt);
  EXPECT_EQ(file_extension("/a/b."), "");
}

// ---- later starts -------------------------------------------------------------------------------------------------

TEST_F(RunEvents, ALaterStartShowsTheWindowOnceAndHandsOverItsOwnLinksAsWritten) {
  start();
  auto main = headless().window("main");
  ASSERT_NE(main, nullptr);
  ASSERT_FALSE(headless().simulate_close_requested("main"));
  const int shows = main->show_count;
  handle_second_instance(handle(),
                         {"/usr/bin/kestrelon-desktop", "KESTRELON://connect?code=u", "hello",
                          "kestrelon://connect?code=a", "kestrelon://connect?code=b", "webcal://x.example/c"},
                         "/");
  headless().pump();
  EXPECT_EQ(main->show_count, shows + 1);
  EXPECT_TRUE(main->geometry.visible);
  // Each link as written, in order; the upper-case scheme still reached the handler.
  auto links = shell::managed_state<deep_link::PendingDeepLinks>(handle());
  EXPECT_EQ(links->oauth_callbacks(), (std::deque<std::string>{"/connect?code=u", "/connect?code=a", "/connect?code=b"}));
  const auto lines = headless().stdout_lines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const auto& l) { return l.starts_with("Processing deep link via second-launch-arguments: "); }),
            lines.end());
  // Calendar links are not this handler's.
  EXPECT_EQ(command("take_pending_calendar_link"), nullptr);
}

TEST_F(RunEvents, TwoLaterStartsCloseTogetherQueueTheirCallbacksInTheOrderTheyArrived) {
  start();
  auto links = shell::managed_state<deep_link::PendingDeepLinks>(handle());
  // Each round, two starts connect 1 ms apart and then send at once: the one that came first is queued first.
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    const std::string first = shell::format("/connect?code={}-first", round);
    const std::string second = shell::format("/connect?code={}-second", round);
    const int early = connect_to_instance();
    std::this_thread::sleep_for(1ms);
    const int late = connect_to_instance();
    ASSERT_GE(early, 0);
    ASSERT_GE(late, 0);
    hand_over(early, {"/usr/bin/kestrelon-desktop", "kestrelon:/" + first}, "/");
    hand_over(late, {"/usr/bin/kestrelon-desktop", "kestrelon:/" + second}, "/");
    ASSERT_TRUE(taken(early));
    ASSERT_TRUE(taken(late));
    ASSERT_TRUE(headless().pump_until([&] { return links->oauth_callbacks().size() == 2; }));
    ASSERT_EQ(links->oauth_callbacks(), (std::deque<std::string>{first, second}));
    ASSERT_TRUE(links->ack_oauth_callback(first));
    ASSERT_TRUE(links->ack_oauth_callback(second));
  }
}

TEST_F(RunEvents, ALaterStartWithNoArgumentsStillShowsTheWindow) {
  start();
  auto main = headless().window("main");
  ASSERT_FALSE(headless().simulate_close_requested("main"));
  handle_second_instance(handle(), {}, "");
  headless().pump();
  EXPECT_TRUE(main->geometry.visible);
}

// ---- the launch routing, through real starts ----------------------------------------------------------------------

// Set in the test program started again as a first start of its own (see LaunchRouting).
constexpr const char* FIRST_START_ENV = "KESTRELON_TEST_FIRST_START";

struct LaunchRow {
  const char* name;
  std::vector<std::string> args;  // after the program's path; "@" stands for the working directory
  int deep_links;                 // handled, each once
  int calendar_links;
  const char* calendar_file;  // the held file's bytes, when one is held
  int new_events;
  int ignored;  // lines on standard error that say an argument was left out
};

void PrintTo(const LaunchRow& row, std::ostream* out) { *out << row.name; }

// What the working directory holds: "link" leads to real/sub, so "link/../team.ics" is real/team.ics.
void make_launch_tree(TempDir& dir) {
  dir.write("work/cal/team.ics", "TEAM");
  dir.write("work/team.ics", "BESIDE THE LINK, NOT AFTER IT");
  dir.write("work/real/team.ics", "REAL");
  std::filesystem::create_directories(dir.path / "work/real/sub");
  std::filesystem::create_directory_symlink(dir.path / "work/real/sub", dir.path / "work/link");
  dir.write("work/team:standup.ics", "COLON");
  dir.write("work/file:notes.ics", "RELATIVE FILE URL");
  dir.write("work/abs.ics", "ABSOLUTE FILE URL");
  dir.write("work/caf\xe9.ics", "LATIN-1 NAME");
}

class LaunchRouting : public RunEvents, public ::testing::WithParamInterface<std::tuple<bool, LaunchRow>> {
 protected:
  // A later start of the program itself that hands over one calendar link. Starts are handed over, and what they
  // open is held, in the order they came: once its link is held and announced, so is everything before it.
  void hand_over_sentinel(int calendar_links_before) {
    kestrelon_test::Process sentinel(KESTRELON_DESKTOP_HEADLESS, {SENTINEL}, program_env());
    ASSERT_TRUE(kestrelon_test::exited_with(sentinel.wait(60s), 0));
    auto held = shell::managed_state<calendar_link::PendingCalendarLink>(handle());
    ASSERT_TRUE(headless().pump_until([&] { return held->take() == SENTINEL; }, 20s));
    ASSERT_TRUE(headless().pump_until([&] { return count_events("calendar-link-opened") > calendar_links_before; }));
  }
  int calendar_links() const { return count_events("calendar-link-opened") - 1; }  // the sentinel's
  int ignored_lines() const {
    const auto lines = headless().stderr_lines();
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("Ignoring "); }));
  }

  // The program keeps its reports under the test's folder, not the user's cache.
  std::vector<std::string> program_env() const { return {"XDG_CACHE_HOME=" + (dir_.path / "cache").string()}; }

  static constexpr const char* SENTINEL = "webcal://sentinel.example/";
};

// The first start runs as its own process, this test program started again with the row's arguments: the plug-ins
// read them from the process, as the program does. A later start is the program itself, handing over to this test.
TEST_P(LaunchRouting, EachThingIsHandledExactlyOnceOrLeftOutWithItsLine) {
  const auto& [later, row] = GetParam();
  // The Dock menu belongs to the process's first application (ctest runs each test in a process of its own).
  if (later && row.new_events && dock_menu::APP_HANDLE.get())
    GTEST_SKIP() << "an earlier application of this process holds the Dock menu";
  // Started again as the first start, this process works in the folder its parent made.
  const bool first_start_process = std::getenv(FIRST_START_ENV) != nullptr;
  if (!first_start_process) make_launch_tree(dir_);
  const std::filesystem::path cwd = first_start_process ? std::filesystem::current_path() : dir_.path / "work";
  std::vector<std::string> args;
  for (auto arg : row.args) {
    for (auto at = arg.find('@'); at != std::string::npos; at = arg.find('@', at + cwd.native().size()))
      arg.replace(at, 1, cwd.native());
    args.push_back(std::move(arg));
  }

  if (!later && !first_start_process) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto output = dir_.path / "first-start.txt";
    kestrelon_test::Process first(std::filesystem::read_symlink("/proc/self/exe"), args,
                                  {std::string(FIRST_START_ENV) + "=1",
                                   shell::format("GTEST_FILTER={}.{}", test->test_suite_name(), test->name())},
                                  kestrelon_test::Spawn{output, output, cwd});
    const auto status = first.wait(120s);
    const auto said = kestrelon_test::read_file(output);
    EXPECT_TRUE(kestrelon_test::exited_with(status, 0)) << said;
    EXPECT_NE(said.find("[  PASSED  ] 1 test."), std::string::npos) << said;  // it ran, and as this row
    return;
  }

  if (later) {
    start();
    kestrelon_test::Process program(KESTRELON_DESKTOP_HEADLESS, args, program_env(), kestrelon_test::Spawn{{}, {}, cwd});
    ASSERT_TRUE(kestrelon_test::exited_with(program.wait(60s), 0));
  } else {
    start();  // this process is the first start: its arguments are the row's
  }
  hand_over_sentinel(row.calendar_links);
  // A calendar file is read off the main thread.
  if (row.calendar_file) {
    ASSERT_TRUE(headless().pump_until([&] { return count_events("ics-file-opened") > 0; }));
  }

  EXPECT_EQ(deep_links_processed(), row.deep_links);
  EXPECT_EQ(calendar_links(), row.calendar_links);
  EXPECT_EQ(count_events("ics-file-opened"), row.calendar_file ? 1 : 0);
  EXPECT_EQ(count_events("new-event"), row.new_events);
  EXPECT_EQ(ignored_lines(), row.ignored) << ::testing::PrintToString(headless().stderr_lines());
  if (row.calendar_file && row.calendar_links) {
    // Announced in the order they are held: the file first, then the link, whatever the order of the arguments.
    std::vector<std::string> announced;
    for (const auto& event : headless().emitted("main"))
      if (event.event == "ics-file-opened" || event.event == "calendar-link-opened") announced.push_back(event.event);
    EXPECT_EQ(announced, (std::vector<std::string>{"ics-file-opened", "calendar-link-opened", "calendar-link-opened"}));
  }
  if (row.calendar_file) {
    EXPECT_EQ(command("pending_ics_file_source"), "open_with");
    auto bytes = headless().invoke("main", APP_PAGE, "take_pending_ics_file", shell::Json::object());
    ASSERT_TRUE(bytes && std::holds_alternative<shell::Bytes>(*bytes));
    const auto& got = std::get<shell::Bytes>(*bytes);
    EXPECT_EQ(std::string(got.begin(), got.end()), row.calendar_file);
  }
  if (row.new_events) {
    EXPECT_EQ(command("take_pending_new_event"), true);
  }
}

INSTANTIATE_TEST_SUITE_P(
    FirstAndLaterStart, LaunchRouting,
    ::testing::Combine(
        ::testing::Bool(),
        ::testing::Values(
            LaunchRow{"OwnSchemeLink", {"kestrelon://settings/calendars"}, 1, 0, nullptr, 0, 0},
            LaunchRow{"CalendarLink", {"webcal://calendars.example/team.ics"}, 0, 1, nullptr, 0, 0},
            LaunchRow{"RelativeCalendarFile", {"cal/team.ics"}, 0, 0, "TEAM", 0, 0},
            LaunchRow{"AStrayWord", {"hello"}, 0, 0, nullptr, 0, 0},
            LaunchRow{"NewEventAction", {"--dock-menu=new-event"}, 0, 0, nullptr, 1, 0},
            LaunchRow{"LinkNotUtf8", {"kestrelon://settings/x#\xff", "kestrelon://connect?code=\xc3"}, 0, 0, nullptr, 0, 2},
            LaunchRow{"PathNotUtf8", {"caf\xe9.ics"}, 0, 0, "LATIN-1 NAME", 0, 0},
            LaunchRow{"NewEventNotUtf8", {"--dock-menu=new-event\xff"}, 0, 0, nullptr, 0, 1},
            LaunchRow{"DotDotAfterALink", {"link/../team.ics"}, 0, 0, "REAL", 0, 0},
            LaunchRow{"ANameWithAColon", {"team:standup.ics"}, 0, 0, "COLON", 0, 0},
            LaunchRow{"RelativeFileUrl", {"file:notes.ics"}, 0, 0, "RELATIVE FILE URL", 0, 0},
            LaunchRow{"AbsoluteFileUrl", {"file:@/abs.ics"}, 0, 0, "ABSOLUTE FILE URL", 0, 0},
            LaunchRow{"ALinkAndAFile", {"webcal://calendars.example/team.ics", "cal/team.ics"}, 0, 1, "TEAM", 0, 0},
            LaunchRow{"ALinkOf64KiBAndOne",
                      {"kestrelon://settings/" + std::string(64 * 1024 + 1 - 21, 'a'), "kestrelon://settings/kept"},
                      1, 0, nullptr, 0, 1})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) ? "Later" : "First") + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace kestrelon_desktop_lib
