#include <thread>

#include <gtest/gtest.h>

#include "plugins/plugin_test_support.hpp"
#include "shell/plugins.hpp"
#include "shell/services.hpp"

namespace shell {
namespace {

using headless::ShownNotification;
using test_support::json_of;
using test_support::PluginApp;
using test_support::rejection_of;

TEST(NotificationPluginTest, NotifyAndShowPostWhatTheDesktopCanShow) {
  PluginApp app({plugins::notification()});
  Json full{{"title", "Stand-up"}, {"body", "in 5 minutes"}, {"icon", "calendar"}, {"sound", "notification.wav"},
            {"group", "ignored"}, {"autoCancel", true}};
  EXPECT_EQ(json_of(app.invoke("plugin:notification|notify", Json{{"options", full}})), Json(nullptr));
  EXPECT_EQ(json_of(app.invoke("plugin:notification|show", Json{{"options", {{"title", "Lunch"}}}})),
            Json(nullptr));
  EXPECT_EQ(app.services().notifications(),
            (std::vector<ShownNotification>{{"Stand-up", "in 5 minutes", "calendar", "notification.wav"},
                                             {"Lunch", std::nullopt, std::nullopt, std::nullopt}}));
}

TEST(NotificationPluginTest, RefusesWhatItCannotShowAndShowsNothingOfIt) {
  PluginApp app({plugins::notification()});
  struct Case {
    Json options;
    std::string text;
  };
  const Case cases[] = {
      {Json{{"body", "no title"}}, "invalid notification options: missing field `title`"},
      {Json{{"title", 5}}, "invalid notification options: title: invalid type: integer `5`, expected a string"},
      {Json{{"title", "later"}, {"schedule", {{"at", {{"date", "2030-01-01"}}}}}},
       "scheduled notifications are not supported on desktop"},
      {Json::array(), "invalid notification options: expected an object"},
  };
  for (const auto& [options, text] : cases)
    EXPECT_EQ(rejection_of(app.invoke("plugin:notification|notify", Json{{"options", options}})), text)
        << options.dump();
  Json batch{{"notifications", Json::array({Json{{"title", "first"}}, Json{{"body", "no title"}}})}};
  EXPECT_EQ(rejection_of(app.invoke("plugin:notification|batch", batch)),
            "invalid notification options: missing field `title`");
  EXPECT_TRUE(app.services().notifications().empty());
}

TEST(NotificationPluginTest, BatchShowsEachInOrder) {
  PluginApp app({plugins::notification()});
  Json batch{{"notifications", Json::array({Json{{"title", "one"}}, Json{{"title", "two"}}})}};
  EXPECT_EQ(json_of(app.invoke("plugin:notification|batch", batch)), Json(nullptr));
  auto shown = app.services().notifications();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "one");
  EXPECT_EQ(shown[1].title, "two");
}

TEST(NotificationPluginTest, AFailedNotificationIsRejectedWithTheSystemsText) {
  PluginApp app({plugins::notification()});
  app.headless().set_failure(headless::Operation::ShowNotification, "no notification daemon");
  EXPECT_EQ(rejection_of(app.invoke("plugin:notification|notify", Json{{"options", {{"title", "x"}}}})),
            "no notification daemon");
}

TEST(NotificationPluginTest, PermissionIsGrantedAndTheMobileListsAreEmpty) {
  PluginApp app({plugins::notification()});
  struct Case {
    std::string command;
    Json body;
    Json reply;
  };
  const Case answered[] = {
      {"is_permission_granted", Json::object(), true},
      {"request_permission", Json::object(), "granted"},
      {"permission_state", Json::object(), "granted"},
      {"check_permissions", Json::object(), Json{{"display", "granted"}}},
      {"get_pending", Json::object(), Json::array()},
      {"get_active", Json::object(), Json::array()},
      {"list_channels", Json::object(), Json::array()},
      {"cancel", Json{{"notifications", {1, 2}}}, nullptr},
      {"remove_active", Json{{"notifications", Json::array()}}, nullptr},
  };
  for (const auto& [command, body, reply] : answered)
    EXPECT_EQ(json_of(app.invoke("plugin:notification|" + command, body)), reply) << command;

  const std::pair<std::string, std::string> refused[] = {
      {"create_channel", "notification channels are not supported on desktop"},
      {"delete_channel", "notification channels are not supported on desktop"},
      {"register_action_types", "notification actions are not supported on desktop"},
      {"register_listener", "notification listeners are not supported on desktop"},
      {"remove_listener", "notification listeners are not supported on desktop"},
  };
  for (const auto& [command, text] : refused)
    EXPECT_EQ(rejection_of(app.invoke("plugin:notification|" + command)), text) << command;
}

TEST(NotificationPluginTest, TheOwnCodeShowsNotificationsFromAnyThread) {
  PluginApp app({plugins::notification()});
  std::thread worker([&] {
    EXPECT_TRUE(show_notification(app.handle(), "Alert", "body", std::nullopt, "notification.wav"));
  });
  worker.join();
  EXPECT_EQ(app.services().notifications(),
            (std::vector<ShownNotification>{{"Alert", "body", std::nullopt, "notification.wav"}}));
}

}  // namespace
}  // namespace shell
