// The real program, kestrelon-desktop, on this backend under the test's display and session bus.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>
#include <gio/gio.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/crash_reporter_test_support.hpp"
#include "gtk/notification_test_support.hpp"
#include "gtk/status_watcher_test_support.hpp"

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
    // An extra entry replaces the inherited one of its name; "NAME=" alone removes it.
    for (const auto& extra : extra_env) {
      const auto name = extra.substr(0, extra.find('=') + 1);
      std::erase_if(env_text, [&](const std::string& entry) { return entry.starts_with(name); });
      if (extra.size() > name.size()) env_text.push_back(extra);
    }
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

// How many times the page has loaded: it reports its checks once per load.
std::size_t page_loads(const fs::path& output);

TEST(DesktopEndToEnd, TheWindowShowsThePageAndTheShortcutBringsItBack) {
  Sandbox sandbox;
  const auto screenshot = sandbox.root() / "window.png";
  const auto output = sandbox.root() / "output.txt";
  Program program(sandbox, {}, {"KESTRELON_SCREENSHOT=" + screenshot.string(), "KESTRELON_PAGE_CONSOLE=1"}, output);
  ASSERT_TRUE(program.started());

  // Start-up shows the main window, and a screenshot is written once its page has loaded.
  ASSERT_TRUE(wait_for([&] { return fs::exists(screenshot) || !program.running(); }, 60s));
  ASSERT_TRUE(program.running());
  EXPECT_TRUE(shows_a_page(screenshot));
  std::vector<std::string> windows;
  ASSERT_TRUE(wait_for([&] { return !(windows = visible_windows(program.pid())).empty(); }, 10s));
  // Its crash reporter was forked before the user interface started, and holds none of its connections.
  shell::testing::expect_forked_crash_reporter(shell::testing::crash_reporter_of(program.pid()));

  // Closing it hides it; the program keeps running.
  ASSERT_TRUE(request_close(windows.front()));
  ASSERT_TRUE(wait_for([&] { return visible_windows(program.pid()).empty(); }, 10s));
  EXPECT_TRUE(program.running());

  // The build's shortcut, pressed on the display, shows it again.
  ASSERT_EQ(std::system(KESTRELON_E2E_PRODUCTION_BUILD ? "xdotool key super+alt+d" : "xdotool key super+alt+shift+d"), 0);
  EXPECT_TRUE(wait_for([&] { return !visible_windows(program.pid()).empty(); }, 10s));

  // The same page comes back: reopening never reloads it. A reload would report its checks again.
  ASSERT_TRUE(wait_for([&] { return page_loads(output) >= 1; }, 30s));
  EXPECT_FALSE(wait_for([&] { return page_loads(output) >= 2; }, 3s));
  EXPECT_EQ(page_loads(output), 1u);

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

std::size_t page_loads(const fs::path& output) {
  std::ifstream in(output);
  std::size_t loads = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("kestrelon-check ") != std::string::npos && line.find("\"inline-script\"") != std::string::npos)
      ++loads;
  return loads;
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

using shell::gtk::testing::NotificationServer;
using shell::gtk::testing::PrivateBus;

// The program's alerts as a notification server receives them, and the page's own report of what it scheduled.
struct AlertRun {
  nlohmann::json check;
  std::vector<NotificationServer::Received> received;
};

// The program runs on a bus of the test's own, where a server that reads markup or not, and answers or not, waits.
AlertRun run_alert_check(bool body_markup, bool answers) {
  AlertRun run;
  Sandbox sandbox;
  PrivateBus bus(sandbox.root());
  EXPECT_TRUE(bus.ready());
  NotificationServer server(bus, body_markup, answers);
  EXPECT_TRUE(server.owns_name());
  if (!bus.ready() || !server.owns_name()) return run;
  const auto output = sandbox.root() / "output.txt";
  Program program(sandbox, {}, {"KESTRELON_PAGE_CONSOLE=1", bus.environment_entry()}, output);
  EXPECT_TRUE(program.started());
  std::map<std::string, nlohmann::json> checks;
  const bool reported = wait_for([&] {
    checks = page_checks(output);
    return checks.contains("alerts") || !program.running();
  }, 60s);
  EXPECT_TRUE(reported && program.running()) << read_all(output);
  run.check = checks["alerts"];
  EXPECT_TRUE(server.wait_until([](const auto& got) { return got.size() >= 2; }, 30s)) << read_all(output);
  // Nothing else arrives: not the cleared alert, and neither of the two a second time.
  EXPECT_FALSE(server.wait_until([](const auto& got) { return got.size() > 2; }, 1500ms));
  run.received = server.received();
  program.terminate();
  EXPECT_EQ(program.wait(10s), 0);
  return run;
}

std::int64_t when_of(const AlertRun& run, std::size_t index) {
  return run.check.value("whenMs", nlohmann::json::array()).at(index).get<std::int64_t>();
}

constexpr const char* FIRST_TITLE = "R&D <sync>";
constexpr const char* FIRST_BODY = "Stand-in alert: <b>bold</b> & <a href=\"https://example.invalid/\">link</a>";
constexpr const char* FIRST_BODY_ESCAPED =
    "Stand-in alert: &lt;b&gt;bold&lt;/b&gt; &amp; &lt;a href=&quot;https://example.invalid/&quot;&gt;link&lt;/a&gt;";

TEST(DesktopEndToEnd, AlertsReachTheNotificationServerOnceWhenDue) {
  const auto run = run_alert_check(/*body_markup=*/true, /*answers=*/true);
  ASSERT_EQ(run.check.value("ok", false), true) << run.check;
  ASSERT_EQ(run.received.size(), 2u);

  // The summary is plain text to every server; the body is markup to this one.
  const auto& first = run.received[0];
  EXPECT_EQ(first.summary, FIRST_TITLE);
  EXPECT_EQ(first.body, FIRST_BODY_ESCAPED);
  EXPECT_EQ(first.app_icon, "x-office-calendar");
  EXPECT_FALSE(first.has_image);
  // The sound is the application's own file, beside the program.
  ASSERT_TRUE(first.text_hints.contains("sound-file"));
  const fs::path sound = first.text_hints.at("sound-file");
  EXPECT_EQ(sound.filename(), "notification.wav");
  EXPECT_EQ(sound.parent_path().filename(), "sounds");
  EXPECT_TRUE(fs::is_regular_file(sound));
  EXPECT_GE(first.at_ms, when_of(run, 0));
  EXPECT_LE(first.at_ms, when_of(run, 0) + 2000);

  // A path given as the icon never reaches the server: the application's own icon goes instead.
  const auto& second = run.received[1];
  EXPECT_EQ(second.summary, "Second stand-in alert");
  EXPECT_EQ(second.body, "");
  EXPECT_EQ(second.app_icon, "");
  EXPECT_TRUE(second.has_image);
  EXPECT_GE(second.at_ms, when_of(run, 1));
  EXPECT_LE(second.at_ms, when_of(run, 1) + 2000);
}

TEST(DesktopEndToEnd, AServerWithoutMarkupGetsTheTextsAsWritten) {
  const auto run = run_alert_check(/*body_markup=*/false, /*answers=*/true);
  ASSERT_EQ(run.received.size(), 2u);
  EXPECT_EQ(run.received[0].summary, FIRST_TITLE);
  EXPECT_EQ(run.received[0].body, FIRST_BODY);
}

TEST(DesktopEndToEnd, AServerThatNeverAnswersDelaysNoAlert) {
  const auto run = run_alert_check(/*body_markup=*/true, /*answers=*/false);
  ASSERT_EQ(run.check.value("ok", false), true) << run.check;
  ASSERT_EQ(run.received.size(), 2u);
  // Not knowing whether the server reads markup, the body goes escaped; the summary never is.
  EXPECT_EQ(run.received[0].summary, FIRST_TITLE);
  EXPECT_EQ(run.received[0].body, FIRST_BODY_ESCAPED);
  // The second goes out when it falls due, although the first was never answered.
  EXPECT_GE(run.received[1].at_ms, when_of(run, 1));
  EXPECT_LE(run.received[1].at_ms, when_of(run, 1) + 2000);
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

// Where a window is on the display, and its height.
struct WindowPlace {
  int x = 0;
  int y = 0;
  int height = 0;
};
std::optional<WindowPlace> window_place(const std::string& window_id) {
  const std::string command = "xdotool getwindowgeometry --shell " + window_id + " 2>/dev/null";
  std::optional<int> x, y, height;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char line[128];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      std::string text(line);
      if (text.starts_with("X=")) x = std::stoi(text.substr(2));
      if (text.starts_with("Y=")) y = std::stoi(text.substr(2));
      if (text.starts_with("HEIGHT=")) height = std::stoi(text.substr(7));
    }
    ::pclose(pipe);
  }
  if (!x || !y || !height) return std::nullopt;
  return WindowPlace{*x, *y, *height};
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
  const auto origin = window_place(windows.front());
  ASSERT_TRUE(origin);
  // The window carries the application's icon.
  EXPECT_EQ(window_icon_size(windows.front()), (std::pair<unsigned long, unsigned long>{32, 32}));

  // A right click pops up the page's menu; the first item, chosen from the keyboard, reaches the page.
  const std::string at = std::to_string(origin->x + 200) + " " + std::to_string(origin->y + 150);
  ASSERT_EQ(std::system(("xdotool mousemove " + at + " click 3").c_str()), 0);
  ASSERT_TRUE(wait_for([&] { return visible_windows(program.pid()).size() > 1; }, 10s)) << "no menu popped up";
  ASSERT_EQ(std::system("xdotool key Down Return"), 0);
  ASSERT_TRUE(wait_for([&] { return page_checks(output).contains("menu-chosen"); }, 10s)) << read_all(output);
  EXPECT_EQ(page_checks(output)["menu-chosen"].value("id", ""), "say-hello");

  // The link opens in the browser, and the page stays where it is.
  // The page's places are within the web view, which sits below the menu bar.
  const auto& place = checks["link-place"];
  const int view_top = origin->height - place.value("viewHeight", origin->height);
  const std::string link = std::to_string(origin->x + place.value("x", 0)) + " " +
                           std::to_string(origin->y + view_top + place.value("y", 0));
  ASSERT_EQ(std::system(("xdotool mousemove " + link + " click 1").c_str()), 0);
  EXPECT_TRUE(wait_for([&] { return read_all(opened).find("https://example.com/kestrelon") != std::string::npos; }, 15s))
      << read_all(output);
  ASSERT_TRUE(wait_for([&] { return page_checks(output).contains("after-link"); }, 10s)) << read_all(output);
  EXPECT_TRUE(page_checks(output)["after-link"].value("href", "").starts_with("kestrelon-app://localhost/"))
      << page_checks(output)["after-link"];

  program.terminate();
  EXPECT_EQ(program.wait(10s), 0);
}

// ---- the application menu ----------------------------------------------------------------------------------------

// What the display shows of a window, read back from the X server as a screenshot tool reads it: 0xRRGGBB per pixel.
// Only the part on the screen; a window whose top left corner is off it gives none.
struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const {
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
  }
};

std::optional<Screenshot> capture_window(const std::string& window_id) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  std::optional<Screenshot> shot;
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes{};
  int x = -1, y = -1;
  Window child = None;
  if (XGetWindowAttributes(display, static_cast<Window>(std::stoul(window_id)), &attributes) != 0 &&
      XTranslateCoordinates(display, static_cast<Window>(std::stoul(window_id)), root, 0, 0, &x, &y, &child) != 0 &&
      x >= 0 && y >= 0) {
    // From the root window: the part of the window that lies off the screen cannot be read.
    const int screen = DefaultScreen(display);
    const int width = std::min(attributes.width, DisplayWidth(display, screen) - x);
    const int height = std::min(attributes.height, DisplayHeight(display, screen) - y);
    XImage* image = width > 0 && height > 0
                        ? XGetImage(display, root, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                    AllPlanes, ZPixmap)
                        : nullptr;
    if (image != nullptr && image->red_mask == 0xff0000 && image->green_mask == 0xff00 && image->blue_mask == 0xff) {
      shot.emplace(Screenshot{width, height, {}});
      shot->pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
      for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column)
          shot->pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, column, row) & 0xffffff));
    }
    if (image != nullptr) XDestroyImage(image);
  }
  XCloseDisplay(display);
  return shot;
}

bool write_png(const Screenshot& shot, const fs::path& file) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, shot.width, shot.height);
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) {
      const std::uint32_t pixel = shot.at(x, y);
      std::memcpy(data + static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(x) * 4, &pixel, 4);
    }
  cairo_surface_mark_dirty(surface);
  const bool written = cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return written;
}

// What a screenshot shows in the strip of `strip` rows at the top of the window, against the page below it.
struct StripFacts {
  std::uint32_t page_background = 0;  // the commonest colour of the page's left margin
  std::size_t page_coloured = 0;      // pixels of the strip in that colour
  std::size_t dark = 0;               // pixels of the strip dark enough to be text
  std::size_t strip_colours = 0;
};

StripFacts strip_facts(const Screenshot& shot, int strip) {
  StripFacts facts;
  std::map<std::uint32_t, std::size_t> margin;
  for (int y = strip; y < shot.height; ++y)
    for (int x = 0; x < std::min(8, shot.width); ++x) ++margin[shot.at(x, y)];
  if (!margin.empty())
    facts.page_background =
        std::max_element(margin.begin(), margin.end(), [](const auto& a, const auto& b) { return a.second < b.second; })
            ->first;
  std::set<std::uint32_t> colours;
  for (int y = 0; y < std::min(strip, shot.height); ++y)
    for (int x = 0; x < shot.width; ++x) {
      const std::uint32_t pixel = shot.at(x, y);
      colours.insert(pixel);
      if (!margin.empty() && pixel == facts.page_background) ++facts.page_coloured;
      const unsigned luma = (299 * ((pixel >> 16) & 0xff) + 587 * ((pixel >> 8) & 0xff) + 114 * (pixel & 0xff)) / 1000;
      if (luma < 100) ++facts.dark;
    }
  facts.strip_colours = colours.size();
  return facts;
}

std::ostream& operator<<(std::ostream& out, const StripFacts& facts) {
  return out << "page background #" << std::hex << facts.page_background << std::dec << ", " << facts.page_coloured
             << " page-coloured and " << facts.dark << " dark pixels in the strip, " << facts.strip_colours
             << " colours";
}

TEST(DesktopEndToEnd, TheMenuBarIsDrawnAboveThePageAndItsAcceleratorReachesTheMenuHandler) {
  Sandbox sandbox;
  const auto output = sandbox.root() / "output.txt";
  Program program(sandbox, {}, {"KESTRELON_PAGE_CONSOLE=1"}, output);
  ASSERT_TRUE(program.started());
  std::map<std::string, nlohmann::json> checks;
  ASSERT_TRUE(wait_for([&] {
    checks = page_checks(output);
    return checks.contains("link-place") || !program.running();
  }, 60s)) << read_all(output);
  ASSERT_TRUE(program.running()) << read_all(output);
  std::vector<std::string> windows;
  ASSERT_TRUE(wait_for([&] { return !(windows = visible_windows(program.pid())).empty(); }, 10s));
  const auto place = window_place(windows.front());
  ASSERT_TRUE(place);

  // GTK gives the web view what the menu bar leaves of the window: the page's own height tells where it starts.
  const int strip = place->height - checks["link-place"].value("viewHeight", place->height);
  ASSERT_GE(strip, 16) << "the page fills " << place->height - strip << " of the window's " << place->height;
  ASSERT_LE(strip, 64);
  // The strip above the page is drawn: its own background with the menus' titles on it, not the page's colour.
  std::optional<Screenshot> shot;
  StripFacts facts;
  const bool drawn = wait_for([&] {
    shot = capture_window(windows.front());
    if (!shot || shot->height <= strip) return false;
    facts = strip_facts(*shot, strip);
    return facts.page_coloured == 0 && facts.dark >= 40;
  }, 10s);
  ASSERT_TRUE(shot) << "the window could not be read from the display";
  const fs::path artefacts = KESTRELON_E2E_ARTEFACTS;
  fs::create_directories(artefacts);
  const auto picture = artefacts / "menu-bar.png";
  ASSERT_TRUE(write_png(*shot, picture));
  std::cout << "the window with its menu bar: " << picture.string() << " (a " << strip << "-pixel strip: " << facts
            << ")\n";
  RecordProperty("screenshot", picture.string());
  EXPECT_TRUE(drawn) << "a " << strip << "-pixel strip: " << facts;
  EXPECT_GT(facts.strip_colours, 8u) << facts;

  // Ctrl+N, the accelerator of File > New Event…, pressed while the window has the focus: the menu handler asks the
  // page for a new event, as the Dock menu's item does. Nothing else in the program answers Ctrl+N.
  EXPECT_FALSE(checks.contains("heard:new-event"));
  EXPECT_EQ(checks["pending:take_pending_new_event"].value("value", nlohmann::json()), false);
  ASSERT_EQ(std::system(("xdotool mousemove --window " + windows.front() + " 300 300").c_str()), 0);
  ASSERT_EQ(std::system(("xdotool windowfocus --sync " + windows.front()).c_str()), 0);
  ASSERT_EQ(std::system("xdotool key ctrl+n"), 0);
  ASSERT_TRUE(wait_for([&] { return page_checks(output).contains("heard:new-event"); }, 10s)) << read_all(output);
  EXPECT_TRUE(wait_for([&] {
    return page_checks(output)["pending:take_pending_new_event"].value("value", nlohmann::json()) == true;
  }, 10s)) << read_all(output);

  program.terminate();
  EXPECT_EQ(program.wait(10s), 0);
}

TEST(DesktopEndToEnd, LaterStartsReachTheRunningInstanceAndEndWithZero) {
  Sandbox sandbox;
  const auto output = sandbox.root() / "first.txt";
  Program first(sandbox, {}, {"KESTRELON_PAGE_CONSOLE=1"}, output);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(wait_for([&] { return (listening(sandbox) && page_checks(output).contains("inline-script")) || !first.running(); },
                       60s));
  ASSERT_TRUE(first.running()) << "the first start ended with " << first.wait(0ms).value_or(-1) << read_all(output);

  // A link of the application's own scheme: handled by the running instance, once.
  Program link(sandbox, {"kestrelon://settings/general", "--some-argument"});
  ASSERT_TRUE(link.started());
  EXPECT_EQ(link.wait(30s), 0);
  EXPECT_TRUE(wait_for([&] {
    return page_checks(output)["pending:take_pending_settings_link"].value("value", nlohmann::json()) ==
           "kestrelon://settings/general";
  }, 30s)) << read_all(output);

  // The desktop entry's "New Event" action.
  Program action(sandbox, {"--dock-menu=new-event"});
  ASSERT_TRUE(action.started());
  EXPECT_EQ(action.wait(30s), 0);
  ASSERT_TRUE(wait_for([&] { return page_checks(output).contains("heard:new-event"); }, 30s)) << read_all(output);
  ASSERT_TRUE(wait_for([&] {
    return page_checks(output)["pending:take_pending_new_event"].value("value", nlohmann::json()) == true;
  }, 30s)) << read_all(output);

  // A calendar file opened with the program, named by its path.
  const auto calendar = sandbox.root() / "Team Plan.ics";
  std::ofstream(calendar) << "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";
  Program file(sandbox, {calendar.string()});
  ASSERT_TRUE(file.started());
  EXPECT_EQ(file.wait(30s), 0);
  ASSERT_TRUE(wait_for([&] { return page_checks(output).contains("heard:ics-file-opened"); }, 30s)) << read_all(output);
  EXPECT_TRUE(wait_for([&] {
    return page_checks(output)["pending:pending_ics_file_source"].value("value", nlohmann::json()) == "open_with";
  }, 30s)) << read_all(output);

  const auto text = read_all(output);
  const std::string handled = "Processing deep link via second-launch-arguments: kestrelon://settings/general";
  EXPECT_NE(text.find(handled), std::string::npos) << text;
  EXPECT_EQ(text.find(handled), text.rfind(handled)) << "handled twice: " << text;
  EXPECT_TRUE(first.running());

  // A terminate request from the system ends the first one.
  first.terminate();
  EXPECT_EQ(first.wait(10s), 0);
}

// ---- the menu-bar item --------------------------------------------------------------------------------------------

using shell::gtk::testing::FakeStatusWatcher;

TEST(DesktopEndToEnd, TheMenuBarItemShowsTheAgendaAndOpensTheWindow) {
  FakeStatusWatcher watcher;
  ASSERT_TRUE(watcher.owned());
  Sandbox sandbox;
  Program program(sandbox, {});
  ASSERT_TRUE(program.started());

  // The stand-in page sends a small agenda whose next event starts a few minutes from now.
  std::string label;
  ASSERT_TRUE(wait_for([&] {
    watcher.pump();
    if (watcher.registered()) label = watcher.item_text("XAyatanaLabel");
    return label.find(" in ") != std::string::npos || !program.running();
  }, 60s)) << "label: " << label;
  ASSERT_TRUE(program.running());
  EXPECT_TRUE(label.starts_with(" Design review in ")) << label;
  EXPECT_EQ(watcher.item_text("IconName"), "kestrelon-menu-bar-symbolic");

  std::vector<FakeStatusWatcher::MenuEntry> menu;
  std::vector<std::string> labels;
  ASSERT_TRUE(wait_for([&] {
    watcher.pump();
    menu = watcher.menu();
    labels.clear();
    for (const auto& entry : menu) labels.push_back(entry.label);
    return std::find(labels.begin(), labels.end(), "Design review") != labels.end() ||
           std::any_of(labels.begin(), labels.end(), [](const std::string& text) {
             return text.find("Design review") != std::string::npos;
           });
  }, 10s));
  EXPECT_EQ(labels.front(), "Today");
  for (const char* fixed : {"Open Kestrelon", "New Event\u2026", "Show Event Title", "Quit Kestrelon"})
    EXPECT_NE(std::find(labels.begin(), labels.end(), fixed), labels.end()) << fixed;

  // Hidden by a close, the window comes back when the user chooses "Open Kestrelon" in the panel's menu.
  std::vector<std::string> windows;
  ASSERT_TRUE(wait_for([&] { return !(windows = visible_windows(program.pid())).empty(); }, 30s));
  ASSERT_TRUE(request_close(windows.front()));
  ASSERT_TRUE(wait_for([&] { return visible_windows(program.pid()).empty(); }, 10s));
  const auto open = static_cast<std::size_t>(std::find(labels.begin(), labels.end(), "Open Kestrelon") - labels.begin());
  ASSERT_LT(open, menu.size());
  ASSERT_TRUE(watcher.click(menu[open].id));
  EXPECT_TRUE(wait_for([&] { return !visible_windows(program.pid()).empty(); }, 10s));

  program.terminate();
  EXPECT_EQ(program.wait(10s), 0);
}

// A headless Wayland compositor of the test's own, listening in the sandbox's runtime folder.
class Weston {
 public:
  static constexpr const char* SOCKET = "kestrelon-e2e-wayland";

  explicit Weston(const Sandbox& sandbox) : socket_(sandbox.root() / "runtime" / SOCKET) {
    std::vector<std::string> argv_text{"weston", "--backend=headless-backend.so", "--socket=" + std::string(SOCKET),
                                       "--idle-time=0", "--width=1280", "--height=1024"};
    auto env_text = sandbox.environment();
    std::vector<char*> argv, envp;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const auto log = sandbox.root() / "weston.log";
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (::posix_spawnp(&pid_, "weston", &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
  }
  ~Weston() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Weston(const Weston&) = delete;
  Weston& operator=(const Weston&) = delete;

  bool listening() const { return pid_ > 0 && fs::exists(socket_); }

 private:
  fs::path socket_;
  pid_t pid_ = -1;
};

TEST(DesktopEndToEnd, OnAWaylandDesktopItStartsWithoutAShortcutAndShowsThePage) {
  Sandbox sandbox;
  Weston weston(sandbox);
  ASSERT_TRUE(wait_for([&] { return weston.listening(); }, 30s)) << read_all(sandbox.root() / "weston.log");

  const auto screenshot = sandbox.root() / "window.png";
  const auto output = sandbox.root() / "output.txt";
  // Wayland only: no X display to fall back on. The test's session bus has no desktop portal, so there is no
  // way to register a system-wide key.
  Program program(sandbox, {},
                  {"KESTRELON_SCREENSHOT=" + screenshot.string(), "WAYLAND_DISPLAY=" + std::string(Weston::SOCKET),
                   "GDK_BACKEND=wayland", "DISPLAY="},
                  output);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(wait_for([&] { return fs::exists(screenshot) || !program.running(); }, 60s)) << read_all(output);
  ASSERT_TRUE(program.running()) << read_all(output);
  ASSERT_TRUE(wait_for([&] { return read_all(output).find("screenshot written") != std::string::npos; }, 10s));
  EXPECT_TRUE(shows_a_page(screenshot));

  // Start-up went through: the missing shortcut did not end it.
  const auto text = read_all(output);
  EXPECT_EQ(text.find("Failed to setup app"), std::string::npos) << text;

  program.terminate();
  EXPECT_EQ(program.wait(10s), 0);
}

}  // namespace
