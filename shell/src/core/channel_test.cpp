/*
 * Tests callback channels that a page passes to a plug-in command. A "keeper" plug-in reads a
 * channel from the "onMessage" argument, stores it in shared state and replies with its id. The
 * fixture builds a "main" window so the headless webview can record every message that reaches the
 * page. The tests cover in-order delivery from several threads, equality of channels with the same
 * id, the values that are refused, the per-page limit and how a reload treats kept channels.
 */
#include "shell/channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "core/backend.hpp"
#include "plugins/plugin_test_support.hpp"

namespace shell {
namespace {

using test_support::json_of;
using test_support::PluginApp;
using test_support::rejection_of;

// A plug-in that keeps the channels it is given and sends to them on request.
struct Kept {
  // Shared with the handler through a shared_ptr, so the test body can inspect and drop channels
  // after the command has returned.
  std::vector<Channel> channels;
};

Plugin keeper(std::shared_ptr<Kept> kept) {
  Plugin plugin;
  plugin.name = "keeper";
  // The handler either rejects with the reader's error text or keeps the channel and answers with
  // its id, e.g. channel_arg(7) comes back as Json(7).
  plugin.commands["keep"] = [kept](CommandCall call, const CommandScopes&) {
    auto channel = read_channel_arg(call, "onMessage");
    if (!channel) return reply_command(std::move(call), Rejection{channel.error()});
    kept->channels.push_back(*channel);
    reply_command(std::move(call), Json(channel->id()));
  };
  return plugin;
}

// Builds the only shape these tests treat as a channel: an object whose single key "__channel__"
// holds a non-negative integer, e.g. 7 gives {"onMessage":{"__channel__":7}}.
Json channel_arg(std::uint64_t id) { return Json{{"onMessage", Json{{"__channel__", id}}}}; }

class Channels : public ::testing::Test {
 protected:
  std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();
  // Declared after kept_ because members initialise in declaration order, and the plug-in must
  // capture an already built Kept.
  PluginApp app_{{keeper(kept_)}};

  // Reads what the headless "main" webview has recorded; the tests pump the headless loop before
  // reading.
  std::vector<headless::ChannelMessage> heard() const { return app_.headless().webview("main")->channel_messages(); }

  void SetUp() override {
    WindowSettings main;
    main.label = "main";
    // heard() and the reload both look the window up by the label "main", so every test needs it
    // built first.
    ASSERT_TRUE(build_window(app_.handle(), main));
  }
};

TEST_F(Channels, MessagesArriveInOrderFromAnyThread) {
  ASSERT_EQ(json_of(app_.invoke("plugin:keeper|keep", channel_arg(7))), Json(7));
  ASSERT_EQ(kept_->channels.size(), 1u);
  const auto channel = kept_->channels.front();
  // Message 1 is sent before the worker starts, and the worker is joined before the pump, so all
  // 50 sends are queued in order when delivery runs.
  channel.send(Json{{"n", 1}});
  std::thread worker([channel] {
    for (int n = 2; n <= 50; ++n) channel.send(Json{{"n", n}});
  });
  worker.join();
  app_.headless().pump();
  const auto messages = heard();
  ASSERT_EQ(messages.size(), 50u);
  for (int n = 1; n <= 50; ++n) {
    EXPECT_EQ(messages[n - 1].channel, 7u);
    EXPECT_EQ(messages[n - 1].message, (Json{{"n", n}}));
  }
}

TEST_F(Channels, OneIdOfOnePageIsOneChannel) {
  app_.invoke("plugin:keeper|keep", channel_arg(3));
  app_.invoke("plugin:keeper|keep", channel_arg(3));
  ASSERT_EQ(kept_->channels.size(), 2u);
  // Two separate keep calls with id 3 from one page give channels that compare equal.
  EXPECT_TRUE(kept_->channels[0] == kept_->channels[1]);
}

TEST_F(Channels, ValuesThatAreNoChannelAreRefused) {
  // A bare number, a string, a negative id, a string id, an object with an extra key and an empty
  // object all get the same "expected a callback channel" text.
  const Json bad[] = {Json(5), Json("__CHANNEL__:5"), Json{{"__channel__", -1}}, Json{{"__channel__", "5"}},
                      Json{{"__channel__", 5}, {"extra", true}}, Json::object()};
  for (const auto& value : bad)
    EXPECT_EQ(rejection_of(app_.invoke("plugin:keeper|keep", Json{{"onMessage", value}})),
              "invalid args `onMessage` for command `plugin:keeper|keep`: expected a callback channel")
        << value;
  // A missing key yields the generic missing-key cause, not the channel text.
  EXPECT_EQ(rejection_of(app_.invoke("plugin:keeper|keep", Json::object())),
            "invalid args `onMessage` for command `plugin:keeper|keep`: command plugin:keeper|keep missing required "
            "key onMessage");
}

TEST_F(Channels, APageMayKeepABoundedNumberAndAReloadedPageStartsAfresh) {
  // Fills the page up to the limit while the plug-in still holds every channel it was given.
  for (std::uint64_t id = 1; id <= MAX_CHANNELS_PER_PAGE; ++id)
    ASSERT_TRUE(json_of(app_.invoke("plugin:keeper|keep", channel_arg(id)))) << id;
  EXPECT_EQ(rejection_of(app_.invoke("plugin:keeper|keep", channel_arg(MAX_CHANNELS_PER_PAGE + 1))),
            "too many callback channels: a page may have 1024 at a time");
  // One the native side no longer keeps makes room.
  kept_->channels.pop_back();
  EXPECT_TRUE(json_of(app_.invoke("plugin:keeper|keep", channel_arg(MAX_CHANNELS_PER_PAGE + 1))));

  // A new page: the old page's channels hear nothing, and its count starts again.
  const auto old = kept_->channels.front();
  auto window = find_window(app_.handle(), "main");
  ASSERT_TRUE(window);
  // After the reload, sends on the old channel reach nothing, and id 1 can be kept again as a
  // channel distinct from the old one.
  ASSERT_TRUE(reload_webview(Webview(window->impl().webview())));
  old.send(Json("for the old page"));
  app_.headless().pump();
  EXPECT_TRUE(heard().empty());
  EXPECT_EQ(json_of(app_.invoke("plugin:keeper|keep", channel_arg(1))), Json(1));
  EXPECT_FALSE(kept_->channels.back() == old);
}

}  // namespace
}  // namespace shell
