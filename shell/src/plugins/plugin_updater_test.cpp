#include <gtest/gtest.h>
#include <sodium.h>

#include "shell/plugins.hpp"
#include "shell_headless/headless.hpp"

namespace shell {
namespace {

std::string base64(std::string_view bytes) {
  std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

// A minisign public key file: comment line, then "Ed", an 8-byte key id and a 32-byte key in base64.
std::string key_file(std::string_view algorithm = "Ed", std::size_t key_bytes = 32,
                     std::string_view comment = "untrusted comment: minisign public key 0123456789ABCDEF") {
  std::string key(algorithm);
  key += std::string(8, '\x11') + std::string(key_bytes, '\x22');
  return std::string(comment) + "\n" + base64(key) + "\n";
}

Json entry(Json endpoints, Json pubkey) { return Json{{"endpoints", std::move(endpoints)}, {"pubkey", std::move(pubkey)}}; }

const std::string FEED = "https://feed.kestrelon.invalid/latest.json";

TEST(UpdaterConfig, AcceptsOneHttpsEndpointAndAMinisignKey) {
  auto settings = plugins::read_updater_config(entry(Json::array({FEED}), base64(key_file())));
  ASSERT_TRUE(settings) << settings.error().to_string();
  EXPECT_EQ(settings->endpoint, FEED);
  EXPECT_EQ(settings->public_key, key_file());
}

TEST(UpdaterConfig, RefusesEntriesOfAnyOtherForm) {
  struct Case {
    const char* what;
    Json entry;
  };
  const auto key = base64(key_file());
  const std::vector<Case> cases = {
      {"not an object", Json::array()},
      {"no endpoints", Json{{"pubkey", key}}},
      {"no endpoint", entry(Json::array(), key)},
      {"two endpoints", entry(Json::array({FEED, FEED}), key)},
      {"endpoint not text", entry(Json::array({42}), key)},
      {"plain http", entry(Json::array({"http://feed.kestrelon.invalid/latest.json"}), key)},
      {"not a URL", entry(Json::array({"feed/latest.json"}), key)},
      {"no key", Json{{"endpoints", Json::array({FEED})}}},
      {"key not text", entry(Json::array({FEED}), 7)},
      {"key not base64", entry(Json::array({FEED}), "not*base64")},
      {"key without comment line", entry(Json::array({FEED}), base64(key_file().substr(key_file().find('\n') + 1)))},
      {"key of another algorithm", entry(Json::array({FEED}), base64(key_file("ED")))},
      {"key too short", entry(Json::array({FEED}), base64(key_file("Ed", 31)))},
      {"comment line of something else", entry(Json::array({FEED}), base64(key_file("Ed", 32, "trusted comment: x")))},
  };
  for (const auto& c : cases) {
    auto settings = plugins::read_updater_config(c.entry);
    ASSERT_FALSE(settings) << c.what;
    EXPECT_TRUE(settings.error().to_string().starts_with("invalid updater configuration")) << c.what;
  }
}

TEST(UpdaterPlugin, RegistrationFailsOnABadEntryAndKeepsTheSettingsOfAGoodOne) {
  auto app = build_application(ShellBuilder(), nullptr);
  ASSERT_TRUE(app);
  auto refused = add_plugin(app->handle(), plugins::updater(Json::object()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(managed_state<plugins::UpdaterSettings>(app->handle()), nullptr);

  ASSERT_TRUE(add_plugin(app->handle(), plugins::updater(entry(Json::array({FEED}), base64(key_file())))));
  auto settings = managed_state<plugins::UpdaterSettings>(app->handle());
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->endpoint, FEED);
}

}  // namespace
}  // namespace shell
