/*
 * Exercises the services over a headless test application whose scripted service fakes record what
 * was shown, opened or stored. The dialog tests script the next answer, call
 * show_open_file_dialog, pump the main loop so the posted work runs, and wait on a promise the
 * callback fulfils from whichever thread calls it. The user-defaults tests check that values
 * round-trip through a file under the fake configuration directory. They also check that an empty
 * bundle identifier stops both reading and writing.
 */
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "plugins/plugin_test_support.hpp"
#include "shell/services.hpp"

namespace shell {
namespace {

using test_support::PluginApp;

TEST(OpenFileDialogTest, TheChoiceReachesTheCallbackOffTheMainThread) {
  PluginApp app({});
  auto main_thread = std::this_thread::get_id();
  std::promise<std::pair<std::optional<std::filesystem::path>, std::thread::id>> closed;
  OpenFileDialog dialog;
  dialog.filters = {{"Calendar Files", {"ics"}}};
  dialog.parent_window = "main";
  app.services().script_file_dialog("/home/user/invite.ics");
  ASSERT_TRUE(show_open_file_dialog(app.handle(), dialog, [&](std::optional<std::filesystem::path> chosen) {
    closed.set_value({chosen, std::this_thread::get_id()});
  }));
  app.headless().pump();
  // Waiting on the future, not just on the pump, is needed because the callback runs on a
  // background task that may finish after pump returns.
  auto [chosen, thread] = closed.get_future().get();
  EXPECT_EQ(chosen, std::filesystem::path("/home/user/invite.ics"));
  EXPECT_NE(thread, main_thread);
  auto shown = app.services().file_dialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_FALSE(shown[0].save);
  EXPECT_EQ(shown[0].parent_window, "main");
  ASSERT_EQ(shown[0].filters.size(), 1u);
  EXPECT_EQ(shown[0].filters[0].name, "Calendar Files");
}

TEST(OpenFileDialogTest, ACancelGivesNoPathAndAnEndedLoopRefusesTheDialog) {
  PluginApp app({});
  std::promise<std::optional<std::filesystem::path>> closed;
  app.services().script_file_dialog(std::nullopt);
  ASSERT_TRUE(show_open_file_dialog(app.handle(), {}, [&](auto chosen) { closed.set_value(chosen); }));
  app.headless().pump();
  EXPECT_EQ(closed.get_future().get(), std::nullopt);

  // Once the loop has ended, nothing can be posted to the main thread, so the call itself fails
  // and the callback never runs.
  app.headless().end_loop();
  bool called = false;
  EXPECT_FALSE(show_open_file_dialog(app.handle(), {}, [&](auto) { called = true; }));
  EXPECT_FALSE(called);
}

TEST(UserDefaultsServiceTest, ValuesPersistUnderTheApplicationsConfigurationDirectory) {
  PluginApp app({});
  EXPECT_FALSE(read_user_default(app.handle(), "MenuBarItemShown"));
  ASSERT_TRUE(write_user_default(app.handle(), "MenuBarItemShown", false));
  EXPECT_EQ(read_user_default(app.handle(), "MenuBarItemShown"), Json(false));
  EXPECT_TRUE(std::filesystem::exists(app.services().user_config_dir() / "com.kestrelon.test" /
                                      ".user-defaults.json"));
  // A read from another thread goes through the same file object and sees the stored value.
  std::thread other([&] { EXPECT_EQ(read_user_default(app.handle(), "MenuBarItemShown"), Json(false)); });
  other.join();
}

TEST(UserDefaultsServiceTest, WithoutAnIdentifierNothingIsStored) {
  std::vector<Plugin> none;
  auto context = test_support::granting_context(none);
  context->config.identifier.clear();
  PluginApp app(none, nullptr, context);
  EXPECT_FALSE(read_user_default(app.handle(), "MenuBarItemShown"));
  auto written = write_user_default(app.handle(), "MenuBarItemShown", true);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_string(), "the application has no bundle identifier");
}

TEST(OpenExternalUrlTest, HandsTheUrlToTheDefaultHandler) {
  PluginApp app({});
  EXPECT_TRUE(open_external_url(app.handle(), "https://discord.example.test/invite"));
  EXPECT_EQ(app.services().opened_urls(), std::vector<std::string>{"https://discord.example.test/invite"});
  // A scripted backend failure comes back unchanged as the error's text.
  app.headless().set_failure(headless::Operation::OpenUrl, "no handler");
  auto opened = open_external_url(app.handle(), "https://x.test");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(), "no handler");
}

}  // namespace
}  // namespace shell
