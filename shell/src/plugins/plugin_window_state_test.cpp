/*
 * Tests the window-state plug-in by simulating successive runs of the program against one
 * temporary configuration directory. Each run builds a new application, adds the plug-in, then
 * builds an 800×600 window "main". The tests then change that window's headless geometry and send
 * a window or exit event so the plug-in saves. A scoped block ends one run before the next begins,
 * and the next run's window shows what was restored from the file. Other tests write odd or
 * unreadable files by hand and expect the window to keep its own geometry and a warning to be
 * logged.
 */
#include <fstream>
#include <functional>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "plugins/plugin_test_support.hpp"
#include "shell/plugins.hpp"
#include "shell_headless/headless.hpp"

namespace shell {
namespace {

// Names the folder under the configuration directory that holds the state file, so it also fixes
// the path that state_file builds.
constexpr const char* IDENTIFIER = "com.kestrelon.geometry";

class WindowStateTest : public ::testing::Test {
 protected:
  // One run of the program: a new application with the plug-in, and its window "main".
  struct Run {
    Application app;
    Window window;
    headless::Headless& headless() const { return headless::of(app.handle()); }
    // The model is looked up on each call; the tests write its geometry directly to stand for what
    // the user did to the window.
    std::shared_ptr<headless::WindowModel> model() const { return headless().window("main"); }
  };

  // The plug-in is added before the window is built, and the tests read restored geometry as soon
  // as this returns. Failures are only EXPECTed, so a broken step is reported with the error's
  // text.
  Run start_run(plugins::WindowStateSettings settings = {}) {
    auto context = std::make_shared<AppContext>();
    context->config.identifier = IDENTIFIER;
    auto app = build_application(ShellBuilder(), std::move(context));
    EXPECT_TRUE(app) << app.error().to_string();
    // Every run of the program finds the same configuration directory.
    headless::of(app->handle()).services().set_user_config_dir(config_.path());
    // As the setup hook does, once the application runs.
    auto added = add_plugin(app->handle(), plugins::window_state(std::move(settings)));
    EXPECT_TRUE(added) << added.error().to_string();
    WindowSettings window;
    window.label = "main";
    // The window's own size: every test that expects nothing to be restored compares against
    // 800×600.
    window.inner_size = {800, 600};
    auto built = build_window(app->handle(), window);
    EXPECT_TRUE(built) << built.error().to_string();
    return Run{std::move(*app), std::move(*built)};
  }

  // The user changes the window; the system reports it with `event`.
  static void change(const Run& run, const WindowGeometry& geometry, const WindowEvent& event) {
    // The geometry is set before the event is sent, so the plug-in finds the new values when it
    // handles the event.
    run.model()->geometry = geometry;
    run.headless().simulate_window_event("main", event);
  }

  std::filesystem::path state_file() const { return config_.path() / IDENTIFIER / ".window-state.json"; }

  // A member of the fixture, so every Run made within one test sees the same directory and it
  // outlives all of them.
  test_support::TempDir config_;
};

TEST_F(WindowStateTest, EveryKindOfStateSavedByOneRunIsRestoredByTheNext) {
  struct Case {
    const char* what;
    WindowGeometry changed;
    WindowEvent event;
    WindowGeometry restored;
  };
  // The four flags after size and position are, in order, maximized, visible, decorated and full
  // screen, as these cases show. For example, a window maximized at 1920×1080 comes back maximized
  // at 800×600.
  const std::vector<Case> cases = {
      {"moved and resized", {{1024, 700}, {40, 60}, false, true, true, false}, MovedEvent{{40, 60}},
       {{1024, 700}, {40, 60}, false, true, true, false}},
      // Restoring never hides a window: it is visible from the moment it is built.
      {"hidden without decorations, then asked to close", {{900, 650}, {10, 20}, false, false, false, false},
       CloseRequestedEvent{}, {{900, 650}, {10, 20}, false, true, false, false}},
      // Maximized and full-screen windows come back that way, and keep the size they return to.
      {"maximized", {{1920, 1080}, {0, 0}, true, true, true, false}, ResizedEvent{{1920, 1080}},
       {{800, 600}, {0, 0}, true, true, true, false}},
      {"full screen", {{1920, 1080}, {0, 0}, false, true, true, true}, ResizedEvent{{1920, 1080}},
       {{800, 600}, {0, 0}, false, true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without a file, so what the second run restores can only come from this
    // case's first run.
    std::filesystem::remove(state_file());
    {
      auto first = start_run();
      change(first, c.changed, c.event);
    }
    // The first run has ended here, so its save must already be on disk.
    ASSERT_TRUE(std::filesystem::exists(state_file()));
    auto second = start_run();
    EXPECT_EQ(second.model()->geometry, c.restored);
  }
}

TEST_F(WindowStateTest, SavesOnDestructionAndOnExitRequest) {
  {
    auto first = start_run();
    first.model()->geometry.size = {700, 500};
    // Only the destruction event is sent, with no resize or move before it, so the saved 700×500
    // shows that destruction alone writes the state.
    first.headless().simulate_window_event("main", DestroyedEvent{});
  }
  EXPECT_EQ(start_run().model()->geometry.size, (Size{700, 500}));

  {
    auto run = start_run();
    run.model()->geometry.position = {333, 222};  // no window event: only the exit request saves it
    run.headless().simulate_exit_requested(0);
  }
  EXPECT_EQ(start_run().model()->geometry.position, (Point{333, 222}));
}

TEST_F(WindowStateTest, WritesWholeFilesAndLeavesNoTemporaryBehind) {
  auto run = start_run();
  // Five saves in a row with widths 800 to 804; the last one, 804, must be what the file holds.
  for (int i = 0; i < 5; ++i) change(run, {{800.0 + i, 600}, {1, 2}, false, true, true, false}, ResizedEvent{});
  std::ifstream in(state_file());
  auto saved = Json::parse(in);
  EXPECT_EQ(saved["main"]["width"], 804);
  std::size_t files = 0;
  // Counts every entry in the identifier's folder. A temporary file left beside the state file
  // would make this more than one.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(state_file().parent_path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(WindowStateTest, ACorruptFileIsIgnoredWithALogRecord) {
  std::filesystem::create_directories(state_file().parent_path());
  // A cut-off object, an array and a bare string: none is an object of windows, so each must be
  // refused.
  for (const char* content : {"{\"main\": {\"width\": 12", "[1, 2]", "\"text\""}) {
    SCOPED_TRACE(content);
    std::ofstream(state_file()) << content;
    auto run = start_run();
    // Nothing was applied, so the window keeps its built size.
    EXPECT_EQ(run.model()->geometry.size, (Size{800, 600}));
    auto logs = run.headless().log_records();
    EXPECT_TRUE(std::ranges::any_of(logs, [](const LogRecord& record) {
      return record.level == LogLevel::Warn && record.text.find("corrupt") != std::string::npos;
    }));
  }
}

TEST_F(WindowStateTest, OnlyASmallRegularFileIsRead) {
  std::filesystem::create_directories(state_file().parent_path());
  // A good state file outside the identifier's folder. The link case below must still be ignored,
  // which shows that a link is refused for being a link, not for what it leads to.
  const auto elsewhere = config_.path() / "elsewhere.json";
  std::ofstream(elsewhere) << R"({"main": {"width": 1000, "height": 700}})";
  struct Case {
    const char* what;
    std::function<void()> prepare;
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(state_file().c_str(), 0600), 0); }},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", state_file()); }},
      {"a link to a good file", [&] { std::filesystem::create_symlink(elsewhere, state_file()); }},
      {"a directory", [&] { std::filesystem::create_directory(state_file()); }},
      {"over the bound",
       [&] {
         // Valid JSON that would give 1000×700, padded past 200 KiB, so only its size can make the
         // reader refuse it.
         std::ofstream(state_file()) << R"({"main": {"width": 1000, "height": 700, "pad": ")"
                                     << std::string(200 * 1024, ' ') << "\"}}";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all rather than remove, because the directory case leaves a directory; the link cases
    // remove only the link, not its target.
    std::filesystem::remove_all(state_file());
    c.prepare();
    auto run = start_run();
    // Every case would give 1000×700 if it were read, so 800×600 shows the file was ignored.
    EXPECT_EQ(run.model()->geometry.size, (Size{800, 600}));
    auto logs = run.headless().log_records();
    EXPECT_TRUE(std::ranges::any_of(logs, [](const LogRecord& record) {
      return record.level == LogLevel::Warn && record.text.starts_with("ignoring the window state file");
    }));
  }
}

TEST_F(WindowStateTest, AFileIsWrittenOnlyWhenTheStateChanged) {
  {
    auto first = start_run();
    // The event carries no position; the plug-in takes 50,60 from the model set just before.
    change(first, {{1000, 700}, {50, 60}, false, true, true, false}, MovedEvent{});
  }
  const auto written = std::filesystem::last_write_time(state_file());
  struct stat before {};
  ASSERT_EQ(::stat(state_file().c_str(), &before), 0);
  {
    auto second = start_run();
    // The same position that was saved, so the state the second run holds equals the file's
    // content.
    second.headless().simulate_window_event("main", MovedEvent{{50, 60}});
    second.headless().simulate_exit_requested(0);
  }
  struct stat after {};
  ASSERT_EQ(::stat(state_file().c_str(), &after), 0);
  // Comparing the inode as well as the write time also catches a rewrite that puts a new file in
  // place, which a time check alone could miss within the clock's resolution.
  EXPECT_EQ(after.st_ino, before.st_ino) << "an unchanged state is not written again";
  EXPECT_EQ(std::filesystem::last_write_time(state_file()), written);
}

TEST_F(WindowStateTest, ValuesOfTheWrongTypeAreLeftAtTheWindowsOwn) {
  std::filesystem::create_directories(state_file().parent_path());
  std::ofstream(state_file()) << R"({"main": {"width": "wide", "height": -5, "x": 7, "y": 9, "maximized": 1}})";
  auto run = start_run();
  // The width "wide" is not a number and the height is negative, so the size stays 800×600. The x
  // and y of 7 and 9 are still applied.
  EXPECT_EQ(run.model()->geometry.size, (Size{800, 600}));
  EXPECT_EQ(run.model()->geometry.position, (Point{7, 9}));
  // The value 1 is a number, not a boolean, so it is not taken as maximized.
  EXPECT_FALSE(run.model()->geometry.maximized);
}

TEST_F(WindowStateTest, OnlyTheChosenKindsAreKept) {
  {
    auto first = start_run({".window-state.json", plugins::window_state_kinds::SIZE});
    change(first, {{1000, 700}, {50, 50}, false, true, false, false}, MovedEvent{});
  }
  // This run uses the default settings, under which position and decorations are restored, so 0,0
  // and decorated show that the first run stored only the size.
  auto second = start_run();
  EXPECT_EQ(second.model()->geometry.size, (Size{1000, 700}));
  EXPECT_EQ(second.model()->geometry.position, (Point{0, 0}));
  EXPECT_TRUE(second.model()->geometry.decorated);
}

}  // namespace
}  // namespace shell
