// What a start's arguments ask of the application, and how they reach it: opened URLs and Dock menu items.
#include "shell/launch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/dock.hpp"
#include "shell/log.hpp"
#include "shell_headless/dock.hpp"
#include "shell_headless/headless.hpp"
#include "plugins/plugin_test_support.hpp"

namespace shell {
namespace {

// The application's own schemes. A word that starts with one of these and a colon is read as a URL
// even without "//", as "Webcal:opaque" below shows. Any other scheme needs "//" to count as a
// URL.
const std::vector<std::string> LINK_SCHEMES{"kestrelon", "webcal"};

// Each row gives the whole argument vector, whose first entry is skipped as the program, and the
// working directory. It also gives the expected URLs, Dock menu ids and ignored lines. Paths
// become file URLs resolved against the working directory, while URLs keep their text as written,
// including an upper-case scheme.
TEST(ReadLaunchArguments, KeepsUrlsAsWrittenAndMakesPathsFileUrls) {
  // A folder of the test's own where "link" leads to "real/sub", for paths that the kernel resolves.
  test_support::TempDir dir;
  // canonical takes any link out of the temporary folder's own path, so base matches what the
  // resolution produces after following links.
  const auto real = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(real / "real" / "sub");
  // With link leading to real/sub, "link/../team.ics" goes up from the target and lands on
  // real/team.ics, not next to link itself.
  std::filesystem::create_directory_symlink(real / "real" / "sub", real / "link");
  const std::string cwd = real.string();
  const std::string base = file_url_from_path(real);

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
       {"prog", "KESTRELON://settings/x", "webcal://h.example/a b.ics", "Webcal:opaque"},
       "/",
       {{"KESTRELON://settings/x", "webcal://h.example/a b.ics", "Webcal:opaque"}, {}, {}}},
      {"relative and absolute paths",
       {"prog", "cal/team.ics", "../up.ics", "/abs/My Cal.ics", "./x%y.ics"},
       "/home/a/work",
       {{"file:///home/a/work/cal/team.ics", "file:///home/a/up.ics", "file:///abs/My%20Cal.ics",
         "file:///home/a/work/x%25y.ics"},
        {},
        {}}},
      {"\"..\" after a link leaves the link's target, as the kernel does",
       {"prog", "link/../team.ics", cwd + "/link/../abs.ics", "link/.."},
       cwd,
       {{base + "/real/team.ics", base + "/real/abs.ics", base + "/real"}, {}, {}}},
      {"a word with a colon is a URL only with an authority or a scheme of the application's",
       {"prog", "team:standup.ics", "mailto:a@b.example", "https://calendars.example/x.ics", "other://h/x"},
       "/w",
       {{"file:///w/team:standup.ics", "file:///w/mailto:a@b.example", "https://calendars.example/x.ics",
         "other://h/x"},
        {},
        {}}},
      {"a file URL of a relative path is a path; of an absolute one, a URL",
       {"prog", "file:notes.ics", "file:/abs/team.ics", "file:///abs/other.ics"},
       "/w",
       {{"file:///w/file:notes.ics", "file:/abs/team.ics", "file:///abs/other.ics"}, {}, {}}},
      {"a stray word is a path like any other", {"prog", "hello"}, "/w", {{"file:///w/hello"}, {}, {}}},
      {"a relative path without a usable working directory is dropped",
       {"prog", "a.ics", "/b.ics"},
       "",
       {{"file:///b.ics"}, {}, {}}},
      {"a path that is not UTF-8 is a file's name like any other",
       {"prog", "caf\xe9.ics"},
       "/w",
       {{"file:///w/caf%E9.ics"}, {}, {}}},
      {"a link that is not UTF-8 is left out with a redacted line",
       {"prog", "kestrelon://settings/x?token=s3cret#\xff", "webcal://h/\xc3", "ok.ics"},
       "/w",
       {{"file:///w/ok.ics"},
        {},
        {"Ignoring a link that is not valid UTF-8: kestrelon://settings/x?token=<redacted>",
         "Ignoring a link that is not valid UTF-8: webcal://h/%EF%BF%BD"}}},
      {"arguments too long to be a link or a path are left out with a line",
       {"prog", std::string(5000, 'x'), "webcal://h/" + std::string(64 * 1024 - 10, 'a'), "ok.ics"},
       "/w",
       {{"file:///w/ok.ics"},
        {},
        {"Ignoring a path of 5000 bytes: the longest read is 4096",
         "Ignoring a start argument of 65537 bytes: the longest read is 65536"}}},
      {"options are not paths; Dock menu items are named",
       {"prog", "--verbose", "-x", "--dock-menu=new-event", "--dock-menu=", "", "--dock-menu=new-event",
        "--dock-menu=new-event\xff"},
       "/w",
       {{}, {"new-event", "", "new-event"}, {"Ignoring a Dock menu item that is not valid UTF-8"}}},
  };
  // The three lists are compared separately so that a failure names the list that differs.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto request = read_launch_arguments(row.args, row.cwd, LINK_SCHEMES);
    EXPECT_EQ(request.urls, row.expected.urls);
    EXPECT_EQ(request.dock_menu_items, row.expected.dock_menu_items);
    EXPECT_EQ(request.ignored, row.expected.ignored);
  }
}

// Builds an application with a default ShellBuilder and starts it headless. It records the URLs
// and from_arguments flag of every OpenedEvent, so tests can see what route_launch dispatched.
class LaunchRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = build_application(ShellBuilder(), nullptr);
    ASSERT_TRUE(built);
    app_.emplace(std::move(*built));
    // Only OpenedEvent is recorded; every other run event is dropped.
    headless::of(handle()).start(*app_, [this](const ShellHandle&, const RunEvent& event) {
      if (const auto* opened = std::get_if<OpenedEvent>(&event)) {
        opened_.push_back(opened->urls);
        from_arguments_.push_back(opened->from_arguments);
      }
    });
  }
  const ShellHandle& handle() const { return app_->handle(); }
  // Optional because the Application is built in SetUp, after the fixture itself is constructed.
  std::optional<Application> app_;
  std::vector<std::vector<std::string>> opened_;
  std::vector<bool> from_arguments_;
};

TEST_F(LaunchRoute, UrlsArriveAsOneOpenedEventFromArgumentsAndItemsAreChosenInOrder) {
  std::vector<std::string> actions;
  DockMenu menu{{{"new-event", "New Event", "newEvent:"}, {"other", "Other", "other:"}},
                [&](std::string_view action) { actions.emplace_back(action); }};
  ASSERT_TRUE(add_dock_menu_method(handle(), [&] { return &menu; }));

  // Both URLs arrive in one event, and Dock items are chosen in request order, so the action of
  // "other" runs before that of "new-event".
  route_launch(handle(), LaunchRequest{{"webcal://a", "file:///b.ics"}, {"other", "new-event"}, {}});
  EXPECT_EQ(opened_, (std::vector<std::vector<std::string>>{{"webcal://a", "file:///b.ics"}}));
  EXPECT_EQ(from_arguments_, std::vector<bool>{true});
  EXPECT_EQ(actions, (std::vector<std::string>{"other:", "newEvent:"}));

  // route_launch skips dispatch when there are no URLs, so an empty request adds no event.
  route_launch(handle(), LaunchRequest{});
  EXPECT_EQ(opened_.size(), 1u);  // nothing to open: no event

  // What the reading left out is said once, on standard error, and opens nothing.
  route_launch(handle(), LaunchRequest{{}, {}, {"Ignoring a link that is not valid UTF-8: webcal://h/x"}});
  EXPECT_EQ(opened_.size(), 1u);
  EXPECT_EQ(headless::of(handle()).stderr_lines(),
            std::vector<std::string>{"Ignoring a link that is not valid UTF-8: webcal://h/x"});
}

TEST_F(LaunchRoute, AnItemThatCannotBeChosenIsLogged) {
  // Before any Dock menu method exists, choosing fails with "the application serves no Dock menu".
  // After one is added, an unknown id fails with "no such item".
  route_launch(handle(), LaunchRequest{{}, {"new-event"}, {}});
  DockMenu menu{{{"new-event", "New Event", "newEvent:"}}, [](std::string_view) {}};
  ASSERT_TRUE(add_dock_menu_method(handle(), [&] { return &menu; }));
  // The expected log lines show that this id, with its newline, is not copied into the record
  // text.
  route_launch(handle(), LaunchRequest{{}, {"\nforged line"}, {}});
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
  // The second add fails because the delegate's class already has the method.
  EXPECT_FALSE(add_dock_menu_method(handle(), [&] { return &menu; }));  // the class has the method now
  EXPECT_TRUE(delegate_answers_dock_menu(handle()));
  EXPECT_EQ(model.titles(), std::vector<std::string>{"New Event"});
  // Once the headless model stops answering, the delegate no longer serves the menu, and even an
  // existing item cannot be chosen.
  model.delegate_answers = false;
  EXPECT_FALSE(delegate_answers_dock_menu(handle()));
  EXPECT_FALSE(choose_dock_menu_item(handle(), "new-event"));
}

}  // namespace
}  // namespace shell
