// The real program, kestrelon-desktop, under the test's display and session bus: it starts and loads its page
// whatever the desktop and its stored files are like.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "program_test_support.hpp"

// Last: X11's macros (None, Bool, Status) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using kestrelon_test::exited_with;
using kestrelon_test::Process;

class StartupEndToEnd : public kestrelon_test::ProgramFixture {
 protected:
  void SetUp() override {
    ProgramFixture::SetUp();
    std::filesystem::create_directory(dir_ / "home");
  }

  std::vector<std::string> program_env() const {
    auto all = env();
    all.push_back("HOME=" + (dir_ / "home").string());
    all.push_back("XDG_DATA_HOME=" + (dir_ / "home").string());
    all.push_back("KESTRELON_PAGE_CONSOLE=1");
    return all;
  }

  // The program, its output (the page's console among it) in `output`.
  Process start(const std::vector<std::string>& args, const std::filesystem::path& output) const {
    return Process(KESTRELON_DESKTOP_EXE, args, program_env(), kestrelon_test::Spawn{output, output, {}});
  }

  // True once the page has loaded: it reports its checks on the console. False when the program ended first.
  static bool page_loaded(Process& program, const std::filesystem::path& output) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto text = kestrelon_test::read_file(output);
      if (text.find("kestrelon-check ") != std::string::npos && text.find("\"inline-script\"") != std::string::npos)
        return true;
      if (program.wait(0ms)) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

// Another X client that holds a key chord for as long as it lives, as a desktop's own shortcut would.
class HeldChord {
 public:
  // The chord the way GDK turns "<Super><Alt>…" into modifiers: Alt is Mod1, Super the modifier that Super_L sits on.
  HeldChord(KeySym key, bool with_shift) : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    code_ = XKeysymToKeycode(display_, key);
    mask_ = modifier_of(XK_Super_L) | Mod1Mask | (with_shift ? ShiftMask : 0);
    refused_ = false;
    auto previous = XSetErrorHandler([](Display*, XErrorEvent*) {
      refused_ = true;
      return 0;
    });
    XGrabKey(display_, code_, mask_, DefaultRootWindow(display_), True, GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
    XSetErrorHandler(previous);
    held_ = !refused_;
  }
  ~HeldChord() {
    if (display_ == nullptr) return;
    XUngrabKey(display_, code_, mask_, DefaultRootWindow(display_));
    XCloseDisplay(display_);
  }
  HeldChord(const HeldChord&) = delete;
  HeldChord& operator=(const HeldChord&) = delete;

  bool held() const { return held_; }

  // Whether a press of the chord reached this client within the time.
  bool pressed_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(display_) > 0) {
        XEvent event{};
        XNextEvent(display_, &event);
        if (event.type == KeyPress && event.xkey.keycode == code_) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  unsigned modifier_of(KeySym key) const {
    const KeyCode code = XKeysymToKeycode(display_, key);
    XModifierKeymap* map = XGetModifierMapping(display_);
    unsigned mask = 0;
    for (int modifier = 0; modifier < 8 && mask == 0; ++modifier)
      for (int i = 0; i < map->max_keypermod; ++i)
        if (code != 0 && map->modifiermap[modifier * map->max_keypermod + i] == code) mask = 1u << modifier;
    XFreeModifiermap(map);
    return mask;
  }

  static inline bool refused_ = false;
  Display* display_;
  KeyCode code_ = 0;
  unsigned mask_ = 0;
  bool held_ = false;
};

TEST_F(StartupEndToEnd, AShortcutHeldByAnotherProgramLeavesTheProgramToStartAndLoadItsPage) {
  HeldChord chord(XK_d, !KESTRELON_E2E_PRODUCTION_BUILD);
  ASSERT_TRUE(chord.held()) << "the test's own client could not take the chord";
  const auto output = dir_ / "output.txt";
  auto program = start({}, output);
  ASSERT_TRUE(page_loaded(program, output)) << kestrelon_test::read_file(output);

  // The chord stayed with the other client all along: a press reaches it, not the program.
  ASSERT_EQ(std::system(KESTRELON_E2E_PRODUCTION_BUILD ? "xdotool key super+alt+d" : "xdotool key super+alt+shift+d"), 0);
  EXPECT_TRUE(chord.pressed_within(10s));
  EXPECT_FALSE(program.wait(0ms)) << "the program keeps running";

  ::kill(program.pid(), SIGTERM);
  EXPECT_TRUE(exited_with(program.wait(30s), 0)) << kestrelon_test::read_file(output);
  const auto text = kestrelon_test::read_file(output);
  EXPECT_EQ(text.find("Failed to setup app"), std::string::npos) << text;
  // The program did ask for the chord: keybinder says its grab was refused.
  EXPECT_NE(text.find(KESTRELON_E2E_PRODUCTION_BUILD ? "Binding '<Super><Alt>d' failed"
                                                     : "Binding '<Super><Alt><Shift>d' failed"),
            std::string::npos)
      << text;
}

// The user defaults file in any shape: the window comes up, a later start hands over, and neither start holds more
// memory than with a good file (a start that read the file whole would hold hundreds of MiB more).
TEST_F(StartupEndToEnd, UserDefaultsOfAnyShapeLeaveStartsAndHandOversAsUsual) {
  const auto file = dir_ / "config" / KESTRELON_IDENTIFIER / ".user-defaults.json";
  struct Row {
    const char* name;
    std::function<void()> make;
  };
  const Row rows[] = {
      {"a good file (the floor)", [&] { std::ofstream(file) << R"({"MenuBarItemShown": true})"; }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file); }},
      {"200 MiB",
       [&] {
         std::ofstream{file};
         std::filesystem::resize_file(file, 200u << 20);
       }},
      {"a folder", [&] { std::filesystem::create_directory(file); }},
      {"garbage", [&] { std::ofstream(file) << "\x01\xff{{{ not json"; }},
  };
  constexpr long MARGIN_KIB = 100 * 1024;  // far below what reading the larger shapes would take
  long first_floor = 0;
  long later_floor = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(file);
    std::filesystem::create_directories(file.parent_path());
    row.make();
    const auto output = dir_ / "output.txt";
    std::filesystem::remove(output);
    auto first = start({}, output);
    ASSERT_TRUE(page_loaded(first, output)) << kestrelon_test::read_file(output);
    auto later = start({"kestrelon://settings/calendars"}, dir_ / "later.txt");
    ASSERT_TRUE(exited_with(later.wait(60s), 0)) << kestrelon_test::read_file(dir_ / "later.txt");
    ::kill(first.pid(), SIGTERM);
    ASSERT_TRUE(exited_with(first.wait(30s), 0)) << kestrelon_test::read_file(output);
    const long first_peak = *first.peak_memory_kib();
    const long later_peak = *later.peak_memory_kib();
    if (first_floor == 0) {
      first_floor = first_peak;
      later_floor = later_peak;
    }
    std::printf("%s: peak memory of the first start %ld KiB (floor %ld), of the later start %ld KiB (floor %ld)\n",
                row.name, first_peak, first_floor, later_peak, later_floor);
    EXPECT_LT(first_peak, first_floor + MARGIN_KIB);
    EXPECT_LT(later_peak, later_floor + MARGIN_KIB);
    EXPECT_TRUE(no_process_left());
  }
}

}  // namespace
