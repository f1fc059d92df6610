#include "shell/url.hpp"

#include <gtest/gtest.h>

namespace {

struct UrlCase {
  const char* input;
  bool ok;
  const char* href;
  const char* origin;  // "?" where the reference gives non-special schemes an opaque origin
  const char* host;
  const char* pathname;
};

// Expected values come from node's URL implementation (testdata/url_cases.mjs).
constexpr UrlCase kCases[] = {
#include "testdata/url_cases.inc"
};

TEST(ParseUrl, AgreesWithTheReferenceImplementation) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    auto url = shell::parse_url(c.input);
    ASSERT_EQ(url.has_value(), c.ok) << (url ? url->href() : url.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(url->href(), c.href);
    std::string host = url->host.value_or("");
    if (url->port) {
      host += ':';
      host += std::to_string(*url->port);
    }
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(url->pathname(), c.pathname);
    if (std::string_view(c.origin) != "?") {
      EXPECT_EQ(url->origin_text(), c.origin);
    }
    // A serialised URL parses back to itself.
    auto again = shell::parse_url(url->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->href(), url->href());
  }
}

TEST(ParseUrl, CustomSchemeWithHostHasTupleOrigin) {
  auto url = shell::parse_url("kestrelon-app://localhost/index.html");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->origin_text(), shell::APP_ORIGIN);
  EXPECT_EQ(shell::parse_url("kestrelon-app://localhost:8080/")->origin_text(), "kestrelon-app://localhost:8080");
  EXPECT_EQ(shell::parse_url("kestrelon-app:localhost")->origin_text(), "null");
  EXPECT_EQ(shell::parse_url("kestrelon-app:///x")->origin_text(), "null");
}

TEST(AppPage, OnlyTheAppOriginIsLocal) {
  for (const char* local : {"kestrelon-app://localhost", "kestrelon-app://localhost/",
                            "kestrelon-app://localhost/index.html?a=b#c", "KESTRELON-APP://localhost/x",
                            "kestrelon-app://someone@localhost/settings"}) {
    EXPECT_TRUE(shell::is_app_page(local)) << local;
  }
  using namespace std::literals;
  for (std::string_view remote : std::initializer_list<std::string_view>{
           "https://app.evil.test/"sv, "http://localhost/", "http://localhost:1420/index.html",
           "https://localhost/", "http://localhost.evil/", "kestrelon-app://localhost.evil/",
           "kestrelon-app://localhost:1/", "kestrelon-app://LOCALHOST/", "kestrelon-app://localhost%2eevil/",
           "kestrelon-app://evil/localhost", "kestrelon-app:localhost", "kestrelon-app:///localhost",
           "kestrelon-app-x://localhost/", "kestrelon://localhost/", "webcal://localhost/",
           "data:text/html,<script>1</script>", "blob:kestrelon-app://localhost/uuid",
           "blob:https://app.evil.test/uuid", "about:blank", "about:srcdoc", "file:///index.html",
           "javascript:1//kestrelon-app://localhost", "", "kestrelon-app", "kestrelon-app://", "null"sv,
           "kestrelon-app://localhost\0.evil/"sv}) {
    EXPECT_FALSE(shell::is_app_page(remote)) << remote;
  }
}

TEST(ParseUrl, InvalidUtf8IsReplacedNotCrashed) {
  auto url = shell::parse_url("http://a/\xff\xfe?\xc3");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "http://a/%EF%BF%BD%EF%BF%BD?%EF%BF%BD");
  EXPECT_FALSE(shell::parse_url("http://\xff/"));
}

}  // namespace
