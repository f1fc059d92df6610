// What a start's arguments ask of the application, and how they reach it: opened URLs and Dock menu items.
#include "shell/launch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/dock.hpp"
#include "shell/log.hpp"
#include "shell_headless/dock.hpp"
#include "shell_headless/headless.hpp"

namespace shell {
namespace {

TEST(ReadLaunchArguments, KeepsUrlsAsWrittenAndMakesPathsFileUrls) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string cwd;
    LaunchRequest expected;
  };
  const Row rows[] = {
      {"nothing but the program", {"/usr/bin/kestrelon-desktop"}, "/home/a", {}},
      {"no arguments at all", {}, "/home/a", {}},
      {"URLs as written, upper-case scheme kept",
       {"prog", "KESTRELON://settings/x", "webcal://h.example/a b.ics"},
       "/",
       {{"KESTRELON://settings/x", "webcal://h.example/a b.ics"}, {}}},
      {"relative and absolute paths",
       {"prog", "cal/team.ics", "../up.ics", "/abs/My Cal.ics", "./x%y.ics"},
       "/home/a/work",
       {{"file:///home/a/work/cal/team.ics", "file:///home/a/up.ics", "file:///abs/My%20Cal.ics",
         "file:///home/a/work/x%25y.ics"},
        {}}},
      {"a stray word is a path like any other", {"prog", "hello"}, "/w", {{"file:///w/hello"}, {}}},
      {"a relative path without a usable working directory is dropped", {"prog", "a.ics", "/b.ics"}, "", {{"file:///b.ics"}, {}}},
      {"arguments too long to be a link or a path are dropped",
       {"prog", std::string(64 * 1024, 'x'), "webcal://h/" + std::string(70 * 1024, 'a'), "ok.ics"},
       "/w",
       {{"file:///w/ok.ics"}, {}}},
      {"options are not paths; Dock menu items are named",
       {"prog", "--verbose", "-x", "--dock-menu=new-event", "--dock-menu=", "", "--dock-menu=new-event"},
       "/w",
       {{}, {"new-event", "", "new-event"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto request = read_launch_arguments(row.args, row.cwd);
    EXPECT_EQ(request.urls, row.expected.urls);
    EXPECT_EQ(request.dock_menu_items, row.expected.dock_menu_items);
  }
}

class LaunchRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = build_application(ShellBuilder(), nullptr);
    ASSERT_TRUE(built);
    app_.emplace(std::move(*built));
    headless::of(handle()).start(*app_, [this](const ShellHandle&, const RunEvent& event) {
      if (const auto* opened = std::get_if<OpenedEvent>(&event)) {
        opened_.push_back(opened->urls);
        from_arguments_.push_back(opened->from_arguments);
      }
    });
  }
  const ShellHandle& handle() const { return app_->handle(); }
  std::optional<Application> app_;
  std::vector<std::vector<std::string>> opened_;
  std::vector<bool> from_arguments_;
};

TEST_F(LaunchRoute, UrlsArriveAsOneOpenedEventFromArgumentsAndItemsAreChosenInOrder) {
  std::vector<std::string> actions;
  DockMenu menu{{{"new-event", "New Event", "newEvent:"}, {"other", "Other", "other:"}},
                [&](std::string_view action) { actions.emplace_back(action); }};
  ASSERT_TRUE(add_dock_menu_method(handle(), [&] { return &menu; }));

  route_launch(handle(), LaunchRequest{{"webcal://a", "file:///b.ics"}, {"other", "new-event"}});
  EXPECT_EQ(opened_, (std::vector<std::vector<std::string>>{{"webcal://a", "file:///b.ics"}}));
  EXPECT_EQ(from_arguments_, std::vector<bool>{true});
  EXPECT_EQ(actions, (std::vector<std::string>{"other:", "newEvent:"}));

  route_launch(handle(), LaunchRequest{});
  EXPECT_EQ(opened_.size(), 1u);  // nothing to open: no event
}

TEST_F(LaunchRoute, AnItemThatCannotBeChosenIsLogged) {
  route_launch(handle(), LaunchRequest{{}, {"new-event"}});
  DockMenu menu{{{"new-event", "New Event", "newEvent:"}}, [](std::string_view) {}};
  ASSERT_TRUE(add_dock_menu_method(handle(), [&] { return &menu; }));
  route_launch(handle(), LaunchRequest{{}, {"\nforged line"}});
  std::vector<std::string> errors;
  for (const auto& record : headless::of(handle()).log_records())
    if (record.level == LogLevel::Error && record.target == "shell::launch") errors.push_back(record.text);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "A Dock menu item a launcher asked for was not chosen: the application serves no Dock menu",
                        "A Dock menu item a launcher asked for was not chosen: the Dock menu has no such item"}));
}

TEST_F(LaunchRoute, TheDelegateServesOneMenuAndOnlyWhileItAnswers) {
  auto& model = headless::dock(handle());
  EXPECT_TRUE(has_application_delegate(handle()));
  EXPECT_FALSE(delegate_answers_dock_menu(handle()));
  EXPECT_FALSE(target_class_registered(handle(), "Target"));
  register_target_class(handle(), "Target");
  EXPECT_TRUE(target_class_registered(handle(), "Target"));

  DockMenu menu{{{"new-event", "New Event", "newEvent:"}}, [](std::string_view) {}};
  ASSERT_TRUE(add_dock_menu_method(handle(), [&] { return &menu; }));
  EXPECT_FALSE(add_dock_menu_method(handle(), [&] { return &menu; }));  // the class has the method now
  EXPECT_TRUE(delegate_answers_dock_menu(handle()));
  EXPECT_EQ(model.titles(), std::vector<std::string>{"New Event"});
  model.delegate_answers = false;
  EXPECT_FALSE(delegate_answers_dock_menu(handle()));
  EXPECT_FALSE(choose_dock_menu_item(handle(), "new-event"));
}

}  // namespace
}  // namespace shell
