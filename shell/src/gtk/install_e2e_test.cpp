// The program installed with `cmake --install` into a private prefix: the desktop entry claims the application's
// URL schemes and calendar files, and a link opened through the desktop's own opener reaches the page.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#ifdef KESTRELON_UPDATE_E2E_PROGRAM
#include "plugins/update_test_support.hpp"
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view SECRET = "e2e-s3cr3t";

std::string read_all(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A private prefix, home and XDG folders; the prefix's share folder is the user's data folder, as it is after
// an install for one user with --prefix ~/.local.
class Sandbox {
 public:
  Sandbox() {
    char pattern[] = "/tmp/kestrelon-install-XXXXXX";
    root_ = ::mkdtemp(pattern);
    for (const char* dir : {"home", "config", "cache", "runtime", "prefix"}) fs::create_directories(root_ / dir);
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
  }
  ~Sandbox() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path prefix() const { return root_ / "prefix"; }
  const fs::path& root() const { return root_; }

  std::vector<std::string> environment() const {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text = *entry;
      const auto name = text.substr(0, text.find('='));
      if (name == "HOME" || name.starts_with("XDG_") || name == "BROWSER" || name.starts_with("KDE_") ||
          name.starts_with("GNOME_") || name == "DESKTOP_SESSION")
        continue;
      result.push_back(std::move(text));
    }
    result.push_back("HOME=" + (root_ / "home").string());
    result.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
    result.push_back("XDG_DATA_HOME=" + (prefix() / "share").string());
    result.push_back("XDG_DATA_DIRS=/usr/share");
    result.push_back("XDG_CACHE_HOME=" + (root_ / "cache").string());
    result.push_back("XDG_RUNTIME_DIR=" + (root_ / "runtime").string());
    result.push_back("KESTRELON_PAGE_CONSOLE=1");
    return result;
  }

 private:
  fs::path root_;
};

// A command in its own process group (so that what it starts ends with it), output to a file.
class Command {
 public:
  Command(const Sandbox& sandbox, std::vector<std::string> argv, const fs::path& output) {
    auto env = sandbox.environment();
    std::vector<char*> args, envp;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    if (::posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data()) != 0) pid_ = -1;
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
  }
  ~Command() {
    if (pid_ <= 0 || status_) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }
  void terminate_group() { ::kill(-pid_, SIGTERM); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a command to its end; its exit status and output.
std::pair<int, std::string> run(const Sandbox& sandbox, std::vector<std::string> argv) {
  static int runs = 0;
  const auto output = sandbox.root() / ("run-" + std::to_string(++runs) + ".txt");
  Command command(sandbox, std::move(argv), output);
  const auto status = command.wait(120s);
  return {status.value_or(-1), read_all(output)};
}

// The page's self-check lines: the last object of each check.
std::optional<nlohmann::json> page_check(const fs::path& output, std::string_view name) {
  std::optional<nlohmann::json> found;
  std::ifstream in(output);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("kestrelon-check ");
    if (at == std::string::npos) continue;
    const auto start = line.find('{', at);
    const auto end = line.rfind('}');
    if (start == std::string::npos || end == std::string::npos || end < start) continue;
    auto parsed = nlohmann::json::parse(line.substr(start, end - start + 1), nullptr, false);
    if (parsed.is_object() && parsed.value("check", "") == name) found = parsed;
  }
  return found;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The program's visible top-level windows: its main window, and a menu while one is open.
std::vector<std::string> visible_windows(const Sandbox& sandbox, pid_t pid) {
  const auto [status, ids] = run(sandbox, {"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
  std::vector<std::string> found;
  std::istringstream lines(ids);
  for (std::string id; std::getline(lines, id);)
    if (!id.empty()) found.push_back(id);
  return found;
}

// Chooses an item of the application menu from the keyboard, as a user without a mouse does: the menu bar (F10)
// opens the first menu with nothing selected, each Down selects the next item (separators are passed over), and
// Return chooses the selected one. `main_window` is the program's only visible window when no menu is open.
testing::AssertionResult choose_in_application_menu(const Sandbox& sandbox, pid_t pid, const std::string& main_window,
                                                     int downs) {
  if (!wait_for([&] { return visible_windows(sandbox, pid).size() == 1; }, 10s))
    return testing::AssertionFailure() << "a menu is still open";
  if (run(sandbox, {"xdotool", "mousemove", "--window", main_window, "300", "300"}).first != 0 ||
      run(sandbox, {"xdotool", "windowfocus", "--sync", main_window}).first != 0 ||
      run(sandbox, {"xdotool", "key", "F10"}).first != 0)
    return testing::AssertionFailure() << "xdotool could not focus the window or press F10";
  if (!wait_for([&] { return visible_windows(sandbox, pid).size() > 1; }, 10s))
    return testing::AssertionFailure() << "the menu did not open";
  std::vector<std::string> keys{"xdotool", "key", "--delay", "100"};
  keys.insert(keys.end(), static_cast<std::size_t>(downs), std::string("Down"));
  keys.push_back("Return");
  if (run(sandbox, keys).first != 0) return testing::AssertionFailure() << "xdotool could not press the keys";
  return testing::AssertionSuccess();
}

TEST(InstalledProgram, ClaimsItsSchemesAndReceivesALinkOpenedByTheDesktop) {
  Sandbox sandbox;
  const auto [installed, install_log] =
      run(sandbox, {KESTRELON_CMAKE_COMMAND, "--install", KESTRELON_BUILD_DIR, "--prefix", sandbox.prefix().string()});
  ASSERT_EQ(installed, 0) << install_log;

  // What the install put under the prefix.
  const auto program = sandbox.prefix() / "bin" / "kestrelon-desktop";
  EXPECT_EQ(::access(program.c_str(), X_OK), 0);
  // The program runs from its version's folder, through the link that updates switch.
  EXPECT_TRUE(fs::is_symlink(program));
  EXPECT_TRUE(fs::is_symlink(sandbox.prefix() / "lib/kestrelon-desktop/current"));
  EXPECT_EQ(fs::canonical(program).parent_path().parent_path(),
            fs::canonical(sandbox.prefix() / "lib/kestrelon-desktop/current"));
  EXPECT_TRUE(fs::is_regular_file(fs::canonical(program).parent_path().parent_path() /
                                  "share/kestrelon-desktop/sounds/notification.wav"));
  for (const char* size : {"32x32", "128x128", "256x256"})
    EXPECT_TRUE(fs::is_regular_file(sandbox.prefix() / "share/icons/hicolor" / size / "apps" / KESTRELON_ICON_FILE))
        << size;
  const auto entry = read_all(sandbox.prefix() / "share/applications" / KESTRELON_ENTRY_NAME);
  EXPECT_NE(entry.find("\nExec=" + program.string() + " %U\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/kestrelon;x-scheme-handler/webcal;text/calendar;\n"),
            std::string::npos)
      << entry;
  // The launcher's menu of the icon: "New Event" starts the program with the Dock menu item's id.
  EXPECT_NE(entry.find("\nActions=new-event;\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\n[Desktop Action new-event]\nName=New Event\nExec=" + program.string() +
                       " --dock-menu=new-event\n"),
            std::string::npos)
      << entry;
  const auto [valid, validation] = run(sandbox, {"desktop-file-validate", (sandbox.prefix() / "share/applications" /
                                                                             KESTRELON_ENTRY_NAME).string()});
  EXPECT_EQ(valid, 0) << validation;

  // The desktop's MIME defaults name the entry for both schemes and for calendar files.
  for (const char* type : {"x-scheme-handler/kestrelon", "x-scheme-handler/webcal", "text/calendar"}) {
    const auto [status, text] = run(sandbox, {"xdg-mime", "query", "default", type});
    EXPECT_EQ(status, 0) << type;
    EXPECT_EQ(text, std::string(KESTRELON_ENTRY_NAME) + "\n") << type;
  }

  // Opening a sign-in callback starts the installed program with the link; the page finds it pending.
  const auto output = sandbox.root() / "opened.txt";
  const std::string link = "kestrelon://connect?code=" + std::string(SECRET) + "&state=1";
  Command opener(sandbox, {"xdg-open", link}, output);
  ASSERT_TRUE(opener.started());
  std::optional<nlohmann::json> pending;
  ASSERT_TRUE(wait_for([&] {
    pending = page_check(output, "pending:peek_pending_oauth_callback");
    return pending.has_value() || opener.wait(0ms).has_value();
  }, 90s)) << read_all(output);
  ASSERT_TRUE(pending) << read_all(output);
  EXPECT_EQ(pending->value("value", nlohmann::json()), "/connect?code=" + std::string(SECRET) + "&state=1");

  const auto text = read_all(output);
  EXPECT_NE(text.find("Received deep link: kestrelon://connect?code=<redacted>&state=<redacted>"), std::string::npos)
      << text;
  EXPECT_NE(text.find("OAuth callback with query: code=<redacted>&state=<redacted>"), std::string::npos) << text;
  // Only the page itself, reporting what it took, ever shows the value.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("kestrelon-check ") != std::string::npos) continue;
    EXPECT_EQ(line.find(SECRET), std::string::npos) << line;
  }

  // While it runs, what the desktop's opener opens reaches the running instance: a link, then a calendar file.
  Command later_link(sandbox, {"xdg-open", "kestrelon://settings/general"}, sandbox.root() / "link.txt");
  ASSERT_TRUE(later_link.started());
  EXPECT_TRUE(wait_for([&] {
    auto taken = page_check(output, "pending:take_pending_settings_link");
    return taken && taken->value("value", nlohmann::json()) == "kestrelon://settings/general";
  }, 60s)) << read_all(output) << read_all(sandbox.root() / "link.txt");
  EXPECT_TRUE(later_link.wait(30s).has_value());
  const auto calendar = sandbox.root() / "Opened Plan.ics";
  std::ofstream(calendar) << "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";
  Command file(sandbox, {"xdg-open", calendar.string()}, sandbox.root() / "file.txt");
  ASSERT_TRUE(file.started());
  EXPECT_TRUE(wait_for([&] {
    auto source = page_check(output, "pending:pending_ics_file_source");
    return source && source->value("value", nlohmann::json()) == "open_with";
  }, 60s)) << read_all(output) << read_all(sandbox.root() / "file.txt");
  EXPECT_TRUE(file.wait(30s).has_value());

  opener.terminate_group();
  EXPECT_TRUE(opener.wait(20s).has_value());
}

// ---- the default calendar application ---------------------------------------------------------------------------

TEST(InstalledProgram, SetAsDefaultCalendarAppFromTheMenuMakesItTheDefaultAndTakesTheItemAway) {
  Sandbox sandbox;
  const auto [installed, install_log] =
      run(sandbox, {KESTRELON_CMAKE_COMMAND, "--install", KESTRELON_BUILD_DIR, "--prefix", sandbox.prefix().string()});
  ASSERT_EQ(installed, 0) << install_log;
  // Another calendar application is the user's choice for calendar files and "webcal" links.
  const std::string other = "org.example.OtherCalendar.desktop";
  std::ofstream(sandbox.prefix() / "share/applications" / other)
      << "[Desktop Entry]\nType=Application\nName=Other Calendar\nExec=true %U\n"
         "MimeType=text/calendar;x-scheme-handler/webcal;\nNoDisplay=true\n";
  const std::vector<std::string> types{"text/calendar", "x-scheme-handler/webcal"};
  const auto defaults = [&] {
    std::vector<std::string> named;
    for (const auto& type : types) named.push_back(run(sandbox, {"xdg-mime", "query", "default", type}).second);
    return named;
  };
  ASSERT_EQ(run(sandbox, {"xdg-mime", "default", other, types[0], types[1]}).first, 0);
  ASSERT_EQ(defaults(), (std::vector<std::string>(2, other + "\n")));

  const auto output = sandbox.root() / "program.txt";
  Command program(sandbox, {(sandbox.prefix() / "bin/kestrelon-desktop").string()}, output);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(wait_for([&] { return page_check(output, "device-context") || program.wait(0ms); }, 90s))
      << read_all(output);
  ASSERT_FALSE(program.wait(0ms).has_value()) << read_all(output);
  std::vector<std::string> main_window;
  ASSERT_TRUE(wait_for([&] { return !(main_window = visible_windows(sandbox, program.pid())).empty(); }, 30s))
      << read_all(output);

  // The first menu reads About, Check for Updates…, Set as Default Calendar App, then (past a separator) the check
  // item Show in Menu Bar.
  ASSERT_TRUE(choose_in_application_menu(sandbox, program.pid(), main_window[0], 3));
  const std::vector<std::string> ours(2, std::string(KESTRELON_ENTRY_NAME) + "\n");
  std::vector<std::string> named;
  EXPECT_TRUE(wait_for([&] { return (named = defaults()) == ours; }, 15s))
      << named[0] << named[1] << read_all(output);
  EXPECT_FALSE(page_check(output, "heard:menu-bar-visibility-changed")) << "the wrong item was chosen";

  // The item is gone. Nothing outside the program reads its menu, so the same keys choose again: with the item
  // taken away they reach Show in Menu Bar, whose change the page hears; had the item stayed, choosing it again
  // would change nothing anyone could see. The program queues the menu's change on its main loop as it writes the
  // second default, so these keys, pressed after that default was read back, reach the loop after the change.
  ASSERT_TRUE(choose_in_application_menu(sandbox, program.pid(), main_window[0], 3));
  EXPECT_TRUE(wait_for([&] { return page_check(output, "heard:menu-bar-visibility-changed").has_value(); }, 15s))
      << "the item is still in the menu\n" << read_all(output);
  EXPECT_EQ(defaults(), ours);

  program.terminate_group();
  EXPECT_EQ(program.wait(20s), 0) << read_all(output);
}

// ---- updating the installed program ----------------------------------------------------------------------------

#ifdef KESTRELON_UPDATE_E2E_PROGRAM
// The listening socket of the single-instance channel at `path`, by its inode, if any process listens there.
std::optional<std::string> listening_socket_inode(const fs::path& path) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, inode, name;
    fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> name;
    if (name == path.string() && flags == "00010000") return inode;  // __SO_ACCEPTCON: a listening socket
  }
  return std::nullopt;
}

bool holds_socket(pid_t pid, const std::string& inode) {
  std::error_code ignored;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    std::error_code unreadable;
    if (fs::read_symlink(fd.path(), unreadable).string() == "socket:[" + inode + "]") return true;
  }
  return false;
}

// The processes whose program lies in `folder`.
std::vector<pid_t> processes_running_from(const fs::path& folder) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unreadable;
    const auto exe = fs::read_symlink(entry.path() / "exe", unreadable);
    if (!unreadable && exe.string().starts_with(folder.string() + "/")) found.push_back(std::stoi(name));
  }
  return found;
}

TEST(InstalledProgram, ChecksForUpdatesFromTheMenuInstallsTheSignedNewerVersionAndRestartsFromIt) {
  // The new process outlives the one that started it: it becomes this test's child, so the test can end it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Sandbox sandbox;
  const auto [installed, install_log] =
      run(sandbox, {KESTRELON_CMAKE_COMMAND, "--install", KESTRELON_BUILD_DIR, "--prefix", sandbox.prefix().string()});
  ASSERT_EQ(installed, 0) << install_log;
  // The installed program with this test's update settings: its key and its feed on 127.0.0.1.
  const auto root = sandbox.prefix() / "lib/kestrelon-desktop";
  const auto old_tree = fs::canonical(root / "current");
  fs::copy_file(KESTRELON_UPDATE_E2E_PROGRAM, old_tree / "bin/kestrelon-desktop", fs::copy_options::overwrite_existing);

  // The next version, packed, signed with the tool and announced.
  const auto stage = sandbox.root() / "stage";
  fs::create_directories(stage / "bin");
  fs::copy_file(KESTRELON_UPDATE_E2E_PROGRAM, stage / "bin/kestrelon-desktop");
  fs::copy(old_tree / "share", stage / "share", fs::copy_options::recursive);
  const auto archive = sandbox.root() / "kestrelon-desktop-2.0.33.tar";
  const auto [packed, pack_log] = run(sandbox, {"tar", "-C", stage.string(), "-cf", archive.string(), "bin", "share"});
  ASSERT_EQ(packed, 0) << pack_log;
  const std::string base = "http://127.0.0.1:" + std::to_string(KESTRELON_UPDATE_E2E_PORT);
  const auto feed = sandbox.root() / "latest.json";
  // The next version's configuration, as much of it as signing reads.
  const auto release = sandbox.root() / "release.json";
  std::ofstream(release) << R"({"package": {"version": "2.0.33"}})";
  const auto [signed_status, sign_log] =
      run(sandbox, {"bash", KESTRELON_SIGN_UPDATE, "--config", release.string(), archive.string(),
                    KESTRELON_UPDATE_E2E_KEY, base + "/k.tar", feed.string()});
  ASSERT_EQ(signed_status, 0) << sign_log;
  shell::testing::ReleaseServer server(KESTRELON_UPDATE_E2E_PORT);
  server.answer("/latest.json", {200, read_all(feed)});
  server.answer("/k.tar", {200, read_all(archive)});

  // The program started as the desktop starts it, through the installed link.
  const auto output = sandbox.root() / "program.txt";
  Command program(sandbox, {(sandbox.prefix() / "bin/kestrelon-desktop").string()}, output);
  ASSERT_TRUE(program.started());
  // Whatever happens, nothing the program started outlives the test.
  struct EndGroup {
    pid_t group;
    ~EndGroup() { ::kill(-group, SIGKILL); }
  } end_group{program.pid()};
  const auto socket = sandbox.root() / "runtime" / (std::string(KESTRELON_IDENTIFIER) + ".sock");
  ASSERT_TRUE(wait_for([&] { return page_check(output, "device-context").has_value() || program.wait(0ms).has_value(); }, 90s))
      << read_all(output);
  ASSERT_TRUE(listening_socket_inode(socket)) << read_all(output);

  // "Check for Updates…" from the keyboard: About, then the item after it.
  std::vector<std::string> main_window;
  ASSERT_TRUE(wait_for([&] { return !(main_window = visible_windows(sandbox, program.pid())).empty(); }, 30s))
      << read_all(output);
  ASSERT_TRUE(choose_in_application_menu(sandbox, program.pid(), main_window[0], 2));

  // The update comes in, the link moves to it, the program ends well and starts again from the new folder.
  ASSERT_TRUE(wait_for([&] { return program.wait(0ms).has_value(); }, 120s))
      << "feed asked " << server.requests("/latest.json") << " times, update " << server.requests("/k.tar")
      << " times; current -> " << fs::read_symlink(root / "current") << "\n"
      << read_all(output);
  EXPECT_EQ(program.wait(0ms), 0) << read_all(output);
  EXPECT_EQ(server.requests("/k.tar"), 1u);
  EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("2.0.33"));
  EXPECT_TRUE(fs::is_directory(old_tree)) << "the old version stays";
  const auto new_tree = fs::canonical(root / "2.0.33");
  // The new process (its crash reporter runs from there too) holds the single-instance channel.
  std::vector<pid_t> restarted;
  std::optional<std::string> inode;
  ASSERT_TRUE(wait_for([&] {
    restarted = processes_running_from(new_tree);
    inode = listening_socket_inode(socket);
    return inode && std::any_of(restarted.begin(), restarted.end(), [&](pid_t pid) { return holds_socket(pid, *inode); });
  }, 90s)) << restarted.size() << " processes from " << new_tree << ", socket " << inode.value_or("none") << "\n"
           << read_all(output);
  for (pid_t pid : restarted) ::kill(pid, SIGTERM);
  for (pid_t pid : restarted) ::waitpid(pid, nullptr, 0);
}
#endif

}  // namespace
