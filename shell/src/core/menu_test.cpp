/*
 * Tests the menu model's pure helpers first: depth-first lookup by id, mnemonic stripping,
 * accelerator parsing, and the titles and accelerators of predefined roles. It then tests a
 * running headless application's menu: inserting and removing at an index, edits that are refused,
 * edits from another thread, check items being toggled, and the Quit item. The RunningMenu fixture
 * builds an application whose menu comes from sample_menu and starts the headless platform with a
 * run handler that refuses to exit. Exit events from the plug-in and from the handler are recorded
 * in trace. Every edit goes through the handle, and each test compares the application's model
 * with the menu the headless platform last received.
 */
#include "shell/menu.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell/app.hpp"
#include "shell/app_menu.hpp"
#include "shell/hotkey.hpp"
#include "shell_headless/headless.hpp"

namespace shell {
namespace {

// Only id and text are set, so the item has no submenu and no check state; its checked field reads
// back as nullopt, as the check-item test relies on.
MenuItem plain(std::string id, std::string text) { return MenuItem{.id = std::move(id), .text = std::move(text)}; }

// The id "first" appears twice, as "First" under App and as "Later" under File, which tests search
// order. "Deep" has no id, and "deep" sits below it. App's submenu holds 3 entries, the count
// quoted in the refused-edit errors.
Menu sample_menu() {
  MenuItem app_menu{.id = "app-menu", .text = "App", .submenu = std::vector<MenuItem>{
      plain("first", "First"),
      MenuItem{.id = "check", .text = "Check", .checked = true},
      MenuItem{.text = "Deep", .submenu = std::vector<MenuItem>{plain("deep", "Deep item")}},
  }};
  return Menu{{app_menu, MenuItem{.id = "file", .text = "File", .submenu = std::vector<MenuItem>{plain("first", "Later")}}}};
}

// "first" resolves to "First" because App is searched before File. "deep" is still found through
// its parent, which has no id.
TEST(MenuModel, FindsTheFirstItemWithAnIdDepthFirst) {
  const Menu menu = sample_menu();
  ASSERT_NE(find_menu_item(menu, "deep"), nullptr);
  EXPECT_EQ(find_menu_item(menu, "deep")->text, "Deep item");
  EXPECT_EQ(find_menu_item(menu, "first")->text, "First");
  EXPECT_EQ(find_menu_item(menu, "app-menu")->text, "App");
  EXPECT_EQ(find_menu_item(menu, "First"), nullptr);  // letter case counts
  EXPECT_EQ(find_menu_item(menu, ""), nullptr);       // items without an id are never found
}

// Each "&&" becomes one "&" and a single "&" is dropped. For example, "A&&&B" gives "&" from "&&",
// then "&B" gives "B", so the result is "A&B". A trailing "&" vanishes.
TEST(MenuModel, TextsDropTheMnemonicMarker) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Duplicate && Edit", "Duplicate & Edit"}, {"&File", "File"}, {"Cu&t", "Cut"}, {"A&&&B", "A&B"},
      {"plain", "plain"}, {"trailing&", "trailing"}, {"", ""}};
  for (const auto& [text, shown] : cases) EXPECT_EQ(menu_text_without_mnemonic(text), shown) << text;
}

// Modifier names are matched regardless of case and the key comes out upper-case, as the
// lower-case input shows; CmdOrCtrl becomes CONTROL.
TEST(MenuModel, AcceleratorsParse) {
  using namespace modifiers;
  const std::vector<std::pair<std::string, Accelerator>> good{
      {"CmdOrCtrl+N", {CONTROL, "N"}},
      {"CmdOrCtrl+Alt+N", {CONTROL | ALT, "N"}},
      {"cmdorctrl+shift+t", {CONTROL | SHIFT, "T"}},
      {"F11", {0, "F11"}},
      {"Ctrl+Shift+Escape", {CONTROL | SHIFT, "Escape"}},
      {"Super+1", {SUPER, "1"}},
  };
  for (const auto& [text, expected] : good) {
    auto parsed = parse_accelerator(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, expected) << text;
  }
  // An empty part is reported before a missing key. Two parts that are not modifiers count as more
  // than one key. A name that is neither a modifier nor a known key ("Hyper", "F0", "F25") is
  // reported as an unknown key.
  const std::vector<std::pair<std::string, std::string>> bad{
      {"", "the accelerator \"\" has an empty part"},
      {"CmdOrCtrl+", "the accelerator \"CmdOrCtrl+\" has an empty part"},
      {"CmdOrCtrl+Shift", "the accelerator \"CmdOrCtrl+Shift\" has no key"},
      {"A+B", "the accelerator \"A+B\" has more than one key"},
      {"CmdOrCtrl+F0", "the accelerator \"CmdOrCtrl+F0\" names an unknown key \"F0\""},
      {"F25", "the accelerator \"F25\" names an unknown key \"F25\""},
      {"Hyper+K", "the accelerator \"Hyper+K\" names an unknown key \"Hyper\""},
  };
  for (const auto& [text, error] : bad) {
    auto parsed = parse_accelerator(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), error);
  }
}

// Roles without an accelerator return nullopt and are skipped. Every listed role must still have a
// non-empty title, and the Quit title carries the application's name after its mnemonic.
TEST(MenuModel, EveryPredefinedAcceleratorParses) {
  for (auto role : {PredefinedRole::About, PredefinedRole::Services, PredefinedRole::Hide, PredefinedRole::HideOthers,
                    PredefinedRole::ShowAll, PredefinedRole::Quit, PredefinedRole::Undo, PredefinedRole::Redo,
                    PredefinedRole::Cut, PredefinedRole::Copy, PredefinedRole::Paste, PredefinedRole::SelectAll,
                    PredefinedRole::Minimize, PredefinedRole::Zoom, PredefinedRole::Fullscreen,
                    PredefinedRole::CloseWindow, PredefinedRole::BringAllToFront}) {
    if (auto accelerator = predefined_accelerator(role)) {
      EXPECT_TRUE(parse_accelerator(*accelerator).has_value()) << *accelerator;
    }
    EXPECT_FALSE(predefined_title(role, "App").empty());
  }
  EXPECT_EQ(predefined_accelerator(PredefinedRole::Fullscreen), "F11");
  EXPECT_EQ(predefined_accelerator(PredefinedRole::BringAllToFront), std::nullopt);
  EXPECT_EQ(predefined_title(PredefinedRole::Quit, "Kestrelon"), "&Quit Kestrelon");
}

// ---- the running application's menu ------------------------------------------------------------------------------

struct RunningMenu : ::testing::Test {
  // The plug-in records only ExitRequested. The run handler records it and calls prevent_exit, so
  // trace shows which of the two an exit actually reached.
  void SetUp() override {
    ShellBuilder builder;
    builder.set_menu_builder([](const ShellHandle&) -> Result<Menu> { return sample_menu(); });
    builder.add_plugin(Plugin{.name = "watcher", .on_run_event = [this](const ShellHandle&, const RunEvent& event) {
                                if (std::holds_alternative<ExitRequestedEvent>(event)) trace.push_back("plugin exit");
                              }});
    auto built = build_application(std::move(builder), nullptr);
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    app.emplace(std::move(*built));
    headless().start(*app, [this](const ShellHandle&, const RunEvent& event) {
      if (auto* exit = std::get_if<ExitRequestedEvent>(&event)) {
        trace.push_back("handler exit");
        exit->prevent_exit();
      }
    });
  }
  const ShellHandle& handle() { return app->handle(); }
  headless::Headless& headless() { return headless::of(handle()); }
  // Reads the platform's copy rather than the application's model. It dereferences the lookup and
  // its submenu unchecked, so the id must name an existing submenu.
  std::vector<std::string> ids(std::string_view submenu) {
    std::vector<std::string> out;
    const auto menu = headless().application_menu();
    for (const auto& item : *find_menu_item(*menu, submenu)->submenu) out.push_back(item.id);
    return out;
  }

  std::optional<Application> app;
  std::vector<std::string> trace;
};

// After the insert at 1, App has 4 entries, so index 4 is the end. The id-less "Deep" appears as
// "". After each edit the model and the platform's copy must match.
TEST_F(RunningMenu, InsertsAndRemovesAtAnIndexAndThePlatformGetsTheWholeMenu) {
  ASSERT_TRUE(insert_menu_item(handle(), "app-menu", 1, plain("new", "New")).has_value());
  ASSERT_TRUE(insert_menu_item(handle(), "app-menu", 4, plain("end", "End")).has_value());  // at the end
  EXPECT_EQ(ids("app-menu"), (std::vector<std::string>{"first", "new", "check", "", "end"}));
  EXPECT_EQ(application_menu(handle()), headless().application_menu());

  ASSERT_TRUE(remove_menu_item(handle(), "app-menu", 0).has_value());
  EXPECT_EQ(ids("app-menu"), (std::vector<std::string>{"new", "check", "", "end"}));
  EXPECT_EQ(application_menu(handle()), headless().application_menu());
}

// The platform failure is armed before every case. The first five cases fail validation first and
// never reach it. Insert allows an index up to the count (3) and remove allows one below it. The
// last two cases pass validation and are refused by the platform. Neither copy of the menu may
// change.
TEST_F(RunningMenu, RefusedEditsLeaveTheMenuAsItWas) {
  const auto before = application_menu(handle());
  struct Case {
    Result<void> result;
    std::string error;
  };
  headless().set_failure(headless::Operation::SetApplicationMenu, "menu refused");
  std::vector<Case> cases;
  cases.push_back({insert_menu_item(handle(), "nope", 0, plain("x", "X")), "the menu has no item `nope`"});
  cases.push_back({insert_menu_item(handle(), "first", 0, plain("x", "X")), "the menu item `first` is not a submenu"});
  cases.push_back({insert_menu_item(handle(), "app-menu", 4, plain("x", "X")),
                   "cannot insert at 4: the submenu `app-menu` has 3 entries"});
  cases.push_back({remove_menu_item(handle(), "app-menu", 3), "cannot remove entry 3: the submenu `app-menu` has 3 entries"});
  cases.push_back({set_menu_item_checked(handle(), "first", true), "the menu item `first` is not a check item"});
  cases.push_back({insert_menu_item(handle(), "app-menu", 0, plain("x", "X")), "the menu was not changed: menu refused"});
  cases.push_back({remove_menu_item(handle(), "app-menu", 0), "the menu was not changed: menu refused"});
  for (const auto& [result, error] : cases) {
    ASSERT_FALSE(result.has_value()) << error;
    EXPECT_EQ(result.error().to_string(), error);
  }
  EXPECT_EQ(application_menu(handle()), before);
  EXPECT_EQ(headless().application_menu(), before);
}

TEST_F(RunningMenu, EditsFromAnotherThreadRunOnTheMainThread) {
  // Starts as a failure, so a worker that never assigns leaves the check failing.
  Result<void> done = fail("not run");
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    done = set_menu_item_checked(handle(), "check", false);
    finished = true;
  });
  // Keeps the main loop running so the edit can execute there while the worker waits, giving up
  // after five seconds.
  ASSERT_TRUE(headless().pump_until([&] { return finished.load(); }, std::chrono::seconds(5)));
  worker.join();
  EXPECT_TRUE(done.has_value());
  EXPECT_EQ(find_menu_item(*headless().application_menu(), "check")->checked, false);
}

// "check" starts checked. The first event flips it to false before the handler reads it, and the
// second flips it back to true. "first" is no check item, so the handler sees nullopt.
TEST_F(RunningMenu, ChoosingACheckItemFlipsItsMarkBeforeTheHandlerSeesIt) {
  std::vector<std::optional<bool>> seen;
  set_menu_event_handler(handle(), [&](const ShellHandle& app, std::string_view id) {
    seen.push_back(find_menu_item(*application_menu(app), id)->checked);
  });
  headless().simulate_menu_event("check");
  headless().simulate_menu_event("check");
  headless().simulate_menu_event("first");
  EXPECT_EQ(seen, (std::vector<std::optional<bool>>{false, true, std::nullopt}));
  EXPECT_EQ(find_menu_item(*headless().application_menu(), "check")->checked, true);
}

// Copy is the platform's own work and leaves the loop running. Quit ends it with code 0 even
// though the handler would prevent exit.
TEST_F(RunningMenu, QuitEndsTheProcessWithoutAskingTheApplication) {
  headless().simulate_predefined_item(PredefinedRole::Copy);  // the platform's own work: nothing here
  EXPECT_FALSE(headless().loop_ended());
  headless().simulate_predefined_item(PredefinedRole::Quit);
  EXPECT_TRUE(headless().loop_ended());
  EXPECT_EQ(headless().exit_code(), 0);
  // The plug-ins see the end (the window-state plug-in writes its file); the refusing handler is never asked.
  EXPECT_EQ(trace, (std::vector<std::string>{"plugin exit"}));
}

}  // namespace
}  // namespace shell
