// The real program, kestrelon-desktop, on this backend under the test's display and session bus.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <cairo.h>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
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
  Program(const Sandbox& sandbox, std::vector<std::string> args, std::vector<std::string> extra_env = {},
          const std::optional<fs::path>& output = std::nullopt) {
    std::vector<std::string> argv_text{KESTRELON_DESKTOP_EXE};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    auto env_text = sandbox.environment();
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv, envp;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (output) {
      ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    if (::posix_spawn(&pid_, KESTRELON_DESKTOP_EXE, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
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
  pid_t pid() const { return pid_; }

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

// Visible top-level windows of a process, as the display server knows them.
std::vector<std::string> visible_windows(pid_t pid) {
  std::vector<std::string> ids;
  const std::string command = "xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null";
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char line[64];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      std::string id(line);
      while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
      if (!id.empty()) ids.push_back(id);
    }
    ::pclose(pipe);
  }
  return ids;
}

// What a window manager sends when the user closes a window.
bool request_close(const std::string& window_id) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<Window>(std::stoul(window_id));
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(display, event.xclient.window, False, NoEventMask, &event) != 0;
  XFlush(display);
  XCloseDisplay(display);
  return sent;
}

// A picture that shows something: not one flat colour, and more than a few colours.
bool shows_a_page(const fs::path& png) {
  cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(image);
    return false;
  }
  const int width = cairo_image_surface_get_width(image);
  const int height = cairo_image_surface_get_height(image);
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* pixels = cairo_image_surface_get_data(image);
  std::set<std::uint32_t> colours;
  for (int y = 0; y < height; y += 3)
    for (int x = 0; x < width; x += 3) {
      std::uint32_t pixel = 0;
      std::memcpy(&pixel, pixels + y * stride + x * 4, 4);
      colours.insert(pixel);
    }
  cairo_surface_destroy(image);
  return width > 100 && height > 100 && colours.size() > 16;
}

TEST(DesktopEndToEnd, TheWindowShowsThePageAndTheShortcutBringsItBack) {
  Sandbox sandbox;
  const auto screenshot = sandbox.root() / "window.png";
  Program program(sandbox, {}, {"KESTRELON_SCREENSHOT=" + screenshot.string()});
  ASSERT_TRUE(program.started());

  // Start-up shows the main window, and a screenshot is written once its page has loaded.
  ASSERT_TRUE(wait_for([&] { return fs::exists(screenshot) || !program.running(); }, 60s));
  ASSERT_TRUE(program.running());
  std::this_thread::sleep_for(300ms);  // the file is complete once the writer has closed it
  EXPECT_TRUE(shows_a_page(screenshot));
  std::vector<std::string> windows;
  ASSERT_TRUE(wait_for([&] { return !(windows = visible_windows(program.pid())).empty(); }, 10s));

  // Closing it hides it; the program keeps running.
  ASSERT_TRUE(request_close(windows.front()));
  ASSERT_TRUE(wait_for([&] { return visible_windows(program.pid()).empty(); }, 10s));
  EXPECT_TRUE(program.running());

  // The build's shortcut, pressed on the display, shows it again.
  ASSERT_EQ(std::system(KESTRELON_E2E_PRODUCTION_BUILD ? "xdotool key super+alt+d" : "xdotool key super+alt+shift+d"), 0);
  EXPECT_TRUE(wait_for([&] { return !visible_windows(program.pid()).empty(); }, 10s));

  program.terminate();
  EXPECT_EQ(program.wait(10s), 0);
}

// The page's self-check lines on the program's output: check name → the rest of the line's object.
std::map<std::string, nlohmann::json> page_checks(const fs::path& output) {
  std::map<std::string, nlohmann::json> checks;
  std::ifstream in(output);
  const std::string marker = "kestrelon-check ";
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(marker);
    if (at == std::string::npos) continue;
    const auto start = line.find('{', at);
    const auto end = line.rfind('}');
    if (start == std::string::npos || end == std::string::npos || end < start) continue;
    auto parsed = nlohmann::json::parse(line.substr(start, end - start + 1), nullptr, false);
    if (parsed.is_object() && parsed.contains("check")) checks[parsed["check"].get<std::string>()] = parsed;
  }
  return checks;
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DesktopEndToEnd, ThePageTalksToTheNativeSideWithinItsGrants) {
  Sandbox sandbox;
  const auto output = sandbox.root() / "output.txt";
  Program program(sandbox, {}, {"KESTRELON_PAGE_CONSOLE=1"}, output);
  ASSERT_TRUE(program.started());
  std::map<std::string, nlohmann::json> checks;
  const bool all = wait_for([&] {
    checks = page_checks(output);
    return checks.contains("inline-script") || !program.running();
  }, 60s);
  ASSERT_TRUE(all && program.running()) << read_all(output);

  const auto& device = checks["device-context"];
  EXPECT_EQ(device.value("ok", false), true) << device;
  const auto keys = device.value("keys", nlohmann::json::array());
  EXPECT_NE(std::find(keys.begin(), keys.end(), "model"), keys.end()) << device;
  EXPECT_NE(std::find(keys.begin(), keys.end(), "osVersion"), keys.end()) << device;

  EXPECT_EQ(checks["event"].value("payload", nlohmann::json()), (nlohmann::json{{"echo", 7}})) << checks["event"];

  EXPECT_EQ(checks["plugin-granted"], (nlohmann::json{{"check", "plugin-granted"}, {"ok", true}, {"value", "2.0.32"}}));
  EXPECT_EQ(checks["plugin-refused"],
            (nlohmann::json{{"check", "plugin-refused"}, {"ok", false},
                            {"error", "Command plugin:window-state|filename not allowed by ACL"}}));

  EXPECT_EQ(checks["inline-script"].value("ran", true), false) << checks["inline-script"];

  program.terminate();
  EXPECT_EQ(program.wait(10s), 0);
}

// The user's browser, as the desktop knows it, is a recorder of this test: it writes each URL it is asked to open.
void install_recording_browser(const Sandbox& sandbox, const fs::path& record) {
  const auto applications = sandbox.root() / "data" / "applications";
  fs::create_directories(applications);
  const auto script = sandbox.root() / "record-open.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(applications / "recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
  std::ofstream(sandbox.root() / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=recorder.desktop\nx-scheme-handler/https=recorder.desktop\n";
}

// Where a window is on the display.
std::optional<std::pair<int, int>> window_origin(const std::string& window_id) {
  const std::string command = "xdotool getwindowgeometry --shell " + window_id + " 2>/dev/null";
  std::optional<int> x, y;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char line[128];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      std::string text(line);
      if (text.starts_with("X=")) x = std::stoi(text.substr(2));
      if (text.starts_with("Y=")) y = std::stoi(text.substr(2));
    }
    ::pclose(pipe);
  }
  if (!x || !y) return std::nullopt;
  return std::pair{*x, *y};
}

// The width and height of the icon the window shows (the first of its _NET_WM_ICON images).
std::optional<std::pair<unsigned long, unsigned long>> window_icon_size(const std::string& window_id) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  std::optional<std::pair<unsigned long, unsigned long>> size;
  if (XGetWindowProperty(display, static_cast<Window>(std::stoul(window_id)), XInternAtom(display, "_NET_WM_ICON", False),
                         0, 2, False, XA_CARDINAL, &type, &format, &count, &remaining, &data) == Success &&
      data != nullptr && format == 32 && count == 2) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    size = std::pair{values[0], values[1]};
  }
  if (data != nullptr) XFree(data);
  XCloseDisplay(display);
  return size;
}

TEST(DesktopEndToEnd, ThePagesContextMenuAndALinkThatLeavesTheApplication) {
  Sandbox sandbox;
  const auto output = sandbox.root() / "output.txt";
  const auto opened = sandbox.root() / "opened.txt";
  install_recording_browser(sandbox, opened);
  Program program(sandbox, {}, {"KESTRELON_PAGE_CONSOLE=1"}, output);
  ASSERT_TRUE(program.started());
  std::map<std::string, nlohmann::json> checks;
  ASSERT_TRUE(wait_for([&] {
    checks = page_checks(output);
    return checks.contains("link-place") || !program.running();
  }, 60s)) << read_all(output);
  ASSERT_TRUE(program.running()) << read_all(output);
  EXPECT_EQ(checks["menu-ready"].value("ok", false), true) << checks["menu-ready"];
  std::vector<std::string> windows;
  ASSERT_TRUE(wait_for([&] { return !(windows = visible_windows(program.pid())).empty(); }, 10s));
  const auto origin = window_origin(windows.front());
  ASSERT_TRUE(origin);
  // The window carries the application's icon.
  EXPECT_EQ(window_icon_size(windows.front()), (std::pair<unsigned long, unsigned long>{32, 32}));

  // A right click pops up the page's menu; the first item, chosen from the keyboard, reaches the page.
  const std::string at = std::to_string(origin->first + 200) + " " + std::to_string(origin->second + 150);
  ASSERT_EQ(std::system(("xdotool mousemove " + at + " click 3").c_str()), 0);
  ASSERT_TRUE(wait_for([&] { return visible_windows(program.pid()).size() > 1; }, 10s)) << "no menu popped up";
  ASSERT_EQ(std::system("xdotool key Down Return"), 0);
  ASSERT_TRUE(wait_for([&] { return page_checks(output).contains("menu-chosen"); }, 10s)) << read_all(output);
  EXPECT_EQ(page_checks(output)["menu-chosen"].value("id", ""), "say-hello");

  // The link opens in the browser, and the page stays where it is.
  const auto& place = checks["link-place"];
  const std::string link = std::to_string(origin->first + place.value("x", 0)) + " " +
                           std::to_string(origin->second + place.value("y", 0));
  ASSERT_EQ(std::system(("xdotool mousemove " + link + " click 1").c_str()), 0);
  EXPECT_TRUE(wait_for([&] { return read_all(opened).find("https://example.com/kestrelon") != std::string::npos; }, 15s))
      << read_all(output);
  ASSERT_TRUE(wait_for([&] { return page_checks(output).contains("after-link"); }, 10s)) << read_all(output);
  EXPECT_TRUE(page_checks(output)["after-link"].value("href", "").starts_with("kestrelon-app://localhost/"))
      << page_checks(output)["after-link"];

  program.terminate();
  EXPECT_EQ(program.wait(10s), 0);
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
