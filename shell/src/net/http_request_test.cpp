/*
 * Tests the two head functions and the status mapping. Each find_head_end case is checked on the
 * whole input, then again with the input fed 1, 2 or 3 bytes at a time, each call resuming at the
 * size the previous call saw. parse_request_head is checked for the fields it extracts and, case
 * by case, for the error kind of each refusal.
 */
#include "net/http_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace shell::detail {
namespace {

using namespace std::string_literals;

// Expected ends are byte counts just past the blank line: "GET / HTTP/1.1" is 14 bytes, plus CRLF
// makes 16, "Host: a" plus CRLF makes 25, and the blank CRLF makes 27. Bare LF endings give
// 14+1+7+1+1 = 24.
TEST(FindHeadEnd, FindsTheBlankLineAfterTheRequestLine) {
  // One input and the offset find_head_end must return for it, npos when the head has not ended.
  struct Case {
    std::string received;
    std::size_t end;
  };
  // The last case mixes line endings: with MAX_LEADING_EMPTY_LINES at 8, a CRLF (2 bytes) and
  // seven LFs make 8 empty lines, and the next CRLF is the ninth, ending at 2+7+2 = 11, which is
  // MAX_LEADING_EMPTY_LINES + 3.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 27},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 27},
      {"GET / HTTP/1.1\nHost: a\n\n", 24},
      {"GET / HTTP/1.0\r\n\r\n", 18},
      {"\r\n\r\nGET / HTTP/1.0\r\n\r\n", 22},  // empty lines before the request line are skipped
      {"GET / HTTP/1.1\r\nHost: a\r\n", std::string::npos},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", std::string::npos},
      {"\r\n\r\n", std::string::npos},
      {"", std::string::npos},
      // More empty lines than are skipped end a head at once, which is refused.
      {std::string(MAX_LEADING_EMPTY_LINES, '\n') + "GET / HTTP/1.0\n\n", MAX_LEADING_EMPTY_LINES + 16},
      {std::string(MAX_LEADING_EMPTY_LINES + 1, '\n'), MAX_LEADING_EMPTY_LINES + 1},
      {std::string(MAX_LEADING_EMPTY_LINES + 1, '\n') + "GET", MAX_LEADING_EMPTY_LINES + 1},
      {"\r\n" + std::string(MAX_LEADING_EMPTY_LINES - 1, '\n') + "\r\nGET", MAX_LEADING_EMPTY_LINES + 3},
  };
  // Every case runs the whole-input check first, then the incremental runs with steps 1, 2 and 3.
  for (const auto& c : cases) {
    EXPECT_EQ(find_head_end(c.received), c.end) << c.received;
    // The same bytes a few at a time, each search resuming where the last one stopped, find the same end.
    for (std::size_t step : {1, 2, 3}) {
      std::size_t searched = 0;
      std::size_t end = std::string::npos;
      // size grows by the step until the end is found or the whole input has been offered once;
      // substr clamps, so the last slice may be shorter than size.
      for (std::size_t size = step; end == std::string::npos; size += step) {
        const std::string_view arrived = std::string_view(c.received).substr(0, size);
        end = find_head_end(arrived, searched);
        // The next call resumes where this one stopped, as read_head does with the bytes it
        // already holds.
        searched = arrived.size();
        // Without this break, an input whose head never ends would loop forever, since end stays
        // npos.
        if (size >= c.received.size()) break;
      }
      EXPECT_EQ(end, c.end) << c.received << " in steps of " << step;
    }
  }
  // A head that find_head_end ended early because of too many empty lines must still be refused by
  // the parser.
  EXPECT_FALSE(parse_request_head(std::string(MAX_LEADING_EMPTY_LINES + 1, '\n') + "GET / HTTP/1.0\n\n"));
}

TEST(ParseRequestHead, ReadsMethodTargetVersionAndHeaders) {
  // The Accept value shows that a leading tab and a trailing space are trimmed, and X-Empty shows
  // that an empty value is kept.
  auto head = parse_request_head("GET /cb?code=a%20b&x=1 HTTP/1.1\r\nHost: 127.0.0.1:4000\r\nAccept:\t*/* \r\n"
                                 "X-Empty:\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "GET");
  EXPECT_EQ(head->target, "/cb?code=a%20b&x=1");
  EXPECT_EQ(head->version, "HTTP/1.1");
  EXPECT_EQ(head->headers, (std::vector<HttpHeader>{
                               {"Host", "127.0.0.1:4000"}, {"Accept", "*/*"}, {"X-Empty", ""}}));

  // One leading empty line is skipped, bare LF endings are accepted, an absolute-form target is
  // kept whole, and HTTP/1.0 needs no Host header.
  auto old = parse_request_head("\r\nHEAD http://127.0.0.1:1/x HTTP/1.0\n\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->method, "HEAD");
  EXPECT_EQ(old->target, "http://127.0.0.1:1/x");
  EXPECT_TRUE(old->headers.empty());

  // What browsers send raw in a query stays as it came, and an encoded "#" is no fragment.
  for (const char* target : {"/cb?a=|{}^`\\&b=%zz", "/cb?state=%23frag", "http://[::1]:80/x?y"}) {
    // Each target must come back byte for byte, with no decoding of percent escapes.
    auto kept = parse_request_head(std::string("GET ") + target + " HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(kept) << target;
    EXPECT_EQ(kept->target, target);
  }
}

// HeadError::VersionUnsupported is only for a well-formed version other than 1.x; a lower-case
// version counts as malformed. HTTP/1.1 needs exactly one Host, and HTTP/1.0 may have none but not
// two. Host names match in any letter case.
TEST(ParseRequestHead, RefusesWhatIsNotAnHttp1Head) {
  struct Case {
    const char* why;
    std::string head;
    HeadError error;
  };
  const Case cases[] = {
      {"no request line", "\r\n\r\n", HeadError::Malformed},
      {"two spaces", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", HeadError::Malformed},
      {"no version", "GET /\r\nHost: a\r\n\r\n", HeadError::Malformed},
      {"space in the target", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", HeadError::Malformed},
      {"non-ASCII target", "GET /\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n", HeadError::Malformed},
      {"control in the target", "GET /\x01 HTTP/1.1\r\nHost: a\r\n\r\n", HeadError::Malformed},
      {"NUL in the target", "GET /\0 HTTP/1.1\r\nHost: a\r\n\r\n"s, HeadError::Malformed},
      {"method not a token", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n", HeadError::Malformed},
      {"lower-case version", "GET / http/1.1\r\nHost: a\r\n\r\n", HeadError::Malformed},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", HeadError::VersionUnsupported},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", HeadError::VersionUnsupported},
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\nAccept: x\r\n\r\n", HeadError::Malformed},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", HeadError::Malformed},
      {"two Hosts in HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHOST: a\r\n\r\n", HeadError::Malformed},
      {"folded header", "GET / HTTP/1.1\r\nHost: a\r\n x\r\n\r\n", HeadError::Malformed},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", HeadError::Malformed},
      {"no colon", "GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", HeadError::Malformed},
      {"control in a value", "GET / HTTP/1.1\r\nHost: a\x01\r\n\r\n", HeadError::Malformed},
      {"bare carriage return", "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", HeadError::Malformed},
      {"no blank line", "GET / HTTP/1.1\r\nHost: a\r\n", HeadError::Malformed},
      {"binary", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\n\n"s, HeadError::Malformed},
      // What no request target holds: a fragment would take the query out of an address rebuilt from it.
      {"fragment before the query", "GET /#frag?code=1 HTTP/1.1\r\nHost: a\r\n\r\n", HeadError::Malformed},
      {"fragment after the query", "GET /cb?code=1#x HTTP/1.1\r\nHost: a\r\n\r\n", HeadError::Malformed},
      {"fragment alone", "GET # HTTP/1.1\r\nHost: a\r\n\r\n", HeadError::Malformed},
      {"quote in the target", "GET /cb?x=\"1\" HTTP/1.1\r\nHost: a\r\n\r\n", HeadError::Malformed},
      {"angle brackets in the target", "GET /cb?x=<b> HTTP/1.1\r\nHost: a\r\n\r\n", HeadError::Malformed},
  };
  // ASSERT_FALSE ends the whole test at the first case that parses, so the later cases are not
  // reported.
  for (const auto& c : cases) {
    auto head = parse_request_head(c.head);
    ASSERT_FALSE(head) << c.why;
    EXPECT_EQ(head.error(), c.error) << c.why;
  }
  EXPECT_EQ(status_of(HeadError::Malformed), 400);
  EXPECT_EQ(status_of(HeadError::TooLarge), 431);
  EXPECT_EQ(status_of(HeadError::VersionUnsupported), 505);
}

}  // namespace
}  // namespace shell::detail
