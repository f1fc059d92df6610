#include "shell/http_server.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/test_client.hpp"

namespace shell {
namespace {

using namespace std::chrono_literals;
using testing::TestClient;
using testing::http_exchange;
using testing::get_request;
using testing::status_of;

std::shared_ptr<HttpServer> bind_loopback(HttpServerLimits limits = {}) {
  auto server = bind_http_server("127.0.0.1:0", limits);
  if (!server) ADD_FAILURE() << server.error().to_string();
  return server ? *server : nullptr;
}

std::uint16_t port_of(const HttpServer& server) { return server.local_address().value().port; }

// Waits for the next request on a thread of its own, as the serving side does.
std::future<std::expected<HttpRequest, ReceiveFailure>> receive_async(HttpServer& server) {
  return std::async(std::launch::async, [&server] { return receive_request(server); });
}

// The header block of an answer, letter case kept.
bool has_header(const std::string& answer, const std::string& line) {
  const auto head_end = answer.find("\r\n\r\n");
  return answer.substr(0, head_end + 2).find("\r\n" + line + "\r\n") != std::string::npos;
}

std::string body_of(const std::string& answer) {
  const auto head_end = answer.find("\r\n\r\n");
  return head_end == std::string::npos ? "" : answer.substr(head_end + 4);
}

TEST(HttpServer, BindsTheLoopbackAddressOnAPortTheSystemPicks) {
  auto first = bind_loopback();
  auto second = bind_loopback();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->local_address()->ip, "127.0.0.1");
  EXPECT_NE(port_of(*first), 0);
  EXPECT_NE(port_of(*first), port_of(*second));

  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:x", "localhost:0", "[::1:0"}) {
    auto refused = bind_http_server(bad);
    EXPECT_FALSE(refused) << bad;
  }
  // A port that is taken gives the system's text.
  auto taken = bind_http_server("127.0.0.1:" + std::to_string(port_of(*first)));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().to_string(), "Address already in use");
}

TEST(HttpServer, AnswersARequestAndClosesTheConnection) {
  auto server = bind_loopback();
  const auto port = port_of(*server);
  auto received = receive_async(*server);
  TestClient client(port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(get_request("/cb?code=x&state=y", port)));

  auto request = received.get();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method(), "GET");
  EXPECT_EQ(request->target(), "/cb?code=x&state=y");
  EXPECT_EQ(request->version(), "HTTP/1.1");
  EXPECT_EQ(request->header("HOST"), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(request->header("x-missing"), std::nullopt);

  ASSERT_TRUE(send_response(std::move(*request),
                            HttpResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, "<p>done</p>"}));
  auto answer = client.read_to_end();
  ASSERT_TRUE(answer) << "the connection stayed open";
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
  for (const char* line : {"Content-Type: text/html; charset=utf-8", "Content-Length: 11", "Connection: close",
                           "Cache-Control: no-store", "Server: kestrelon"})
    EXPECT_TRUE(has_header(*answer, line)) << line << "\n" << *answer;
  EXPECT_NE(answer->find("\r\nDate: "), std::string::npos);
  EXPECT_EQ(body_of(*answer), "<p>done</p>");
}

TEST(HttpServer, AHeadRequestGetsTheHeadersWithoutTheBody) {
  auto server = bind_loopback();
  const auto port = port_of(*server);
  auto received = receive_async(*server);
  TestClient client(port);
  ASSERT_TRUE(client.send(get_request("/x", port, "HEAD")));
  auto request = received.get();
  ASSERT_TRUE(request);
  ASSERT_TRUE(send_response(std::move(*request), HttpResponse{404, {{"Cache-Control", "max-age=0"}}, "gone"}));
  auto answer = client.read_to_end();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_TRUE(has_header(*answer, "Content-Length: 4"));
  // The response's own Cache-Control stands alone.
  EXPECT_TRUE(has_header(*answer, "Cache-Control: max-age=0"));
  EXPECT_EQ(answer->find("no-store"), std::string::npos);
  EXPECT_EQ(body_of(*answer), "");
}

TEST(HttpServer, AHeaderWithALineBreakIsNotSent) {
  auto server = bind_loopback();
  const auto port = port_of(*server);
  auto received = receive_async(*server);
  TestClient client(port);
  ASSERT_TRUE(client.send(get_request("/x", port)));
  auto request = received.get();
  ASSERT_TRUE(request);
  auto sent = send_response(std::move(*request), HttpResponse{200, {{"X", "a\r\nSet-Cookie: b"}}, ""});
  EXPECT_FALSE(sent);
  // The connection closes without an answer.
  EXPECT_EQ(client.read_to_end(), "");
}

TEST(HttpServer, ABodyIsNotWaitedForNorRead) {
  auto server = bind_loopback();
  const auto port = port_of(*server);
  auto received = receive_async(*server);
  TestClient client(port);
  // Announces ten megabytes and sends a few bytes of them: the head alone makes the request.
  ASSERT_TRUE(client.send("POST /cb?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Length: 10485760\r\n\r\npartial body"));
  ASSERT_EQ(received.wait_for(5s), std::future_status::ready);
  auto request = received.get();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method(), "POST");
  ASSERT_TRUE(send_response(std::move(*request), HttpResponse{404, {}, ""}));
  // The unread body does not cost the client its answer.
  auto answer = client.read_to_end();
  ASSERT_TRUE(answer);
  EXPECT_EQ(status_of(*answer), 404);
}

TEST(HttpServer, BadInputIsAnsweredAndClosedWithoutReachingTheReceiver) {
  HttpServerLimits limits;
  limits.head_timeout = 500ms;
  auto server = bind_loopback(limits);
  const auto port = port_of(*server);
  struct Case {
    const char* what;
    std::string bytes;
    int status;  // 0: closed without an answer
  };
  const std::string host = "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const Case cases[] = {
      {"a request line over the bound", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n", 431},
      {"headers over the bound", "GET / HTTP/1.1" + host + "X: " + std::string(8200, 'b') + "\r\n\r\n", 431},
      {"many small headers over the bound", "GET / HTTP/1.1" + host + [] {
         std::string many;
         for (int i = 0; i < 1000; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
         return many;
       }(), 431},
      {"a head that never ends", "GET / HTTP/1.1" + host + "X-Slow: 1\r\n", 0},
      {"nothing at all", "", 0},
      {"a TLS greeting", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400},
      {"binary noise", std::string(2000, '\xff') + "\n\n", 400},
      {"an unknown version", "GET / HTTP/3.0" + host + "\r\n", 505},
      {"no Host", "GET /cb?x=1 HTTP/1.1\r\n\r\n", 400},
      {"a target with a space", "GET /a b HTTP/1.1" + host + "\r\n", 400},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto answer = http_exchange(port, c.bytes);
    ASSERT_TRUE(answer) << c.what << ": the connection stayed open";
    EXPECT_EQ(status_of(*answer), c.status) << c.what << "\n" << *answer;
    if (c.status != 0) {
      EXPECT_TRUE(has_header(*answer, "Connection: close")) << c.what;
      EXPECT_TRUE(has_header(*answer, "Cache-Control: no-store")) << c.what;
    } else {
      EXPECT_GE(std::chrono::steady_clock::now() - started, 450ms) << c.what << ": closed before its time";
    }
  }
  // Nothing of that reached the receiver: the next request is the first it gets.
  auto received = receive_async(*server);
  auto answer = std::async(std::launch::async, [&] { return http_exchange(port, get_request("/real?x=1", port)); });
  auto request = received.get();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->target(), "/real?x=1");
  ASSERT_TRUE(send_response(std::move(*request), HttpResponse{200, {}, "ok"}));
  EXPECT_EQ(status_of(answer.get().value_or("")), 200);
}

TEST(HttpServer, AThousandIdleConnectionsDoNotHoldUpARealRequest) {
  testing::raise_descriptor_limit();
  auto server = bind_loopback();
  const auto port = port_of(*server);
  std::vector<TestClient> idle;
  idle.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    idle.emplace_back(port);
    // Half of them start a request and stop.
    if (i % 2 == 0) idle.back().send("GET /slow HTTP/1.1\r\nHost: 127.0.0.1");
  }
  const auto started = std::chrono::steady_clock::now();
  auto received = receive_async(*server);
  auto answer = std::async(std::launch::async, [&] { return http_exchange(port, get_request("/cb?code=1", port)); });
  ASSERT_EQ(received.wait_for(1s), std::future_status::ready) << "the real request waited";
  auto request = received.get();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->target(), "/cb?code=1");
  ASSERT_TRUE(send_response(std::move(*request), HttpResponse{200, {}, "ok"}));
  ASSERT_EQ(answer.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(status_of(answer.get().value_or("")), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(HttpServer, IdleConnectionsBeyondTheBoundMakeRoomOldestFirst) {
  HttpServerLimits limits;
  limits.max_connections = 4;
  auto server = bind_loopback(limits);
  const auto port = port_of(*server);
  std::vector<TestClient> idle;
  for (int i = 0; i < 6; ++i) idle.emplace_back(port);
  // The two oldest were closed to admit the newest four.
  EXPECT_EQ(idle[0].read_to_end(2s), "");
  EXPECT_EQ(idle[1].read_to_end(2s), "");
  EXPECT_EQ(idle[5].read_to_end(100ms), std::nullopt);
  auto received = receive_async(*server);
  auto answer = std::async(std::launch::async, [&] { return http_exchange(port, get_request("/cb?x=1", port)); });
  auto request = received.get();
  ASSERT_TRUE(request);
  ASSERT_TRUE(send_response(std::move(*request), HttpResponse{200, {}, ""}));
  EXPECT_EQ(status_of(answer.get().value_or("")), 200);
}

TEST(HttpServer, AWakeUpComesAfterTheRequestsQueuedBeforeIt) {
  auto server = bind_loopback();
  const auto port = port_of(*server);
  TestClient first(port);
  ASSERT_TRUE(first.send(get_request("/first", port)));
  auto request = receive_request(*server);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->target(), "/first");
  TestClient second(port);
  ASSERT_TRUE(second.send(get_request("/second", port)));
  // Receiving the second one shows the server has read it.
  auto probe = receive_async(*server);
  ASSERT_EQ(probe.wait_for(5s), std::future_status::ready);
  auto queued = probe.get();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->target(), "/second");

  TestClient third(port);
  ASSERT_TRUE(third.send(get_request("/third", port)));
  unblock_server(*server);
  // /third may or may not have been read before the wake-up; whatever was queued first comes first.
  auto next = receive_request(*server);
  if (next) {
    EXPECT_EQ(next->target(), "/third");
    next = receive_request(*server);
  }
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind, ReceiveFailure::Kind::Unblocked);
  // Every later call fails the same way.
  auto again = receive_request(*server);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ReceiveFailure::Kind::Unblocked);
  // Requests taken before the wake-up can still be answered.
  ASSERT_TRUE(send_response(std::move(*request), HttpResponse{200, {}, "1"}));
  EXPECT_EQ(status_of(first.read_to_end().value_or("")), 200);
}

TEST(HttpServer, AFailedListeningSocketEndsReceiving) {
  auto server = bind_loopback();
  const auto port = port_of(*server);
  auto received = receive_async(*server);
  const int listener = testing::listening_socket(port);
  ASSERT_GE(listener, 0);
  // Shutting a listening socket down makes it fail as a broken one does.
  ASSERT_EQ(::shutdown(listener, SHUT_RD), 0);
  ASSERT_EQ(received.wait_for(5s), std::future_status::ready);
  auto failed = received.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ReceiveFailure::Kind::Failed);
  EXPECT_NE(failed.error().text.find("Invalid argument"), std::string::npos) << failed.error().text;
}

TEST(HttpServer, LettingGoOfTheServerFreesItsPort) {
  auto server = bind_loopback();
  const auto port = port_of(*server);
  TestClient waiting(port);
  ASSERT_TRUE(waiting.connected());
  server.reset();
  EXPECT_EQ(waiting.read_to_end(), "");
  EXPECT_FALSE(TestClient(port).connected());
}

}  // namespace
}  // namespace shell
