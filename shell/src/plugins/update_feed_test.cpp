/*
 * Checks compare_versions against a list ordered by increasing precedence, in both directions, and
 * checks that build metadata is ignored. Also checks parse_feed on a feed built by feed() and on
 * malformed feeds, each of which must fail with a message containing a given phrase.
 */
#include "plugins/update_feed.hpp"

#include <gtest/gtest.h>

namespace shell::update {
namespace {

// value() throws when the text does not parse, which fails the test that uses it.
SemVer v(std::string_view text) { return SemVer::parse(text).value(); }

TEST(UpdateVersions, FollowSemanticVersionPrecedence) {
  // Each is older than the next.
  const std::vector<std::string_view> ordered = {
      "1.9.9", "2.0.0-alpha", "2.0.0-alpha.1", "2.0.0-alpha.beta", "2.0.0-beta", "2.0.0-beta.2", "2.0.0-beta.11",
      "2.0.0-rc.1", "2.0.0", "2.0.9", "2.0.10", "2.0.32", "2.0.33", "2.1.0", "10.0.0"};
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_EQ(compare_versions(v(ordered[i]), v(ordered[i + 1])), std::strong_ordering::less) << ordered[i];
    EXPECT_EQ(compare_versions(v(ordered[i + 1]), v(ordered[i])), std::strong_ordering::greater) << ordered[i];
  }
  EXPECT_EQ(compare_versions(v("2.0.32+build.5"), v("2.0.32")), std::strong_ordering::equal);
}

// The signature is base64, which parse_feed decodes; ReadsTheEntryOfItsPlatform checks the decoded
// text.
std::string feed(const char* version, const char* platform = "linux-x86_64") {
  return std::string(R"({"version":")") + version + R"(","notes":"n","pub_date":"2026-12-16T12:00:00Z",)" +
         R"("platforms":{")" + platform + R"(":{"url":"https://h/k.tar.gz","signature":"dW50cnVzdGVkIGNvbW1lbnQ6IHgK"}}})";
}

TEST(UpdateFeed, ReadsTheEntryOfItsPlatform) {
  // The leading "v" must be stripped from the stored version.
  auto entry = parse_feed(feed("v2.0.33"), "linux-x86_64");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->version, "2.0.33");
  EXPECT_EQ(entry->url, "https://h/k.tar.gz");
  EXPECT_EQ(entry->signature, "untrusted comment: x\n");
  EXPECT_EQ(entry->notes, "n");
  EXPECT_EQ(entry->date, "2026-12-16T12:00:00Z");
}

TEST(UpdateFeed, RefusesFeedsOfAnyOtherForm) {
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"<html>not json</html>", "not valid JSON"},
      {"[1,2]", "not a JSON object"},
      {R"({"platforms":{}})", "no version"},
      {feed("two"), "not a version"},
      {feed("2.0.33", "darwin-x86_64"), "no entry for linux-x86_64"},
      {R"({"version":"2.0.33"})", "no platforms"},
      {R"({"version":"2.0.33","platforms":{"linux-x86_64":{"url":"https://h/k"}}})", "no signature"},
      {R"({"version":"2.0.33","platforms":{"linux-x86_64":{"signature":"x"}}})", "no url"},
      {R"({"version":"2.0.33","platforms":{"linux-x86_64":{"url":"https://h/k","signature":"*"}}})", "base64"},
  };
  for (const auto& [body, error] : cases) {
    auto entry = parse_feed(body, "linux-x86_64");
    ASSERT_FALSE(entry) << body;
    EXPECT_NE(entry.error().find(error), std::string::npos) << body << ": " << entry.error();
  }
}

}  // namespace
}  // namespace shell::update
