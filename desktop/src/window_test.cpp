/*
 * Drives the main window module on a headless shell and checks the results in the shell's window
 * model. Each test starts a fresh app with both managed flags registered, then calls the openers
 * or injects close, resize and other window events, as well as failures of single shell
 * operations. It then checks the model's visibility, full-screen state, focus and show count, the
 * module's error log and the error reports. Tables cover the three openers, sequences of close and
 * full-screen events, the placement of the window buttons, and missing views. A threaded test
 * checks that openers on several threads build one window.
 */
#include "window.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/reporting.hpp"
#include "shell_headless/headless.hpp"
#include "test_app.hpp"

namespace kestrelon_desktop_lib::window {
namespace {

using shell::headless::Operation;
using testing::logged;

// Matches LOG_TARGET in window.cpp, so only that module's error lines are compared.
constexpr std::string_view TARGET = "kestrelon_desktop_lib::window";

// open_on_main_thread and on_main_window_event look up both states. The fixture's accessors
// dereference them without a check, so they must be registered here.
shell::Application start_window_app() {
  shell::ShellBuilder builder;
  builder.register_managed_state<StartupFinished>();
  builder.register_managed_state<HideAfterFullScreen>();
  return testing::start_app(std::move(builder));
}

class MainWindow : public ::testing::Test {
 protected:
  // Each test gets its own app, so windows, flags and injected failures do not carry over between
  // tests.
  shell::Application app_ = start_window_app();
  const shell::ShellHandle& handle() const { return app_.handle(); }
  shell::headless::Headless& headless() const { return shell::headless::of(handle()); }
  // This is null while no window labelled "main" exists; the opener table relies on that to check
  // whether the window was built.
  std::shared_ptr<shell::headless::WindowModel> model() const { return headless().window("main"); }
  std::atomic<bool>& hide_after() const { return shell::managed_state<HideAfterFullScreen>(handle())->value; }
  std::atomic<bool>& startup_finished() const { return shell::managed_state<StartupFinished>(handle())->value; }
};

TEST_F(MainWindow, IsBuiltWithEverySettingOfTheApplication) {
  ASSERT_TRUE(open_main_window(handle()).has_value());

  ASSERT_EQ(headless().window_labels(), std::vector<std::string>{"main"});
  const auto& settings = model()->settings;
  EXPECT_EQ(settings.label, "main");
  EXPECT_EQ(settings.url, "index.html");
  EXPECT_EQ(settings.inner_size, (shell::Size{1400, 900}));
  EXPECT_EQ(settings.min_inner_size, (shell::Size{800, 600}));
  EXPECT_EQ(settings.title, "");
  EXPECT_EQ(settings.title_bar_style, shell::TitleBarStyle::Overlay);
  EXPECT_FALSE(settings.hidden_title);
  EXPECT_TRUE(settings.transparent);
  EXPECT_TRUE(settings.center);
  EXPECT_TRUE(settings.visible);
  EXPECT_EQ(settings.traffic_light_position, (shell::Point{18.0, 26.0}));
  EXPECT_FALSE(settings.drag_drop_handler);
  EXPECT_FALSE(settings.allow_link_preview);

  EXPECT_TRUE(model()->geometry.visible);
  // The window itself is made opaque with the system background; the web view stays transparent.
  EXPECT_EQ(model()->native->opaque(), true);
  EXPECT_TRUE(model()->native->background_color_set());
  // Its handler is in place: a close is refused.
  EXPECT_FALSE(headless().simulate_close_requested("main"));
}

// When native_window() fails, opening still succeeds and the close handler is still registered.
// Only the opaque background is skipped, so opaque() stays unset.
TEST_F(MainWindow, WithoutItsNativeWindowIsStillBuiltAndOpened) {
  headless().set_failure(Operation::NativeWindow, "no native window");
  EXPECT_TRUE(open_main_window(handle()).has_value());
  ASSERT_NE(model(), nullptr);
  EXPECT_EQ(model()->native->opaque(), std::nullopt);
  EXPECT_FALSE(model()->native->background_color_set());
  EXPECT_FALSE(headless().simulate_close_requested("main"));
}

// ---- the openers --------------------------------------------------------------------------------------------

enum class Opener { Open, Show, AfterStartup };
// The window's state before the opener runs: never built, built and then hidden through a refused
// close, or built and shown.
enum class Prior { Absent, Hidden, Shown };

struct OpenerCase {
  const char* name;
  Opener opener;
  bool startup_finished;
  Prior prior;
  // The headless operation set to fail before the opener runs.
  std::optional<Operation> failing;  // fails with "no display"
  // expected afterwards
  bool exists;
  bool visible;
  bool focused;
  // Counted against show_count before the opener. Building a window does not count as a show.
  int shows;                            // show calls on an existing window
  std::optional<std::string> returned;  // the error open_main_window returns
  std::optional<std::string> logged;    // the error log of the opener
  bool reported;
};

class Openers : public MainWindow, public ::testing::WithParamInterface<OpenerCase> {};

TEST_P(Openers, ActOnTheWindowAsTheTableSays) {
  const auto& c = GetParam();
  if (c.prior != Prior::Absent) {
    ASSERT_TRUE(open_main_window(handle()).has_value());
    // The window is not in full screen, so the close handler hides it at once.
    if (c.prior == Prior::Hidden) {
      ASSERT_FALSE(headless().simulate_close_requested("main"));
    }
  }
  // Only open_main_window_after_startup reads this flag. Setting it after the window is built
  // keeps the setup independent of it.
  startup_finished() = c.startup_finished;
  if (c.failing) headless().set_failure(*c.failing, "no display");
  // Lines logged by the setup are counted here and removed below, so only the opener's own lines
  // are compared.
  const auto logs_before = logged(headless(), shell::LogLevel::Error, TARGET).size();
  const int shows_before = model() ? model()->show_count : 0;

  std::optional<std::string> returned;
  switch (c.opener) {
    case Opener::Open:
      if (auto opened = open_main_window(handle()); !opened) returned = opened.error().to_string();
      break;
    case Opener::Show:
      show_window(handle());
      break;
    case Opener::AfterStartup:
      open_main_window_after_startup(handle());
      break;
  }
  headless().pump();

  EXPECT_EQ(returned, c.returned);
  ASSERT_EQ(model() != nullptr, c.exists);
  EXPECT_EQ(headless().window_labels().size(), c.exists ? 1u : 0u);
  if (c.exists) {
    EXPECT_EQ(model()->geometry.visible, c.visible);
    EXPECT_EQ(model()->focused, c.focused);
    EXPECT_EQ(model()->show_count - shows_before, c.shows);
  }
  // One expected line at most. A failed opener logs exactly once, with the wording of that opener.
  auto logs = logged(headless(), shell::LogLevel::Error, TARGET);
  logs.erase(logs.begin(), logs.begin() + static_cast<std::ptrdiff_t>(logs_before));
  if (c.logged) {
    EXPECT_EQ(logs, std::vector<std::string>{*c.logged});
  } else {
    EXPECT_TRUE(logs.empty());
  }
  // Only show_window reports. The report carries the injected message as its text and as the whole
  // of its chain.
  const auto reports = headless().error_reports();
  if (c.reported) {
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, shell::ReportLevel::Error);
    EXPECT_EQ(reports[0].message, "no display");
    EXPECT_EQ(reports[0].chain, std::vector<std::string>{"no display"});
  } else {
    EXPECT_TRUE(reports.empty());
  }
}

constexpr auto kNone = std::nullopt;
const std::string kNoDisplay = "no display";

// Points worth noting in the table. When showing fails, the show is not counted and the window
// stays hidden. When focus fails, the show has already happened, so the window is visible but
// unfocused, and the error is still returned. Before start-up has finished, the after-startup
// opener neither shows a hidden window nor tries a build, so an injected build failure is never
// reached.
INSTANTIATE_TEST_SUITE_P(
    Table, Openers,
    ::testing::Values(
        // open_main_window returns its error.
        OpenerCase{"OpenBuilds", Opener::Open, false, Prior::Absent, kNone, true, true, false, 0, kNone, kNone, false},
        OpenerCase{"OpenShowsHidden", Opener::Open, false, Prior::Hidden, kNone, true, true, true, 1, kNone, kNone, false},
        OpenerCase{"OpenFocusesShown", Opener::Open, true, Prior::Shown, kNone, true, true, true, 1, kNone, kNone, false},
        OpenerCase{"OpenBuildFails", Opener::Open, true, Prior::Absent, Operation::BuildWindow, false, false, false, 0,
                   kNoDisplay, kNone, false},
        OpenerCase{"OpenShowFails", Opener::Open, true, Prior::Hidden, Operation::Show, true, false, false, 0,
                   kNoDisplay, kNone, false},
        OpenerCase{"OpenFocusFails", Opener::Open, true, Prior::Hidden, Operation::Focus, true, true, false, 1,
                   kNoDisplay, kNone, false},
        // show_window logs and reports.
        OpenerCase{"ShowBuilds", Opener::Show, false, Prior::Absent, kNone, true, true, false, 0, kNone, kNone, false},
        OpenerCase{"ShowShowsHidden", Opener::Show, false, Prior::Hidden, kNone, true, true, true, 1, kNone, kNone, false},
        OpenerCase{"ShowBuildFails", Opener::Show, false, Prior::Absent, Operation::BuildWindow, false, false, false,
                   0, kNone, "Failed to show the window: no display", true},
        OpenerCase{"ShowShowFails", Opener::Show, true, Prior::Hidden, Operation::Show, true, false, false, 0, kNone,
                   "Failed to show the window: no display", true},
        // open_main_window_after_startup waits for start-up, then logs without a report.
        OpenerCase{"AfterStartupEarlyAbsent", Opener::AfterStartup, false, Prior::Absent, kNone, false, false, false,
                   0, kNone, kNone, false},
        OpenerCase{"AfterStartupEarlyHidden", Opener::AfterStartup, false, Prior::Hidden, kNone, true, false, false, 0,
                   kNone, kNone, false},
        OpenerCase{"AfterStartupEarlyBuildWouldFail", Opener::AfterStartup, false, Prior::Absent,
                   Operation::BuildWindow, false, false, false, 0, kNone, kNone, false},
        OpenerCase{"AfterStartupBuilds", Opener::AfterStartup, true, Prior::Absent, kNone, true, true, false, 0, kNone,
                   kNone, false},
        OpenerCase{"AfterStartupShowsHidden", Opener::AfterStartup, true, Prior::Hidden, kNone, true, true, true, 1,
                   kNone, kNone, false},
        OpenerCase{"AfterStartupBuildFails", Opener::AfterStartup, true, Prior::Absent, Operation::BuildWindow, false,
                   false, false, 0, kNone, "Failed to open the window: no display", false},
        OpenerCase{"AfterStartupFocusFails", Opener::AfterStartup, true, Prior::Shown, Operation::Focus, true, true,
                   false, 1, kNone, "Failed to open the window: no display", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed build leaves no window and nothing that blocks a retry, so the next call builds
// normally once the failure is cleared.
TEST_F(MainWindow, AFailedBuildIsTriedAgainByTheNextOpener) {
  headless().set_failure(Operation::BuildWindow, "no display");
  EXPECT_FALSE(open_main_window(handle()).has_value());
  EXPECT_TRUE(headless().window_labels().empty());
  headless().clear_failure(Operation::BuildWindow);
  EXPECT_TRUE(open_main_window(handle()).has_value());
  EXPECT_EQ(headless().window_labels(), std::vector<std::string>{"main"});
}

TEST_F(MainWindow, OpenersOnSeveralThreadsBuildOneWindow) {
  constexpr int kThreads = 8;
  // The flag is set so that the after-startup opener acts as well instead of returning early.
  startup_finished() = true;
  // The latch releases all threads together, to make their calls overlap as much as possible. i %
  // 3 spreads them over the three openers.
  std::latch go(kThreads);
  std::atomic<int> done{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      switch (i % 3) {
        case 0:
          if (!open_main_window(handle())) ++failures;
          break;
        case 1:
          show_window(handle());
          break;
        default:
          open_main_window_after_startup(handle());
      }
      ++done;
    });
  }
  // Openers on other threads wait in run_on_main_and_wait for this thread to pump the loop. So it
  // pumps until every thread is done, and joins them only after that.
  EXPECT_TRUE(headless().pump_until([&] { return done == kThreads; }));
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(headless().window_labels(), std::vector<std::string>{"main"});
  // One call built it; every other call found it and showed it again.
  EXPECT_EQ(model()->show_count, kThreads - 1);
  EXPECT_TRUE(logged(headless(), shell::LogLevel::Error, TARGET).empty());
}

// With the loop ended, run_on_main_and_wait fails, so open_main_window returns an error from a
// foreign thread and no window is built.
TEST_F(MainWindow, AnOpenerOffTheMainThreadFailsOnceTheLoopHasEnded) {
  headless().end_loop();
  std::optional<std::string> error;
  std::thread([&] {
    auto opened = open_main_window(handle());
    if (!opened) error = opened.error().to_string();
  }).join();
  EXPECT_TRUE(error.has_value());
  EXPECT_TRUE(headless().window_labels().empty());
}

// ---- close and full screen ----------------------------------------------------------------------------------

enum class Step {
  Close,              // the user closes the window
  Resize,             // the system reports a resize
  Open,               // window::open_main_window
  SystemFullscreen,   // the system has the window in full screen
  SystemWindowed,     // the system has the window out of full screen
  FailQuery,          // the full-screen query fails from now on
  FailHide,           // hiding fails from now on
  FailLeave,          // leaving full screen fails from now on
  // These must change neither visibility nor the pending hide: the handler acts only on close and
  // resize.
  OtherEvents,        // moved, focus, scale factor, theme, drag and drop, destroyed
};

// One step and the expected visibility, full-screen state and pending hide after it.
struct After {
  Step step;
  bool visible;
  bool fullscreen;
  bool hide_pending;
};

struct CloseSequence {
  const char* name;
  std::vector<After> steps;
};

class CloseSequences : public MainWindow, public ::testing::WithParamInterface<CloseSequence> {};

// Opens the window once, then applies each step, pumps, and checks the model after every step. The
// trace names the failing step.
TEST_P(CloseSequences, FollowTheTableOfEvents) {
  ASSERT_TRUE(open_main_window(handle()).has_value());
  int index = 0;
  for (const auto& after : GetParam().steps) {
    SCOPED_TRACE(::testing::Message() << "step " << index++);
    switch (after.step) {
      case Step::Close:
        EXPECT_FALSE(headless().simulate_close_requested("main")) << "the close must be refused";
        break;
      case Step::Resize:
        headless().simulate_window_event("main", shell::ResizedEvent{{1400, 900}});
        break;
      case Step::Open:
        EXPECT_TRUE(open_main_window(handle()).has_value());
        break;
      case Step::SystemFullscreen:
        // Sets the model's flag directly, without any event, so the handler sees it only through
        // its next full-screen query.
        model()->geometry.fullscreen = true;
        break;
      case Step::SystemWindowed:
        model()->geometry.fullscreen = false;
        break;
      case Step::FailQuery:
        headless().set_failure(Operation::IsFullscreen, "query failed");
        break;
      case Step::FailHide:
        headless().set_failure(Operation::Hide, "hide failed");
        break;
      case Step::FailLeave:
        headless().set_failure(Operation::SetFullscreen, "leave failed");
        break;
      case Step::OtherEvents:
        for (const shell::WindowEvent& event :
             std::array<shell::WindowEvent, 6>{shell::MovedEvent{{1, 2}}, shell::FocusedEvent{true},
                                               shell::ScaleFactorChangedEvent{2.0}, shell::ThemeChangedEvent{},
                                               shell::DragDropEvent{}, shell::DestroyedEvent{}})
          headless().simulate_window_event("main", event);
        break;
    }
    headless().pump();
    ASSERT_NE(model(), nullptr);
    EXPECT_EQ(model()->geometry.visible, after.visible);
    EXPECT_EQ(model()->geometry.fullscreen, after.fullscreen);
    EXPECT_EQ(hide_after().load(), after.hide_pending);
  }
}

// Key sequences in the table. A close in full screen calls set_fullscreen(false), sets the flag,
// and keeps the window visible. A resize while the system still reports full screen leaves the
// flag pending; the first resize out of full screen hides and clears it. A failed query counts as
// windowed on close, so the window hides, but as full screen on resize, so nothing happens. The
// flag is cleared even when the deferred hide fails.
INSTANTIATE_TEST_SUITE_P(
    Table, CloseSequences,
    ::testing::Values(
        CloseSequence{"CloseHides", {{Step::Close, false, false, false}, {Step::Open, true, false, false}}},
        CloseSequence{"ResizeWithNothingPendingKeepsItShown", {{Step::Resize, true, false, false}}},
        CloseSequence{"CloseInFullScreenHidesOnTheFirstResizeOutOfIt",
                      {{Step::SystemFullscreen, true, true, false},
                       {Step::Close, true, false, true},
                       // The transition is still running: the system reports full screen on this resize.
                       {Step::SystemFullscreen, true, true, true},
                       {Step::Resize, true, true, true},
                       {Step::SystemWindowed, true, false, true},
                       {Step::Resize, false, false, false},
                       {Step::Resize, false, false, false}}},
        CloseSequence{"OpeningWhileLeavingCancelsTheHide",
                      {{Step::SystemFullscreen, true, true, false},
                       {Step::Close, true, false, true},
                       {Step::Open, true, false, false},
                       {Step::Resize, true, false, false}}},
        CloseSequence{"OtherEventsChangeNothing",
                      {{Step::SystemFullscreen, true, true, false},
                       {Step::Close, true, false, true},
                       {Step::OtherEvents, true, false, true},
                       {Step::Resize, false, false, false},
                       {Step::OtherEvents, false, false, false}}},
        CloseSequence{"FailedQueryOnCloseCountsAsWindowed",
                      {{Step::SystemFullscreen, true, true, false},
                       {Step::FailQuery, true, true, false},
                       {Step::Close, false, true, false}}},
        CloseSequence{"FailedQueryOnResizeCountsAsFullScreen",
                      {{Step::SystemFullscreen, true, true, false},
                       {Step::Close, true, false, true},
                       {Step::FailQuery, true, false, true},
                       {Step::Resize, true, false, true}}},
        CloseSequence{"FailedHideOnCloseIsIgnored", {{Step::FailHide, true, false, false}, {Step::Close, true, false, false}}},
        CloseSequence{"FailedLeaveIsIgnoredAndTheHideStaysPending",
                      {{Step::SystemFullscreen, true, true, false},
                       {Step::FailLeave, true, true, false},
                       {Step::Close, true, true, true},
                       {Step::Resize, true, true, true},
                       {Step::SystemWindowed, true, false, true},
                       {Step::Resize, false, false, false}}},
        CloseSequence{"FailedDeferredHideStillClearsTheFlag",
                      {{Step::SystemFullscreen, true, true, false},
                       {Step::Close, true, false, true},
                       {Step::FailHide, true, false, true},
                       {Step::Resize, true, false, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the window buttons -------------------------------------------------------------------------------------

struct ButtonCase {
  const char* name;
  double window_height;
  shell::Size button;
  // Given in the order close, minimise, zoom. Spacing is taken from the first two, so the zoom
  // position given here does not affect the result.
  std::array<double, 3> xs;  // close, minimise, zoom as the system placed them
  // expected
  double area_height;
  double area_y;
  std::array<double, 3> placed_xs;
};

class ButtonPlacement : public MainWindow, public ::testing::WithParamInterface<ButtonCase> {};

constexpr std::array kButtons{shell::WindowButton::Close, shell::WindowButton::Miniaturize, shell::WindowButton::Zoom};
// Each button gets its own y, to check that placement moves x only.
constexpr std::array kButtonYs{6.0, 5.5, 7.0};
// The area's x and width must come through unchanged; only its y and height are set.
constexpr shell::Rect kArea{{3, 700}, {1400, 28}};

// Worked example, SystemLayout. The height is 16 + 26 = 42, and the area's y is 928 - 42 = 886.
// The spacing is 27 - 7 = 20, so the buttons go to 18, 38 and 58. In RightToLeft the spacing is
// negative, -20, which gives 18, -2 and -22.
TEST_P(ButtonPlacement, PutsTheButtonsAtTheInsetOnEveryResize) {
  const auto& c = GetParam();
  ASSERT_TRUE(open_main_window(handle()).has_value());
  auto native = model()->native;
  // Only the frame's height feeds the area's y; the origin plays no part.
  native->set_frame({{100, 50}, {1400, c.window_height}});
  // The close button's superview's superview: the container that place_window_buttons resizes.
  auto area = native->title_bar()->superview();
  ASSERT_NE(area, nullptr);
  area->set_frame(kArea);
  for (std::size_t i = 0; i < kButtons.size(); ++i)
    native->button(kButtons[i])->set_frame({{c.xs[i], kButtonYs[i]}, c.button});

  // The second resize must give the same frames as the first, so repeated resizes do not drift.
  for (int resize = 0; resize < 2; ++resize) {
    headless().simulate_window_event("main", shell::ResizedEvent{{1400, c.window_height}});
    const auto placed = area->frame();
    EXPECT_EQ(placed, (shell::Rect{{kArea.origin.x, c.area_y}, {kArea.size.width, c.area_height}}));
    for (std::size_t i = 0; i < kButtons.size(); ++i)
      EXPECT_EQ(native->button(kButtons[i])->frame(), (shell::Rect{{c.placed_xs[i], kButtonYs[i]}, c.button}))
          << "button " << i << " after resize " << resize;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ButtonPlacement,
    ::testing::Values(ButtonCase{"SystemLayout", 928, {14, 16}, {7, 27, 47}, 42, 886, {18, 38, 58}},
                      ButtonCase{"SmallWindowWideSpacing", 600, {12, 12}, {10, 40, 70}, 38, 562, {18, 48, 78}},
                      ButtonCase{"Fractions", 1000.5, {14, 15.5}, {0, 22.5, 45}, 41.5, 959, {18, 40.5, 63}},
                      ButtonCase{"RightToLeft", 900, {14, 16}, {60, 40, 20}, 42, 858, {18, -2, -22}}),
    [](const auto& info) { return std::string(info.param.name); });

enum class Missing { Close, Minimise, Zoom, Superview, SuperviewsSuperview, NativeWindow };

class MissingNode : public MainWindow, public ::testing::WithParamInterface<Missing> {};

TEST_P(MissingNode, LeavesTheButtonsWhereTheyAreAndStillHides) {
  ASSERT_TRUE(open_main_window(handle()).has_value());
  auto native = model()->native;
  auto title_bar = native->title_bar();
  auto area = title_bar->superview();
  const auto area_before = area->frame();
  std::vector<shell::Rect> buttons_before;
  for (auto which : kButtons) buttons_before.push_back(native->button(which)->frame());
  // Kept before any removal, so that its frame can still be checked after it is taken out of the
  // window.
  auto close_button = native->button(shell::WindowButton::Close);

  // Each case removes one link that place_window_buttons or native_window() needs, so the
  // placement returns before it moves anything.
  switch (GetParam()) {
    case Missing::Close:
      native->remove_button(shell::WindowButton::Close);
      break;
    case Missing::Minimise:
      native->remove_button(shell::WindowButton::Miniaturize);
      break;
    case Missing::Zoom:
      native->remove_button(shell::WindowButton::Zoom);
      break;
    case Missing::Superview:
      close_button->set_superview(nullptr);
      break;
    case Missing::SuperviewsSuperview:
      title_bar->set_superview(nullptr);
      break;
    case Missing::NativeWindow:
      headless().set_failure(Operation::NativeWindow, "no native window");
      break;
  }
  // A close in full screen is pending, so the resize still has its second half to do.
  model()->geometry.fullscreen = true;
  EXPECT_FALSE(headless().simulate_close_requested("main"));
  headless().simulate_window_event("main", shell::ResizedEvent{{1400, 900}});

  EXPECT_EQ(area->frame(), area_before);
  for (std::size_t i = 0; i < kButtons.size(); ++i) {
    auto view = kButtons[i] == shell::WindowButton::Close ? close_button : native->button(kButtons[i]);
    if (view) {
      EXPECT_EQ(view->frame(), buttons_before[i]) << "button " << i;
    }
  }
  // The hide runs after the placement regardless of whether the placement returned early, so the
  // window is hidden and the flag cleared in every case.
  EXPECT_FALSE(model()->geometry.visible);
  EXPECT_FALSE(hide_after());
}

INSTANTIATE_TEST_SUITE_P(Nodes, MissingNode,
                         ::testing::Values(Missing::Close, Missing::Minimise, Missing::Zoom, Missing::Superview,
                                           Missing::SuperviewsSuperview, Missing::NativeWindow));

}  // namespace
}  // namespace kestrelon_desktop_lib::window
