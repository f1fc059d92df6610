#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "plugins/scoped_env.hpp"
#include "net/capture_server_test_support.hpp"

namespace shell::net {
namespace {

using namespace std::chrono_literals;
using testing::CannedResponse;
using testing::CaptureServer;

// Every test that talks to a CaptureServer needs allow_plain_http_loopback because the server
// speaks plain HTTP; max_response lets a test lower the body limit.
HttpClient loopback_client(std::size_t max_response = 1 << 20) {
  HttpClientOptions options;
  options.allow_plain_http_loopback = true;
  options.max_response_bytes = max_response;
  return HttpClient(options);
}

std::string url(const CaptureServer& server, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
}

TEST(HttpClient, SendsRequestsAndReadsAnswers) {
  CaptureServer server;
  server.respond_with({{.status = 201, .headers = {{"Retry-After", "7"}}, .body = "made"}});
  auto client = loopback_client();
  HttpRequest post{.method = "POST", .url = url(server, "/api/1/envelope/"), .headers = {{"X-Test", "yes"}},
                   .body = std::string(3 << 20, 'b')};  // large enough that a client might wait for "100 Continue"
  auto answer = client.send(post);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, "made");
  EXPECT_EQ(answer->header("RETRY-AFTER"), "7");

  // The second send goes through the same client and so reuses the easy handle after easy_reset;
  // the server must see a plain GET with its query intact, not a repeat of the POST.
  auto get = client.send({.url = url(server, "/feed?x=1")});
  ASSERT_TRUE(get) << get.error();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/1/envelope/");
  EXPECT_EQ(requests[0].header("x-test"), "yes");
  EXPECT_EQ(requests[0].body.size(), 3u << 20);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/feed?x=1");
}

TEST(HttpClient, ReachesPlainHttpOnlyOnLoopbackAndOnlyWhenAllowed) {
  HttpClientOptions strict;
  HttpClientOptions tests;
  tests.allow_plain_http_loopback = true;
  const struct {
    const char* url;
    bool allowed_strict;
    bool allowed_tests;
  } cases[] = {
      {"https://errors.example/api/1/envelope/", true, true},
      {"http://127.0.0.1:9/x", false, true},
      {"http://localhost:9/x", false, false},
      {"http://10.0.0.1/x", false, false},
      {"http://errors.example/x", false, false},
      {"ftp://127.0.0.1/x", false, false},
      {"file:///etc/passwd", false, false},
      {"not a url", false, false},
  };
  // Each URL is checked under both option sets, and SCOPED_TRACE names the URL in any failure.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(check_url(row.url, strict).has_value(), row.allowed_strict);
    EXPECT_EQ(check_url(row.url, tests).has_value(), row.allowed_tests);
  }
  HttpClient client(strict);
  // send refuses before connecting and returns check_url's message, so port 9 is never contacted.
  auto refused = client.send({.url = "http://127.0.0.1:9/x"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "plain HTTP is not allowed for `127.0.0.1`");
}

TEST(HttpClient, NeverFollowsRedirects) {
  CaptureServer server;
  server.respond_with({{.status = 302, .headers = {{"Location", url(server, "/elsewhere")}}}});
  auto client = loopback_client();
  auto answer = client.send({.url = url(server, "/start")});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 302);
  ASSERT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, ServersThatHangOrTalkNonsenseEndInAnError) {
  CaptureServer server;
  // Every send below shares the 16-byte limit; only the last returns a body long enough to reach
  // it.
  auto client = loopback_client(16);
  server.respond_with({{.kind = CannedResponse::Kind::Hang}});
  // Hang never answers, so only the 300 ms timeout ends this send.
  auto hung = client.send({.url = url(server, "/slow"), .timeout = 300ms});
  ASSERT_FALSE(hung);

  std::atomic<bool> cancel{false};
  std::jthread canceller([&] {
    // The flag is set only after wait_for_count(2) returns rather than at once, so send's check at
    // its start finds it unset and the abort has to come through the progress callback.
    server.wait_for_count(2);
    cancel = true;
  });
  // The 60 s timeout is far beyond the test's running time, so this error has to come from the
  // cancel flag.
  auto cancelled = client.send({.url = url(server, "/slow"), .timeout = 60s}, &cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "cancelled");

  server.respond_with({{.kind = CannedResponse::Kind::Garbage}});
  EXPECT_FALSE(client.send({.url = url(server, "/nonsense")}));

  // 17 bytes exceed the 16-byte limit by one, so on_body refuses them and send reports the size
  // rather than libcurl's write error.
  server.respond_with({{.status = 200, .body = std::string(17, 'x')}});
  auto large = client.send({.url = url(server, "/large")});
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), "the response is larger than 16 bytes");

  // With the server stopped, nothing listens on its port, so the connection fails within the 1 s
  // connect timeout.
  server.stop();
  auto refused = client.send({.url = url(server, "/gone"), .connect_timeout = 1s});
  EXPECT_FALSE(refused);
}

TEST(HttpClient, HonoursTheProxyVariables) {
  CaptureServer proxy;
  proxy.respond_with({{.status = 403, .body = ""}});
  // libcurl reads https_proxy from the environment; clearing both spellings of no_proxy leaves
  // only the loopback entries, so errors.example has to go through the proxy.
  test_support::ScopedEnv https_proxy("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  test_support::ScopedEnv no_proxy("no_proxy", std::nullopt);
  test_support::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  HttpClient client;
  auto answer = client.send({.url = "https://errors.example/api/1/envelope/", .connect_timeout = 5s, .timeout = 10s});
  EXPECT_FALSE(answer);  // the proxy refused the tunnel
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  // An https URL through a proxy starts with a CONNECT to the host on port 443; the proxy answers
  // 403, so the real host is never reached.
  EXPECT_EQ(requests[0].method, "CONNECT");
  EXPECT_EQ(requests[0].target, "errors.example:443");
}

}  // namespace
}  // namespace shell::net
