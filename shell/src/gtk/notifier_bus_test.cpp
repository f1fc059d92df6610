// The notifier against a notification server of the test's own: actions offered and chosen, closes reported, and
// whether a server is there at all.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtk/notification_test_support.hpp"
#include "gtk/notifier.hpp"

namespace shell::gtk {
namespace {

using namespace std::chrono_literals;
using testing::NotificationServer;
using testing::PrivateBus;

// One bus for the whole process, since the notifier keeps its connection: it starts no notification server on its
// own; a service file in `services` makes one startable.
class BusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/kestrelon-notifier-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder = pattern;
    services = folder / "services";
    std::filesystem::create_directories(services);
    bus = std::make_unique<PrivateBus>(folder, services);
    ASSERT_TRUE(bus->ready());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
  }
  void TearDown() override {
    // The process's session connection would end the process when its bus goes.
    if (GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(connection, FALSE);
      g_object_unref(connection);
    }
    bus.reset();
    std::filesystem::remove_all(folder);
  }

  std::filesystem::path folder;
  std::filesystem::path services;
  std::unique_ptr<PrivateBus> bus;
};
BusEnvironment* environment = static_cast<BusEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new BusEnvironment));  // gtest owns it

// What the notifier reported, from its thread.
struct Heard {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;  // "action:<id>" or "closed:<summary>"

  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    changed.notify_all();
  }
  bool wait_for(const std::string& event) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return std::ranges::find(events, event) != events.end(); });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return events;
  }
};

NotifyRequest request(const std::string& summary, std::vector<detail::NotificationAction> actions,
                      const std::shared_ptr<Heard>& heard) {
  NotifyRequest made;
  made.summary = summary;
  made.actions = std::move(actions);
  made.on_action = [heard](const std::string& id) { heard->add("action:" + id); };
  made.on_closed = [heard, summary] { heard->add("closed:" + summary); };
  return made;
}

bool available() {
  auto answer = std::make_shared<std::pair<std::mutex, std::optional<bool>>>();
  auto changed = std::make_shared<std::condition_variable>();
  Notifier::instance().ask_available([answer, changed](bool present) {
    std::lock_guard lock(answer->first);
    answer->second = present;
    changed->notify_all();
  });
  std::unique_lock lock(answer->first);
  EXPECT_TRUE(changed->wait_for(lock, 10s, [&] { return answer->second.has_value(); })) << "no answer";
  return answer->second.value_or(false);
}

// The bus reads its service folders again.
void reload_bus() {
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(connection, nullptr);
  GVariant* reloaded = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "ReloadConfig", nullptr, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  ASSERT_NE(reloaded, nullptr) << error->message;
  g_variant_unref(reloaded);
  g_object_unref(connection);
}

TEST(NotifierOnABus, ActionsGoAsPairsAndOnlyTheServersReportOfAnOfferedOneComesBack) {
  NotificationServer server(*environment->bus, /*body_markup=*/false, /*answers=*/true);
  ASSERT_TRUE(server.owns_name());
  auto heard = std::make_shared<Heard>();
  Notifier::instance().show(request("Review", {{"ok", "OK"}, {"later", "Snooze & later"}}, heard));
  ASSERT_TRUE(server.wait_until([](const auto& got) { return got.size() == 1; }, 10s));
  const auto shown = server.received()[0];
  EXPECT_EQ(shown.actions, (std::vector<std::string>{"ok", "OK", "later", "Snooze & later"}));

  // A peer that is not the server sends the report straight to us; the server reports an action never offered.
  testing::send_forged_signal(*environment->bus, shown.sender, "ActionInvoked", g_variant_new("(us)", shown.id, "ok"));
  server.invoke_action(shown, "delete");
  server.invoke_action(shown, "later");
  ASSERT_TRUE(heard->wait_for("action:later"));
  server.close(shown, 2);
  ASSERT_TRUE(heard->wait_for("closed:Review"));
  // Reports after the close concern a notification that is gone.
  server.invoke_action(shown, "ok");
  server.close(shown, 2);
  Notifier::instance().show(request("Marker", {}, heard));
  ASSERT_TRUE(server.wait_until([](const auto& got) { return got.size() == 2; }, 10s));
  server.close(server.received()[1], 1);
  ASSERT_TRUE(heard->wait_for("closed:Marker"));
  EXPECT_EQ(heard->all(), (std::vector<std::string>{"action:later", "closed:Review", "closed:Marker"}));
}

TEST(NotifierOnABus, AServerThatGoesTakesItsNotificationsWithIt) {
  auto heard = std::make_shared<Heard>();
  {
    NotificationServer server(*environment->bus, /*body_markup=*/true, /*answers=*/true);
    ASSERT_TRUE(server.owns_name());
    Notifier::instance().show(request("One", {}, heard));
    Notifier::instance().show(request("Two", {}, heard));
    ASSERT_TRUE(server.wait_until([](const auto& got) { return got.size() == 2; }, 10s));
    EXPECT_TRUE(server.received()[0].actions.empty());
    server.close(server.received()[0], 3);
    ASSERT_TRUE(heard->wait_for("closed:One"));
  }
  ASSERT_TRUE(heard->wait_for("closed:Two"));
  EXPECT_EQ(heard->all(), (std::vector<std::string>{"closed:One", "closed:Two"}));
}

// The summary is plain text to every server, whatever it says of markup; the body is escaped for a server that
// reads markup. Servers that read markup and servers that do not follow each other on the bus.
TEST(NotifierOnABus, TheSummaryGoesAsWrittenAndTheBodyIsEscapedOnlyForMarkup) {
  struct Text {
    const char* summary;
    const char* body;
    const char* escaped_body;
  };
  const Text texts[] = {
      {"R&D <sync>", "<b>bold</b> & <a href=\"https://example.invalid/\">link</a>",
       "&lt;b&gt;bold&lt;/b&gt; &amp; &lt;a href=&quot;https://example.invalid/&quot;&gt;link&lt;/a&gt;"},
      {"Bob's 1:1", "Bob's \"agenda\"", "Bob&apos;s &quot;agenda&quot;"},
      {"&amp; is how & is written", "&lt;", "&amp;lt;"},
      {"Caf\u00e9 \u2014 10 < 11 \u2713", "", ""},
  };
  for (bool markup : {true, false, true}) {
    auto heard = std::make_shared<Heard>();
    {
      NotificationServer server(*environment->bus, markup, /*answers=*/true);
      ASSERT_TRUE(server.owns_name());
      for (const auto& text : texts) {
        auto made = request(text.summary, {}, heard);
        made.body = text.body;
        Notifier::instance().show(std::move(made));
      }
      ASSERT_TRUE(server.wait_until([&](const auto& got) { return got.size() == std::size(texts); }, 10s));
      const auto received = server.received();
      for (std::size_t i = 0; i < std::size(texts); ++i) {
        EXPECT_EQ(received[i].summary, texts[i].summary) << markup;
        EXPECT_EQ(received[i].body, markup ? texts[i].escaped_body : texts[i].body) << markup;
      }
    }
    // The server has gone, and the notifier knows it: what the next one can do is asked afresh.
    for (const auto& text : texts) ASSERT_TRUE(heard->wait_for(std::string("closed:") + text.summary));
  }
}

// A server gives up the name while its answer to a Notify is on the way, and another takes the name: the answer
// names a notification of the server that left. Reports from the new server about a notification of the same
// number concern one of its own, never ours.
TEST(NotifierOnABus, AnAnswerCountsOnlyFromTheServerThatOwnsTheName) {
  auto heard = std::make_shared<Heard>();
  NotificationServer leaving(*environment->bus, /*body_markup=*/false, /*answers=*/true);
  ASSERT_TRUE(leaving.owns_name());
  leaving.hold_notify_answers();
  Notifier::instance().show(request("Old", {{"ok", "OK"}}, heard));
  ASSERT_TRUE(leaving.wait_until([](const auto& got) { return got.size() == 1; }, 10s));
  const auto old = leaving.received()[0];

  leaving.release_name();
  NotificationServer taking(*environment->bus, /*body_markup=*/false, /*answers=*/true);
  ASSERT_TRUE(taking.owns_name());
  leaving.answer_held();
  ASSERT_TRUE(heard->wait_for("closed:Old"));

  // The new server's notification with the old one's number is chosen, then ours is shown and closed.
  taking.invoke_action(old, "ok");
  Notifier::instance().show(request("Marker", {}, heard));
  ASSERT_TRUE(taking.wait_until([](const auto& got) { return got.size() == 1; }, 10s));
  taking.close(taking.received()[0], 1);
  ASSERT_TRUE(heard->wait_for("closed:Marker"));
  EXPECT_EQ(heard->all(), (std::vector<std::string>{"closed:Old", "closed:Marker"}));
}

// The application takes its notifications away again: CloseNotification for those the server still shows, sent once
// the server has said which id it gave, and reported back like any close.
TEST(NotifierOnABus, AClosedNotificationIsTakenOffTheServerOnlyWhileItShowsIt) {
  NotificationServer server(*environment->bus, /*body_markup=*/true, /*answers=*/true);
  ASSERT_TRUE(server.owns_name());
  auto heard = std::make_shared<Heard>();
  // Shows one that can be closed (or is, before it is shown) and waits until it is the server's `nth`.
  auto show = [&](const std::string& summary, std::size_t nth, bool closed_first = false) {
    auto made = request(summary, {}, heard);
    auto closer = made.closer = std::make_shared<detail::NotificationCloser>();
    if (closed_first) closer->close();
    Notifier::instance().show(std::move(made));
    EXPECT_TRUE(server.wait_until([nth](const auto& got) { return got.size() == nth; }, 10s)) << summary;
    return closer;
  };

  show("Shown", 1)->close();
  ASSERT_TRUE(server.wait_for_close(server.received()[0].id, 10s));
  ASSERT_TRUE(heard->wait_for("closed:Shown"));

  // Closed before it was even sent: taken away as soon as the server names it.
  show("Early", 2, /*closed_first=*/true);
  ASSERT_TRUE(server.wait_for_close(server.received()[1].id, 10s));

  // One the user has closed already is not asked after; the marker's close comes after where its would have.
  auto dismissed = show("Dismissed", 3);
  server.close(server.received()[2], 2);
  ASSERT_TRUE(heard->wait_for("closed:Dismissed"));
  dismissed->close();
  show("Marker", 4)->close();
  ASSERT_TRUE(server.wait_for_close(server.received()[3].id, 10s));
  const auto received = server.received();
  EXPECT_EQ(server.closed(), (std::vector<std::uint32_t>{received[0].id, received[1].id, received[3].id}));
}

TEST(NotifierOnABus, AServerIsThereWhenItOwnsTheNameOrTheBusCanStartOne) {
  EXPECT_FALSE(available());
  {
    NotificationServer server(*environment->bus, /*body_markup=*/true, /*answers=*/true);
    ASSERT_TRUE(server.owns_name());
    EXPECT_TRUE(available());
  }
  EXPECT_FALSE(available());
  const auto service = environment->services / "notifications.service";
  std::ofstream(service) << "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/bin/false\n";
  reload_bus();
  EXPECT_TRUE(available());
  std::filesystem::remove(service);
  reload_bus();
  EXPECT_FALSE(available());
}

}  // namespace
}  // namespace shell::gtk
