/*
 * Checks shell::parse_url and the helpers built on it against expected answers. One table of cases
 * comes from node's URL implementation; hand-written cases cover app-page detection, host mapping,
 * invalid UTF-8 and file URL conversion. Each loop sets SCOPED_TRACE to the current input, so a
 * failure names the case that caused it.
 */
#include "shell/url.hpp"

#include <gtest/gtest.h>

namespace {

// One expected result per input; when ok is false the loop skips every other field of the row.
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

// For each accepted input it compares href, host with port, pathname and, where given, origin,
// then checks that href parses back to itself.
TEST(ParseUrl, AgreesWithTheReferenceImplementation) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    auto url = shell::parse_url(c.input);
    // ASSERT inside the loop returns from the whole test, so the first acceptance mismatch stops
    // all later cases; the message shows our href if we accepted, or our error if we refused.
    ASSERT_EQ(url.has_value(), c.ok) << (url ? url->href() : url.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(url->href(), c.href);
    // The host is rebuilt the way node reports it: host "a" with port 8080 gives "a:8080", and a
    // URL with no host compares as "".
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

// An app-scheme URL with a host has a tuple origin that keeps a non-default port; with no host or
// an empty one after "//" its origin is "null".
TEST(ParseUrl, CustomSchemeWithHostHasTupleOrigin) {
  auto url = shell::parse_url("kestrelon-app://localhost/index.html");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->origin_text(), shell::APP_ORIGIN);
  EXPECT_EQ(shell::parse_url("kestrelon-app://localhost:8080/")->origin_text(), "kestrelon-app://localhost:8080");
  EXPECT_EQ(shell::parse_url("kestrelon-app:localhost")->origin_text(), "null");
  EXPECT_EQ(shell::parse_url("kestrelon-app:///x")->origin_text(), "null");
}

// Only the app scheme with host exactly "localhost" and no port counts as local. The scheme is
// matched without regard to case and userinfo is allowed, but "LOCALHOST", a port, a look-alike
// host or a wrapping scheme such as blob: is not.
TEST(AppPage, OnlyTheAppOriginIsLocal) {
  for (const char* local : {"kestrelon-app://localhost", "kestrelon-app://localhost/",
                            "kestrelon-app://localhost/index.html?a=b#c", "KESTRELON-APP://localhost/x",
                            "kestrelon-app://someone@localhost/settings"}) {
    EXPECT_TRUE(shell::is_app_page(local)) << local;
  }
  using namespace std::literals;
  // The entries are string_views so that the last one keeps its embedded NUL byte; as a const
  // char* it would stop at that byte and read as a local page.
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
  // The same pages asked in turns, twice each (the second time from the kept answer), and pages longer than
  // what is kept.
  const std::string long_path(10'000, 'a');
  // Local and non-local pages alternate, so an answer kept for one page must not be reused for the
  // next page.
  for (int turn = 0; turn < 2; ++turn) {
    for (const auto& [page, local] : std::initializer_list<std::pair<std::string, bool>>{
             {"kestrelon-app://localhost/index.html", true}, {"kestrelon-app://localhost.evil/index.html", false},
             {"kestrelon-app://localhost/" + long_path, true}, {"kestrelon-app://localhost.evil/" + long_path, false},
             {"kestrelon-app://localhost/index.html", true}}) {
      // Only the first 64 characters are printed, so a failure on a 10,000-character page stays
      // readable.
      EXPECT_EQ(shell::is_app_page(page), local) << page.substr(0, 64);
      EXPECT_EQ(shell::is_app_page(page), local) << page.substr(0, 64);
    }
  }
}

// Hosts go through UTS #46 as the URL Standard sets it: compatibility forms and case fold, invisible code points
// vanish, broken punycode and labels that break the bidi rule fail.
TEST(ParseUrl, HostsAreMappedByUts46) {
  struct Case {
    const char* input;
    const char* host;  // nullptr: the URL does not parse
  };
  // Expected hosts are ASCII; a non-ASCII label that survives mapping shows in its xn-- form.
  const Case cases[] = {
      {"https://\uff45\uff56\uff49\uff4c.test/", "evil.test"},
      {"http://\uff2c\uff2f\uff23\uff21\uff2c\uff28\uff2f\uff33\uff34/", "localhost"},
      {"http://\u2102.com/", "c.com"},
      {"http://a\u200bb.com/", "ab.com"},
      {"http://a\u00adb.com/", "ab.com"},
      {"http://\u0130.com/", "xn--i-9bb.com"},
      {"http://fa\u00df.de/", "xn--fa-hia.de"},
      {"http://M\u00dcNCHEN.de/", "xn--mnchen-3ya.de"},
      {"http://\uff11\uff12\uff17.0.0.1/", "127.0.0.1"},
      {"http://127\u30020\u30020\u30021/", "127.0.0.1"},
      {"http://-a-.com/", "-a-.com"},
      {"http://a..b/", "a..b"},
      {"http://xn--/", nullptr},
      {"http://a.xn--/", nullptr},
      {"http://xn--a.com/", nullptr},
      {"http://a\u200db.com/", nullptr},
      {"http://%E2%80%8B/", nullptr},
      {"http://\ufffd.com/", nullptr},
      // A left-to-right label that ends in a right-to-left letter: refused, as by the browsers.
      {"http://a\u05d0.com/", nullptr},
      {"http://1\u05d0.com/", nullptr},
      {"http://\u05d0a.com/", nullptr},
      {"http://\u05d0.com/", "xn--4db.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = shell::parse_url(c.input);
    if (c.host == nullptr) {
      // gtest builds the message only on failure, that is, only when url holds a value, so href()
      // is read only then.
      EXPECT_FALSE(url) << url->href();
    } else {
      ASSERT_TRUE(url) << url.error().message();
      EXPECT_EQ(url->host.value_or("<none>"), c.host);
    }
  }
}

// Invalid bytes in the path and query become U+FFFD, written as its three percent-encoded UTF-8
// bytes: "\xff\xfe" gives two, and the cut-short "\xc3" gives one. The same bytes in a host make
// the parse fail.
TEST(ParseUrl, InvalidUtf8IsReplacedNotCrashed) {
  auto url = shell::parse_url("http://a/\xff\xfe?\xc3");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "http://a/%EF%BF%BD%EF%BF%BD?%EF%BF%BD");
  EXPECT_FALSE(shell::parse_url("http://\xff/"));
}

}  // namespace

// Only file URLs with an empty or "localhost" host give a path; the path is percent-decoded, and
// an encoded slash or NUL is refused rather than decoded.
TEST(FileUrl, ToPathTakesOnlyLocalFileUrls) {
  struct Case {
    const char* url;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"file:///home/a/My%20Calendar.ics", "/home/a/My Calendar.ics"},
      {"file://localhost/tmp/x.ics", "/tmp/x.ics"},
      {"FILE:///tmp/%C3%BC.ics", "/tmp/\xC3\xBC.ics"},
      {"file://other-host/tmp/x.ics", std::nullopt},
      {"file:///tmp/a%2Fb.ics", std::nullopt},
      {"file:///tmp/a%00.ics", std::nullopt},
      {"webcal://example.com/x.ics", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = shell::parse_url(c.url);
    ASSERT_TRUE(url);
    // Wrapping the path in an optional lets refused and accepted cases share one comparison.
    auto path = shell::file_url_to_path(*url);
    EXPECT_EQ(path ? std::optional<std::string>(path->string()) : std::nullopt, c.path);
  }
}

// Each path holds a character that URL syntax would otherwise read as a delimiter or escape, so
// the round trip holds only if file_url_from_path escapes it.
TEST(FileUrl, FromPathRoundTripsEveryAwkwardName) {
  for (std::string path : {"/tmp/plain.ics", "/tmp/with space/and#hash?.ics", "/tmp/100%25/%41.ics",
                           "/C|/drive", "/tmp/back\\slash", "/tmp/\xC3\xBC/\xE2\x80\xA6.ics"}) {
    SCOPED_TRACE(path);
    const auto text = shell::file_url_from_path(path);
    auto url = shell::parse_url(text);
    ASSERT_TRUE(url) << text;
    auto back = shell::file_url_to_path(*url);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->string(), path);
  }
}
