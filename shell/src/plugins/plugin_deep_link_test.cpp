/*
 * Tests the deep-link plug-in through a PluginApp and the free functions that listen for and
 * deliver opened URLs. The cases cover batches kept until a listener registers, run events flagged
 * as coming from arguments, scheme filtering of launch arguments, configurations that fail
 * application building, and calls made without the plug-in.
 */
#include <gtest/gtest.h>

#include "plugins/plugin_test_support.hpp"
#include "shell/deep_link.hpp"
#include "shell/plugins.hpp"

namespace shell {
namespace {

using test_support::json_of;
using test_support::PluginApp;
using test_support::rejection_of;

TEST(DeepLinkPluginTest, OpenedUrlsReachTheListenerAndGetCurrent) {
  PluginApp app({plugins::deep_link()});
  EXPECT_EQ(json_of(app.invoke("plugin:deep-link|get_current")), Json(nullptr));

  // Delivered before anybody listens: kept, then handed over on registration, in order.
  app.headless().simulate_run_event(OpenedEvent{{"kestrelon://connect?code=1", "file:///tmp/a.ics"}});
  ASSERT_TRUE(deliver_opened_urls(app.handle(), {"webcal://example.test/cal.ics"}));
  std::vector<std::string> heard;
  ASSERT_TRUE(listen_opened_urls(app.handle(), [&](const std::string& batch) { heard.push_back(batch); }));
  // The handler gets each batch as JSON array text, in delivery order, with the two batches kept
  // apart.
  EXPECT_EQ(heard, (std::vector<std::string>{R"(["kestrelon://connect?code=1","file:///tmp/a.ics"])",
                                             R"(["webcal://example.test/cal.ics"])"}));
  // get_current answers with the latest batch as a JSON array.
  EXPECT_EQ(json_of(app.invoke("plugin:deep-link|get_current")), Json::array({"webcal://example.test/cal.ics"}));

  app.headless().simulate_run_event(OpenedEvent{{"kestrelon://settings/calendars"}});
  // Once a listener is registered, a new event reaches it at once.
  EXPECT_EQ(heard.back(), R"(["kestrelon://settings/calendars"])");
  EXPECT_EQ(json_of(app.invoke("plugin:deep-link|get_current")), Json::array({"kestrelon://settings/calendars"}));
}

TEST(DeepLinkPluginTest, OpenedUrlsReadFromArgumentsAreLeftToTheLaunchArgumentsRoad) {
  PluginApp app({plugins::deep_link()});
  std::vector<std::string> heard;
  ASSERT_TRUE(listen_opened_urls(app.handle(), [&](const std::string& batch) { heard.push_back(batch); }));
  OpenedEvent from_arguments{{"kestrelon://settings/a", "webcal://x.test/c.ics"}};
  // The from_arguments flag makes on_run_event ignore this event.
  from_arguments.from_arguments = true;
  app.headless().simulate_run_event(from_arguments);
  EXPECT_TRUE(heard.empty());
  app.headless().simulate_run_event(OpenedEvent{{"kestrelon://settings/b"}});
  EXPECT_EQ(heard, std::vector<std::string>{R"(["kestrelon://settings/b"])"});
}

TEST(DeepLinkPluginTest, LaunchArgumentsDeliverOnlyUrlsOfTheConfiguredSchemes) {
  PluginApp app({plugins::deep_link()});
  std::vector<std::string> heard;
  ASSERT_TRUE(listen_opened_urls(app.handle(), [&](const std::string& batch) { heard.push_back(batch); }));
  // Only URLs with the test context's configured schemes survive. Upper-case "KESTRELON" still
  // matches, while the program path, "--flag", "word" and the https URL are dropped.
  ASSERT_TRUE(deliver_launch_arguments(app.handle(), {"/usr/bin/kestrelon-desktop", "--flag", "KESTRELON://connect?a=1",
                                                       "https://example.test", "webcal://x.test/c.ics", "word"}));
  EXPECT_EQ(heard, (std::vector<std::string>{R"(["KESTRELON://connect?a=1","webcal://x.test/c.ics"])"}));
  // A list holding only the program path yields no URLs, so no batch is sent and the count stays
  // at one.
  ASSERT_TRUE(deliver_launch_arguments(app.handle(), {"/usr/bin/kestrelon-desktop"}));
  EXPECT_EQ(heard.size(), 1u);
}

TEST(DeepLinkPluginTest, ABadConfigurationFailsRegistration) {
  // Each configuration maps to a message that must appear somewhere in the build error's chain.
  const std::pair<std::string, std::string> cases[] = {
      {R"(["kestrelon"])", "invalid configuration of plug-in deep-link: expected an object"},
      {R"({"desktop":["kestrelon"]})", "invalid configuration of plug-in deep-link: desktop: expected an object"},
      {R"({"desktop":{}})", "invalid configuration of plug-in deep-link: desktop: missing field `schemes`"},
      {R"({"desktop":{"schemes":"kestrelon"}})",
       "invalid configuration of plug-in deep-link: desktop.schemes: expected an array of schemes"},
      {R"({"desktop":{"schemes":["kestrelon","1bad"]}})",
       "invalid configuration of plug-in deep-link: desktop.schemes: not a URL scheme: \"1bad\""},
  };
  for (const auto& [entry, text] : cases) {
    std::vector<Plugin> plugins{plugins::deep_link()};
    auto context = test_support::granting_context(plugins);
    // The entry is set before building, so initialize reads it during build_application.
    context->config.plugins["deep-link"] = Json::parse(entry);
    ShellBuilder builder;
    builder.add_plugin(plugins[0]);
    auto built = build_application(std::move(builder), context);
    ASSERT_FALSE(built) << entry;
    auto chain = built.error().chain();
    // The chain is searched because the configuration message is wrapped by outer build errors.
    EXPECT_NE(std::ranges::find(chain, text), chain.end()) << entry << " → " << built.error().to_string();
  }
}

TEST(DeepLinkPluginTest, WithoutThePluginThereIsNobodyToListenTo) {
  // Only the process plug-in is registered, so no deep-link state exists.
  PluginApp app({plugins::process()});
  auto listened = listen_opened_urls(app.handle(), [](const std::string&) {});
  ASSERT_FALSE(listened);
  EXPECT_EQ(listened.error().to_string(), "the deep-link plug-in is not registered");
  EXPECT_FALSE(deliver_opened_urls(app.handle(), {"kestrelon://x"}));
  // Without the plug-in, access control refuses the command before any plug-in code runs.
  EXPECT_EQ(rejection_of(app.invoke("plugin:deep-link|get_current")),
            "Command plugin:deep-link|get_current not allowed by ACL");
}

}  // namespace
}  // namespace shell
