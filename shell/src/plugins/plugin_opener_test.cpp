/*
 * Tests the opener plugin through PluginApp. Accepted URLs must reach the default handler in their
 * parsed form, and refused ones must quote the raw input. The tests also cover a deny scope entry
 * overriding the allow list, the "with" refusal, a failure from the system passed through
 * unchanged, and the ACL refusal for pages that are not the application's own or for an
 * unregistered command. Revealing in the file manager is checked for both argument forms and for
 * missing and relative paths.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "plugins/plugin_test_support.hpp"
#include "shell/plugins.hpp"

namespace shell {
namespace {

using test_support::json_of;
using test_support::PluginApp;
using test_support::rejection_of;

TEST(OpenerPluginTest, OpensOnlyUrlsWhoseParsedFormTheScopeAllows) {
  PluginApp app({plugins::opener()});
  struct Case {
    std::string url;
    std::optional<std::string> opened;  // what the default handler receives; none: refused
  };
  // An opened value is what the handler should receive, for example: upper-case scheme and host
  // are lower-cased and a root "/" is added, leading spaces are dropped, and an inner space
  // becomes "%20". Refused cases have no value.
  const Case cases[] = {
      {"https://meet.example.test/abc?x=1", "https://meet.example.test/abc?x=1"},
      {"HTTPS://Meet.Example.TEST", "https://meet.example.test/"},
      {"  http://example.test/a b", "http://example.test/a%20b"},
      {"mailto:someone@example.test", "mailto:someone@example.test"},
      {"tel:+15551234", "tel:+15551234"},
      {"file:///etc/passwd", std::nullopt},
      {"FILE:///home/user/.ssh/id_rsa", std::nullopt},
      {"javascript:alert(1)//https://x", std::nullopt},
      {"ftp://example.test/", std::nullopt},
      {"kestrelon://settings", std::nullopt},
      {"smb://host/share", std::nullopt},
      {"https-evil://x", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, opened] : cases) {
    auto reply = app.invoke("plugin:opener|open_url", Json{{"url", url}});
    if (opened)
      EXPECT_EQ(json_of(reply), Json(nullptr)) << url << ": " << rejection_of(reply);
    else
      EXPECT_EQ(rejection_of(reply), "Not allowed to open url " + url) << url;
  }
  // Only accepted cases reach the handler, in case order and in their parsed form, so the recorded
  // list must equal these values.
  std::vector<std::string> expected;
  for (const auto& [url, opened] : cases)
    if (opened) expected.push_back(*opened);
  EXPECT_EQ(app.services().opened_urls(), expected);
}

TEST(OpenerPluginTest, ADenyEntryWinsOverTheAllowList) {
  std::vector<Plugin> plugins{plugins::opener()};
  auto context = test_support::granting_context(plugins);
  // The deny entry is added to the granting context's global opener scope before the app is built
  // from it.
  context->grants.global_scopes["opener"].deny.push_back(Json{{"url", "https://blocked.test/*"}});
  PluginApp app(plugins, nullptr, context);
  EXPECT_EQ(rejection_of(app.invoke("plugin:opener|open_url", Json{{"url", "https://blocked.test/x"}})),
            "Not allowed to open url https://blocked.test/x");
  EXPECT_EQ(json_of(app.invoke("plugin:opener|open_url", Json{{"url", "https://fine.test/x"}})), Json(nullptr));
}

TEST(OpenerPluginTest, RefusesAParticularApplicationAndReportsFailures) {
  PluginApp app({plugins::opener()});
  EXPECT_EQ(rejection_of(app.invoke("plugin:opener|open_url", Json{{"url", "https://x.test"}, {"with", "sh"}})),
            "opening with a particular application is not supported");
  // Once the headless open fails, the system's text becomes the rejection and nothing is recorded
  // as opened.
  app.headless().set_failure(headless::Operation::OpenUrl, "no handler for https");
  EXPECT_EQ(rejection_of(app.invoke("plugin:opener|open_url", Json{{"url", "https://x.test"}})),
            "no handler for https");
  EXPECT_TRUE(app.services().opened_urls().empty());
}

TEST(OpenerPluginTest, OnlyTheApplicationsOwnPagesMayCallIt) {
  PluginApp app({plugins::opener()});
  // Calls coming from a page that is not the application's own are refused by the ACL before the
  // command runs.
  for (auto page : {"https://evil.test/", "kestrelon-app://localhost.evil/", "data:text/html,x", "about:blank"})
    EXPECT_EQ(rejection_of(app.invoke("plugin:opener|open_url", Json{{"url", "https://x.test"}}, page)),
              "Command plugin:opener|open_url not allowed by ACL")
        << page;
  EXPECT_EQ(rejection_of(app.invoke("plugin:opener|open_path", Json{{"path", "/tmp"}})),
            "Command plugin:opener|open_path not allowed by ACL");
  EXPECT_TRUE(app.services().opened_urls().empty());
}

TEST(OpenerPluginTest, RevealsExistingItemsInTheFileManager) {
  PluginApp app({plugins::opener()});
  test_support::TempDir dir;
  auto file = dir.path() / "export.ics";
  std::ofstream(file) << "BEGIN:VCALENDAR";
  EXPECT_EQ(json_of(app.invoke("plugin:opener|reveal_item_in_dir", Json{{"paths", {file.string()}}})),
            Json(nullptr));
  // The single "path" form works like a one-item "paths" list; each call records one reveal.
  EXPECT_EQ(json_of(app.invoke("plugin:opener|reveal_item_in_dir", Json{{"path", dir.path().string()}})),
            Json(nullptr));
  EXPECT_EQ(app.services().revealed(),
            (std::vector<std::vector<std::filesystem::path>>{{file}, {dir.path()}}));
  auto missing = (dir.path() / "missing").string();
  EXPECT_EQ(rejection_of(app.invoke("plugin:opener|reveal_item_in_dir", Json{{"paths", {missing}}})),
            "the path does not exist: " + missing);
  EXPECT_EQ(rejection_of(app.invoke("plugin:opener|reveal_item_in_dir", Json{{"paths", {"relative"}}})),
            "the path does not exist: relative");
  // The missing and the relative path were both refused, so only the first two reveals were
  // recorded.
  EXPECT_EQ(app.services().revealed().size(), 2u);
}

}  // namespace
}  // namespace shell
