// The status-area item as a panel sees it: through a StatusNotifierWatcher of the test's own on the test's session
// bus, and the menu the item exports over D-Bus.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtk/status_bar.hpp"
#include "gtk/status_watcher_test_support.hpp"
#include "gtk/test_support.hpp"

namespace shell::gtk {
namespace {

using namespace std::chrono_literals;
using testing::FakeStatusWatcher;
using testing::pump_for;
using testing::pump_until;

// The icons the item writes go to a cache folder of the test's own.
class GtkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/kestrelon-status-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    ::setenv("XDG_CACHE_HOME", folder_.c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

 private:
  std::filesystem::path folder_;
};
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new GtkEnvironment);  // gtest owns it

StatusMenuItem entry(std::string title, std::string action = {}, std::optional<std::string> object = std::nullopt) {
  StatusMenuItem item;
  item.title = std::move(title);
  if (!action.empty()) {
    item.action = std::move(action);
    item.target = StatusTarget::Handler;
  }
  item.represented_object = std::move(object);
  return item;
}

StatusMenuItem separator() { return StatusMenuItem{.kind = StatusMenuItem::Kind::Separator}; }

StatusMenuItem header(std::string title) {
  return StatusMenuItem{.kind = StatusMenuItem::Kind::SectionHeader, .title = std::move(title)};
}

// A row as the agenda draws it: a dimmed time label, a tab and the title.
StatusMenuItem row(const std::string& id, const std::string& label, const std::string& title) {
  StatusMenuItem item = entry(title, "showEvent:", id);
  item.attributed_title = AttributedText{label + "\t" + title, {TextRun{.start = 0, .length = label.size(),
                                                                        .colour = TextColour::SecondaryLabel}}};
  return item;
}

struct Item {
  std::shared_ptr<detail::StatusBarItemImpl> impl;
  std::vector<StatusMenuItem> chosen;
};

// An item as an application makes it; what its menu reports is kept.
std::unique_ptr<Item> make_item(const std::string& name) {
  static GtkStatusArea area("com.kestrelon.status-test");
  auto made = std::make_unique<Item>();
  detail::StatusBarCallbacks callbacks;
  callbacks.chosen = [item = made.get()](const StatusMenuItem& chosen) { item->chosen.push_back(chosen); };
  auto created = area.create_item(StatusBarItemOptions{.autosave_name = name, .icon_name = "kestrelon-test"},
                                  std::move(callbacks));
  if (!created) {
    ADD_FAILURE() << created.error().to_string();
    return nullptr;
  }
  made->impl = *created;
  return made;
}

std::vector<std::string> labels(const std::vector<FakeStatusWatcher::MenuEntry>& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu) out.push_back(e.type == "separator" ? "---" : e.label);
  return out;
}

std::vector<int> ids(const std::vector<FakeStatusWatcher::MenuEntry>& menu) {
  std::vector<int> out;
  for (const auto& e : menu) out.push_back(e.id);
  return out;
}

// The panel's copy of the menu once it reads `expected`; the exported menu follows the widgets on idle.
std::vector<FakeStatusWatcher::MenuEntry> menu_reading(FakeStatusWatcher& watcher,
                                                       const std::vector<std::string>& expected) {
  std::vector<FakeStatusWatcher::MenuEntry> menu;
  const bool read = pump_until([&] { return labels(menu = watcher.menu()) == expected; }, 10s);
  EXPECT_TRUE(read) << ::testing::PrintToString(labels(menu));
  return menu;
}

TEST(StatusItemAndThePanel, AnItemMadeBeforeAnyPanelRegistersWhenTheWatcherAppears) {
  auto item = make_item("late-panel");
  ASSERT_TRUE(item);
  ASSERT_TRUE(item->impl->set_title(AttributedText{" Standup in 5m"}));
  ASSERT_TRUE(item->impl->set_menu({header("Today"), row("s", "10:05", "Standup"), separator(), entry("Quit")}));

  // The panel starts two seconds after the application.
  pump_for(2s);
  FakeStatusWatcher watcher;
  ASSERT_TRUE(watcher.owned());
  ASSERT_TRUE(watcher.wait_registered(10s));
  EXPECT_EQ(watcher.item_text("XAyatanaLabel"), " Standup in 5m");
  EXPECT_EQ(watcher.item_text("IconName"), "kestrelon-test");
  menu_reading(watcher, {"Today", "10:05  Standup", "---", "Quit"});
}

TEST(StatusItemAndThePanel, APanelThatRestartsGetsTheItemAgain) {
  auto first = std::make_unique<FakeStatusWatcher>();
  ASSERT_TRUE(first->owned());
  auto item = make_item("restarting-panel");
  ASSERT_TRUE(item);
  ASSERT_TRUE(item->impl->set_title(AttributedText{" Lunch in 30m"}));
  ASSERT_TRUE(item->impl->set_menu({header("Today"), row("l", "11:30", "Lunch"), separator(), entry("Open", "openApp:")}));
  ASSERT_TRUE(first->wait_registered(10s));

  // The panel ends; the item is told while the panel is away (longer than the library waits before it would put
  // up an old-style tray icon), and then the panel comes back.
  first.reset();
  pump_for(500ms);
  ASSERT_TRUE(item->impl->set_title(AttributedText{" Lunch in 29m"}));
  FakeStatusWatcher second;
  ASSERT_TRUE(second.owned());
  ASSERT_TRUE(second.wait_registered(10s));
  EXPECT_EQ(second.item_text("XAyatanaLabel"), " Lunch in 29m");
  const auto menu = menu_reading(second, {"Today", "11:30  Lunch", "---", "Open"});
  ASSERT_TRUE(second.click(menu[3].id));
  ASSERT_TRUE(pump_until([&] { return !item->chosen.empty(); }, 10s));
  EXPECT_EQ(item->chosen.back().action, "openApp:");
}

// An item that a panel has taken.
class ShownItem : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(watcher.owned());
    item = make_item(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(item);
    ASSERT_TRUE(watcher.wait_registered(10s));
  }

  FakeStatusWatcher watcher;
  std::unique_ptr<Item> item;
};

// A fill changes the menu in place: the panel keeps its entries (the same ids) where the drawing is the same, and
// an entry that changes keeps its id too.
TEST_F(ShownItem, AFillChangesOnlyWhatChanged) {
  const auto fixed = std::vector<StatusMenuItem>{separator(), entry("Open", "openApp:"), entry("Quit")};
  const auto menu_of = [&](std::vector<StatusMenuItem> rows) {
    std::vector<StatusMenuItem> menu{header("Today")};
    menu.insert(menu.end(), rows.begin(), rows.end());
    menu.insert(menu.end(), fixed.begin(), fixed.end());
    return menu;
  };

  ASSERT_TRUE(item->impl->set_menu(
      menu_of({row("a", "9:00", "Alpha"), row("b", "9:30", "Beta"), row("c", "10:00", "Gamma")})));
  const auto before = menu_reading(watcher, {"Today", "9:00  Alpha", "9:30  Beta", "10:00  Gamma", "---", "Open",
                                             "Quit"});

  // One label changes (a minute's refill): the same entries, one new label.
  ASSERT_TRUE(item->impl->set_menu(
      menu_of({row("a", "Now", "Alpha"), row("b", "9:30", "Beta"), row("c", "10:00", "Gamma")})));
  const auto relabelled = menu_reading(watcher, {"Today", "Now  Alpha", "9:30  Beta", "10:00  Gamma", "---", "Open",
                                                 "Quit"});
  EXPECT_EQ(ids(relabelled), ids(before));

  // The first event ends: its entry goes, the others stay.
  ASSERT_TRUE(item->impl->set_menu(menu_of({row("b", "9:30", "Beta"), row("c", "10:00", "Gamma")})));
  const auto shorter = menu_reading(watcher, {"Today", "9:30  Beta", "10:00  Gamma", "---", "Open", "Quit"});
  auto expected = ids(before);
  expected.erase(expected.begin() + 1);
  EXPECT_EQ(ids(shorter), expected);

  // Another event takes the place of the first, drawn alike: the entry stays and acts for the new event.
  ASSERT_TRUE(item->impl->set_menu(menu_of({row("b2", "9:30", "Beta"), row("c", "10:00", "Gamma")})));
  ASSERT_TRUE(watcher.click(shorter[1].id));
  ASSERT_TRUE(pump_until([&] { return !item->chosen.empty(); }, 10s));
  EXPECT_EQ(item->chosen.back().represented_object, "b2");
  EXPECT_EQ(ids(watcher.menu()), ids(shorter));
}

// A row with a submenu, and a check item whose mark the user changed before the next fill.
TEST_F(ShownItem, SubmenusAndCheckMarksFollowTheFill) {
  StatusMenuItem joinable = row("j", "Now", "Review");
  joinable.action.clear();
  joinable.target = StatusTarget::None;
  joinable.represented_object.reset();
  joinable.submenu = std::vector<StatusMenuItem>{entry("Join Call", "joinCall:", "j"), entry("Show", "showEvent:", "j")};
  StatusMenuItem toggle = entry("Show Event Title", "toggleTitleShown:");
  toggle.id = "toggle";
  toggle.checked = true;
  const std::vector<StatusMenuItem> menu{header("Today"), joinable, separator(), toggle};
  ASSERT_TRUE(item->impl->set_menu(menu));
  auto drawn = menu_reading(watcher, {"Today", "Now  Review", "---", "Show Event Title"});
  ASSERT_EQ(drawn[1].children.size(), 2u);
  EXPECT_EQ(drawn[1].children[0].label, "Join Call");
  EXPECT_TRUE(drawn[1].children[0].visible);
  EXPECT_TRUE(drawn[1].children[1].visible);
  ASSERT_TRUE(watcher.click(drawn[1].children[0].id));
  ASSERT_TRUE(pump_until([&] { return item->chosen.size() == 1; }, 10s));
  EXPECT_EQ(item->chosen[0].action, "joinCall:");
  EXPECT_EQ(item->chosen[0].represented_object, "j");

  // The user's click turns the mark off in the widget; the application keeps it on and fills again.
  ASSERT_TRUE(watcher.click(drawn[3].id));
  ASSERT_TRUE(pump_until([&] { return item->chosen.size() == 2; }, 10s));
  EXPECT_EQ(item->chosen[1].action, "toggleTitleShown:");
  ASSERT_TRUE(pump_until([&] { return watcher.menu()[3].toggle_state == 0; }, 10s));
  ASSERT_TRUE(item->impl->set_menu(menu));
  EXPECT_TRUE(pump_until([&] { return watcher.menu()[3].toggle_state == 1; }, 10s));
  // Set directly, the mark changes without the item's action.
  ASSERT_TRUE(item->impl->set_item_checked("toggle", false));
  EXPECT_TRUE(pump_until([&] { return watcher.menu()[3].toggle_state == 0; }, 10s));
  EXPECT_EQ(item->chosen.size(), 2u);
  EXPECT_FALSE(item->impl->set_item_checked("no-such-item", true));
}

}  // namespace
}  // namespace shell::gtk
