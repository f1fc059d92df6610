/*
 * Drives the notification plugin through PluginApp::invoke with "plugin:notification|<command>"
 * names, reading successful replies with json_of and refusals with rejection_of. It then checks
 * the headless services' record of what reached the desktop. Services address shown notifications
 * by the order they were shown (0, 1, 2, …), not by their "id" option. The tests cover: posting
 * through notify, show and batch; validation that refuses and shows nothing; permission answers
 * that follow whether a notification server exists; the held active list; and action types whose
 * chosen action reaches a webview channel listener after pump.
 */
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/plugin_test_support.hpp"
#include "shell/plugins.hpp"
#include "shell/window.hpp"
#include "shell/services.hpp"

namespace shell {
namespace {

using headless::ShownNotification;
using test_support::json_of;
using test_support::PluginApp;
using test_support::rejection_of;

// Only title, body, icon and sound reach the recorded ShownNotification, so "group" and
// "autoCancel" are accepted but leave no trace. Fields that are left out are recorded as nullopt,
// as the "Lunch" entry shows.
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
  // Each case must be refused with exactly this text. The options.dump() streamed after the check
  // names the failing case.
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
  // The second entry lacks a title, so the whole batch is refused. The empty check below shows
  // that "first" was not shown either, so every entry is validated before any is posted.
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

// With the headless show operation set to fail, the system's message is passed through unchanged
// as the rejection text.
TEST(NotificationPluginTest, AFailedNotificationIsRejectedWithTheSystemsText) {
  PluginApp app({plugins::notification()});
  app.headless().set_failure(headless::Operation::ShowNotification, "no notification daemon");
  EXPECT_EQ(rejection_of(app.invoke("plugin:notification|notify", Json{{"options", {{"title", "x"}}}})),
            "no notification daemon");
}

// The default headless desktop has a notification server, so every permission query answers
// granted. The lists start empty, and cancel and remove_active reply null even for ids that were
// never shown.
TEST(NotificationPluginTest, PermissionIsGrantedAndNothingIsPendingOrShownAtFirst) {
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

}

// Shows how the plugin tracks what it shows. It holds shown notifications, registered action types
// and listeners, and it refuses channel commands.
TEST(NotificationPluginTest, ShownNotificationsActionTypesAndListenersAreHeldAndChannelsAreRefused) {
  PluginApp app({plugins::notification()});
  auto call = [&](const std::string& command, Json body) { return app.invoke("plugin:notification|" + command, body); };
  // Services index 0 is this notification and index 1 is the next one. Later calls such as
  // notification_withdrawn(0) use these indices, not the id 7.
  ASSERT_EQ(json_of(call("notify", Json{{"options", {{"id", 7}, {"title", "Standup"}, {"body", "in 5 min"}}}})), Json());
  ASSERT_EQ(json_of(call("show", Json{{"options", {{"title", "Review"}, {"actionTypeId", "reply"}}}})), Json());
  auto active = json_of(call("get_active", Json::object()));
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 2u);
  // The active entry equals the options object exactly as sent, with no fields added.
  EXPECT_EQ((*active)[0], (Json{{"id", 7}, {"title", "Standup"}, {"body", "in 5 min"}}));
  EXPECT_EQ((*active)[1]["title"], "Review");
  EXPECT_EQ((*active)[1]["actionTypeId"], "reply");
  // Removing one takes it off the desktop as well; the other stays there.
  EXPECT_EQ(json_of(call("remove_active", Json{{"notifications", Json::array({Json{{"id", 7}}})}})), Json());
  EXPECT_EQ(json_of(call("get_active", Json::object()))->size(), 1u);
  // remove_active by id 7 withdrew services index 0 from the desktop. Closing it afterwards fails
  // because it is already gone.
  EXPECT_TRUE(app.services().notification_withdrawn(0));
  EXPECT_FALSE(app.services().notification_withdrawn(1));
  EXPECT_FALSE(app.services().close_notification(0));  // closed already
  // One the desktop has closed already is only forgotten.
  ASSERT_TRUE(app.services().close_notification(1));
  EXPECT_EQ(json_of(call("get_active", Json::object())), Json::array());
  // Neither entry matches anything still active; one is the shape {"id": 1} and the other is a
  // bare 7. The call still replies null, and index 1 stays unwithdrawn because it was closed, not
  // removed.
  EXPECT_EQ(json_of(call("remove_active", Json{{"notifications", Json::array({Json{{"id", 1}}, 7})}})), Json());
  EXPECT_FALSE(app.services().notification_withdrawn(1));
  // The id must be an integer; the string "seven" is refused before anything is shown.
  EXPECT_EQ(rejection_of(call("notify", Json{{"options", {{"id", "seven"}, {"title", "x"}}}})),
            "invalid notification options: id: expected an integer");

  // Channels are Android's: there are none to list, and none can be made or deleted.
  const Json channel{{"id", "alerts"}, {"name", "Alerts"}, {"importance", 4}};
  EXPECT_EQ(rejection_of(call("create_channel", channel)), "notification channels exist only on Android, not on Linux");
  EXPECT_EQ(rejection_of(call("delete_channel", Json{{"id", "alerts"}})),
            "notification channels exist only on Android, not on Linux");
  EXPECT_EQ(json_of(call("list_channels", Json::object())), Json::array());

  EXPECT_EQ(json_of(call("register_action_types",
                         Json{{"types", Json::array({{{"id", "reply"}, {"actions", Json::array({{{"id", "ok"}, {"title", "OK"}}})}}})}})),
            Json());
  // A type without an "actions" array is refused.
  EXPECT_EQ(rejection_of(call("register_action_types", Json{{"types", Json::array({{{"id", "x"}}})}})),
            "invalid action type: expected {id, actions: [...]}");

  // register_listener replies with the number found under the handler's "__channel__" key.
  // remove_listener identifies the listener by that same number, passed as "channelId".
  EXPECT_EQ(json_of(call("register_listener", Json{{"event", "actionPerformed"}, {"handler", Json{{"__channel__", 3}}}})),
            Json(3));
  EXPECT_EQ(json_of(call("remove_listener", Json{{"event", "actionPerformed"}, {"channelId", 3}})), Json());
}

// Checks that a registered action type becomes buttons on a notification and that choosing one
// reaches the listener's channel.
TEST(NotificationPluginTest, ActionTypesBecomeActionsAndAChosenActionReachesTheListeners) {
  PluginApp app({plugins::notification()});
  WindowSettings main;
  main.label = "main";
  // A "main" window is built so that channel messages have a webview to land in; they are read
  // back from it after pump.
  ASSERT_TRUE(build_window(app.handle(), main));
  auto call = [&](const std::string& command, Json body) { return app.invoke("plugin:notification|" + command, body); };
  const Json reply_type{{"id", "reply"},
                        {"actions", Json::array({{{"id", "ok"}, {"title", "OK"}}, {{"id", "later"}}})}};
  ASSERT_EQ(json_of(call("register_action_types", Json{{"types", Json::array({reply_type})}})), Json());
  ASSERT_EQ(json_of(call("register_listener", Json{{"event", "actionPerformed"}, {"handler", Json{{"__channel__", 9}}}})),
            Json(9));
  ASSERT_EQ(json_of(call("notify", Json{{"options", {{"id", 1}, {"title", "Review"}, {"actionTypeId", "reply"}}}})), Json());
  ASSERT_EQ(json_of(call("notify", Json{{"options", {{"id", 2}, {"title", "Plain"}}}})), Json());
  ASSERT_EQ(json_of(call("notify", Json{{"options", {{"id", 3}, {"title", "Unknown"}, {"actionTypeId", "nope"}}}})),
            Json());
  auto& services = app.services();
  // Index 0 is "Review" and carries both actions of the "reply" type. The action "later" has no
  // title, so its id stands in as the button text.
  EXPECT_EQ(services.notification_actions(0),
            (std::vector<std::pair<std::string, std::string>>{{"ok", "OK"}, {"later", "later"}}));
  EXPECT_TRUE(services.notification_actions(1).empty());
  // Index 2 uses the unregistered type "nope". It is still shown, only without actions.
  EXPECT_TRUE(services.notification_actions(2).empty()) << "a type never registered shows it without buttons";

  // An action that was not offered is not chosen; an offered one reaches the listener, and the notification closes.
  EXPECT_FALSE(services.choose_notification_action(0, "delete"));
  // The choice is queued; nothing is delivered to the webview until pump runs the pending work.
  ASSERT_TRUE(services.choose_notification_action(0, "later"));
  app.headless().pump();
  const auto heard = app.headless().webview("main")->channel_messages();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].channel, 9u);
  // The message carries the chosen action id together with the notification's original options.
  EXPECT_EQ(heard[0].message, (Json{{"actionId", "later"},
                                     {"notification", {{"id", 1}, {"title", "Review"}, {"actionTypeId", "reply"}}}}));
  EXPECT_FALSE(services.choose_notification_action(0, "ok")) << "it closed with the first choice";

  // Closed ones leave the active list; the others stay.
  ASSERT_TRUE(services.close_notification(2));
  auto active = json_of(call("get_active", Json::object()));
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0]["id"], 2);

  // Once the listener is gone, a choice reaches nobody.
  ASSERT_EQ(json_of(call("remove_listener", Json{{"event", "actionPerformed"}, {"channelId", 9}})), Json());
  ASSERT_EQ(json_of(call("notify", Json{{"options", {{"id", 4}, {"title", "Again"}, {"actionTypeId", "reply"}}}})), Json());
  // Index 3 is the fourth shown notification ("Again"). The choice is still accepted, but with no
  // listener the message count stays at 1.
  ASSERT_TRUE(services.choose_notification_action(3, "ok"));
  app.headless().pump();
  EXPECT_EQ(app.headless().webview("main")->channel_messages().size(), 1u);
}

// Two notifications share id 5 but are separate services entries, 0 and 1. Closing entry 0 removes
// only the first from get_active; the "second" entry stays until index 1 closes.
TEST(NotificationPluginTest, ALaterNotificationOfTheSameIdOutlivesTheCloseOfTheFirst) {
  PluginApp app({plugins::notification()});
  auto call = [&](const std::string& command, Json body) { return app.invoke("plugin:notification|" + command, body); };
  ASSERT_EQ(json_of(call("notify", Json{{"options", {{"id", 5}, {"title", "first"}}}})), Json());
  ASSERT_EQ(json_of(call("notify", Json{{"options", {{"id", 5}, {"title", "second"}}}})), Json());
  ASSERT_TRUE(app.services().close_notification(0));
  EXPECT_EQ(json_of(call("get_active", Json::object())), Json::array({Json{{"id", 5}, {"title", "second"}}}));
  ASSERT_TRUE(app.services().close_notification(1));
  EXPECT_EQ(json_of(call("get_active", Json::object())), Json::array());
}

TEST(NotificationPluginTest, ActionTypesThatCannotBeShownAreRefusedWhole) {
  PluginApp app({plugins::notification()});
  auto call = [&](const std::string& command, Json body) { return app.invoke("plugin:notification|" + command, body); };
  Json many = Json::array();
  // Nine actions, one more than the limit of 8 that the first case expects to be refused.
  for (int i = 0; i < 9; ++i) many.push_back(Json{{"id", "a" + std::to_string(i)}});
  struct Case {
    Json types;
    std::string text;
  };
  // An action needs an id. A title may be left out, as "later" is in the earlier test, but if
  // given it must be a string; the number 3 is refused.
  const Case cases[] = {
      {Json::array({{{"id", "t"}, {"actions", many}}}), "invalid action type: at most 8 actions"},
      {Json::array({{{"id", "t"}, {"actions", Json::array({{{"title", "no id"}}})}}}), "invalid action: expected {id, title}"},
      {Json::array({{{"id", "t"}, {"actions", Json::array({{{"id", "x"}, {"title", 3}}})}}}),
       "invalid action: expected {id, title}"},
      // A good type beside a bad one is not kept either.
      {Json::array({{{"id", "good"}, {"actions", Json::array()}}, {{"id", "bad"}}}),
       "invalid action type: expected {id, actions: [...]}"},
  };
  for (const auto& [types, text] : cases)
    EXPECT_EQ(rejection_of(call("register_action_types", Json{{"types", types}})), text) << types.dump();
  // Notifying with the type "good" still succeeds and shows no actions.
  ASSERT_EQ(json_of(call("notify", Json{{"options", {{"title", "x"}, {"actionTypeId", "good"}}}})), Json());
  EXPECT_TRUE(app.services().notification_actions(0).empty());

  Json full = Json::array();
  // 256 types fill the registry exactly. One more new id is refused, but registering an id already
  // held replaces it without needing room.
  for (int i = 0; i < 256; ++i) full.push_back(Json{{"id", "type" + std::to_string(i)}, {"actions", Json::array()}});
  ASSERT_EQ(json_of(call("register_action_types", Json{{"types", full}})), Json());
  EXPECT_EQ(rejection_of(call("register_action_types",
                              Json{{"types", Json::array({{{"id", "one-more"}, {"actions", Json::array()}}})}})),
            "at most 256 action types may be registered");
  EXPECT_EQ(json_of(call("register_action_types", Json{{"types", Json::array({full[0]})}})), Json())
      << "registering a type again takes no room";
}

// Permission is derived from whether a notification server is present. The last check shows it is
// looked up on each call, so turning the server back on grants again.
TEST(NotificationPluginTest, WithoutANotificationServerPermissionIsDenied) {
  PluginApp app({plugins::notification()});
  app.services().set_notification_server(false);
  struct Case {
    std::string command;
    Json reply;
  };
  const Case answered[] = {
      {"is_permission_granted", false},
      {"request_permission", "denied"},
      {"permission_state", "denied"},
      {"check_permissions", Json{{"display", "denied"}}},
  };
  for (const auto& [command, reply] : answered)
    EXPECT_EQ(json_of(app.invoke("plugin:notification|" + command, Json::object())), reply) << command;
  app.services().set_notification_server(true);
  EXPECT_EQ(json_of(app.invoke("plugin:notification|is_permission_granted", Json::object())), Json(true));
}

// show_notification is called from a separate thread. The join before the check makes sure the
// call has finished before the record is read.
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
