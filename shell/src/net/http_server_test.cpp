#include "shell/http_server.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/test_client.hpp"

namespace shell {
namespace {

using namespace std::chrono_literals;
using testing::get_request;
using testing::http_exchange;
using testing::status_of;
using testing::TestClient;

// The port the system picked when the server was bound to port 0; clients connect to it.
std::uint16_t port_of(const HttpServer& server) { return server.local_address().value().port; }

// A loop that fails to start is recorded as a non-fatal test failure carrying the error's text.
HttpServerLoop start_loop() {
  auto loop = HttpServerLoop::start();
  if (!loop) ADD_FAILURE() << loop.error().to_string();
  return std::move(loop.value());
}

// Port 0 lets the system give each call a fresh port, so several servers and tests can coexist. A
// bind failure is recorded and yields null.
std::shared_ptr<HttpServer> bind_loopback(HttpServerLimits limits = {}) {
  auto server = bind_http_server("127.0.0.1:0", limits);
  if (!server) ADD_FAILURE() << server.error().to_string();
  return server ? *server : nullptr;
}

// A server on a loop of its own whose requests wait for the test thread, which answers them as another thread of
// the program would.
class Served {
 public:
  // Members are built in declaration order: queue_, then the loop thread, then server_ from this
  // initializer. Both the queue and the loop exist before serve() hands them work.
  explicit Served(HttpServerLimits limits = {}) : server_(bind_loopback(limits)) {
    HttpHandlers handlers;
    // Runs on the loop thread. It pushes under the lock and notifies after releasing it, so the
    // woken test thread can take the lock at once.
    handlers.on_request = [queue = queue_](HttpRequest&& request) {
      {
        std::lock_guard lock(queue->mutex);
        queue->requests.push_back(std::move(request));
      }
      queue->changed.notify_all();
      // KeepServing leaves the port open. The StopServing test shows that the other answer closes
      // it.
      return AfterRequest::KeepServing;
    };
    handlers.on_failure = [queue = queue_](const std::string& reason) {
      {
        std::lock_guard lock(queue->mutex);
        queue->failures.push_back(reason);
      }
      queue->changed.notify_all();
    };
    // From here on the loop thread may call the handlers, so requests can queue before the test
    // calls next().
    loop_.serve(*server_, std::move(handlers));
  }

  HttpServer& server() { return *server_; }
  std::uint16_t port() const { return port_of(*server_); }
  // Drops the test's reference to the server; LettingGoOfTheServerFreesItsPort expects this to
  // close the port and its open connections.
  void let_go() { server_.reset(); }

  // The next request the handler got, or none within the timeout.
  std::optional<HttpRequest> next(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(queue_->mutex);
    // The predicate covers both spurious wakeups and requests queued before the call. wait_for
    // returns false only when the timeout passes with the queue still empty.
    if (!queue_->changed.wait_for(lock, timeout, [&] { return !queue_->requests.empty(); })) return std::nullopt;
    HttpRequest request = std::move(queue_->requests.front());
    queue_->requests.pop_front();
    return request;
  }

  // The result of wait_for is ignored, so a timeout returns the failures seen so far, possibly
  // none; callers check the size.
  std::vector<std::string> wait_for_failure(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(queue_->mutex);
    queue_->changed.wait_for(lock, timeout, [&] { return !queue_->failures.empty(); });
    return queue_->failures;
  }

 private:
  // Shared by the loop thread, which pushes from the handlers, and the test thread, which reads.
  // One mutex guards both containers, and one condition variable signals a change to either.
  struct Queue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<HttpRequest> requests;
    std::vector<std::string> failures;
  };
  // Each handler lambda holds its own copy of this shared_ptr, so the queue lives as long as any
  // handler that could still push to it.
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  HttpServerLoop loop_ = start_loop();
  // Declared last, so it is destroyed first, before the loop it is served on.
  std::shared_ptr<HttpServer> server_;
};

// What on_sent was told, for the test thread to wait on.
struct SentResult {
  // std::function needs a copyable callable and a promise cannot be copied, so every copy of the
  // callback shares this one promise.
  std::shared_ptr<std::promise<Result<void>>> promise = std::make_shared<std::promise<Result<void>>>();
  std::future<Result<void>> future = promise->get_future();
  std::function<void(Result<void>)> callback() const {
    return [promise = promise](Result<void> sent) { promise->set_value(std::move(sent)); };
  }
};

// The header block of an answer, letter case kept.
bool has_header(const std::string& answer, const std::string& line) {
  // Cutting at head_end + 2 keeps the CRLF after the last header, so the last header matches too.
  // With no blank line, npos + 2 wraps to 1, only one byte is searched, and the header counts as
  // absent.
  const auto head_end = answer.find("\r\n\r\n");
  // The leading CRLF anchors the match at the start of a header line, so the status line and
  // substrings of other headers never match.
  return answer.substr(0, head_end + 2).find("\r\n" + line + "\r\n") != std::string::npos;
}

std::string body_of(const std::string& answer) {
  const auto head_end = answer.find("\r\n\r\n");
  // The body begins 4 bytes after the blank line. An answer without one, such as the empty string
  // of a silent close, gives an empty body.
  return head_end == std::string::npos ? "" : answer.substr(head_end + 4);
}

TEST(HttpServer, BindsTheLoopbackAddressOnAPortTheSystemPicks) {
  auto first = bind_loopback();
  auto second = bind_loopback();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->local_address()->ip, "127.0.0.1");
  EXPECT_NE(port_of(*first), 0);
  EXPECT_NE(port_of(*first), port_of(*second));

  // Each must be refused: a missing port, an empty port, a port above 65535, a non-numeric port, a
  // host name, and an unclosed bracket.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:x", "localhost:0", "[::1:0"}) {
    auto refused = bind_http_server(bad);
    EXPECT_FALSE(refused) << bad;
  }
  // A port that is taken gives the system's text.
  auto taken = bind_http_server("127.0.0.1:" + std::to_string(port_of(*first)));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().to_string(), "Address already in use");
}

TEST(HttpServer, AnswersARequestFromAnotherThreadAndClosesTheConnection) {
  Served served;
  const auto port = served.port();
  TestClient client(port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(get_request("/cb?code=x&state=y", port)));

  auto request = served.next();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method(), "GET");
  EXPECT_EQ(request->target(), "/cb?code=x&state=y");
  EXPECT_EQ(request->version(), "HTTP/1.1");
  // Header lookup ignores letter case: "HOST" finds the Host header sent by get_request.
  EXPECT_EQ(request->header("HOST"), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(request->header("x-missing"), std::nullopt);

  SentResult sent;
  // send_response consumes the request; the callback hears how writing the answer went.
  ASSERT_TRUE(send_response(std::move(*request),
                            HttpResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, "<p>done</p>"},
                            sent.callback()));
  auto answer = client.read_to_end();
  ASSERT_TRUE(answer) << "the connection stayed open";
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
  // The server adds Connection, Cache-Control, Server and Date itself. Content-Length 11 is the
  // size of "<p>done</p>" (3 + 4 + 4).
  for (const char* line : {"Content-Type: text/html; charset=utf-8", "Content-Length: 11", "Connection: close",
                           "Cache-Control: no-store", "Server: kestrelon"})
    EXPECT_TRUE(has_header(*answer, line)) << line << "\n" << *answer;
  // The Date value changes with time, so only its presence is checked.
  EXPECT_NE(answer->find("\r\nDate: "), std::string::npos);
  EXPECT_EQ(body_of(*answer), "<p>done</p>");
  // on_sent can fire after the client has read everything, so the test waits for it.
  ASSERT_EQ(sent.future.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(sent.future.get());

  // A request answered already cannot be answered again.
  HttpRequest judged("GET", "/", "HTTP/1.1", {});
  // A request built here rather than taken from the server gets the same error as one already
  // answered.
  EXPECT_EQ(send_response(std::move(judged), HttpResponse{}).error().to_string(), "the request was answered already");
}

TEST(HttpServer, AHeadRequestGetsTheHeadersWithoutTheBody) {
  Served served;
  const auto port = served.port();
  TestClient client(port);
  ASSERT_TRUE(client.send(get_request("/x", port, "HEAD")));
  auto request = served.next();
  ASSERT_TRUE(request);
  ASSERT_TRUE(send_response(std::move(*request), HttpResponse{404, {{"Cache-Control", "max-age=0"}}, "gone"}));
  auto answer = client.read_to_end();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 404 Not Found\r\n"));
  // HEAD keeps the Content-Length of the body it leaves out: 4, the size of "gone".
  EXPECT_TRUE(has_header(*answer, "Content-Length: 4"));
  // The response's own Cache-Control stands alone.
  EXPECT_TRUE(has_header(*answer, "Cache-Control: max-age=0"));
  // The server's default no-store is left out when the response sets its own Cache-Control.
  EXPECT_EQ(answer->find("no-store"), std::string::npos);
  EXPECT_EQ(body_of(*answer), "");
}

TEST(HttpServer, ARequestLeftUnansweredClosesItsConnection) {
  Served served;
  const auto port = served.port();
  TestClient refused(port), dropped(port);
  ASSERT_TRUE(refused.send(get_request("/x", port)));
  auto first = served.next();
  ASSERT_TRUE(first);
  // A header with a line break is not sent, and the request is gone with it.
  auto sent = send_response(std::move(*first), HttpResponse{200, {{"X", "a\r\nSet-Cookie: b"}}, ""});
  EXPECT_FALSE(sent);
  // An empty string, not none, means the peer closed the connection without sending anything.
  EXPECT_EQ(refused.read_to_end(), "");

  ASSERT_TRUE(dropped.send(get_request("/y", port)));
  // Destroying the request unanswered closes its connection just as the refused send did.
  served.next().reset();
  EXPECT_EQ(dropped.read_to_end(), "");
}

TEST(HttpServer, ABodyIsNotWaitedForNorRead) {
  Served served;
  const auto port = served.port();
  TestClient client(port);
  // Announces ten megabytes and sends a few bytes of them: the head alone makes the request.
  ASSERT_TRUE(client.send("POST /cb?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Length: 10485760\r\n\r\npartial body"));
  auto request = served.next();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method(), "POST");
  ASSERT_TRUE(send_response(std::move(*request), HttpResponse{404, {}, ""}));
  // The unread body does not cost the client its answer.
  auto answer = client.read_to_end();
  ASSERT_TRUE(answer);
  EXPECT_EQ(status_of(*answer), 404);
}

TEST(HttpServer, BadInputIsAnsweredAndClosedWithoutReachingTheHandler) {
  HttpServerLimits limits;
  // Short enough that the two cases expecting a silent close finish well inside http_exchange's
  // 5-second read.
  limits.head_timeout = 500ms;
  Served served(limits);
  const auto port = served.port();
  struct Case {
    const char* what;
    std::string bytes;
    int status;  // 0: closed without an answer
  };
  const std::string host = "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // 431 marks the size bounds, 0 a head that never completes, 505 the unknown version, and 400
  // everything else. The TLS bytes carry an explicit length of 15 because the literal holds zero
  // bytes, where the C-string constructor would stop.
  const Case cases[] = {
      {"a request line over the bound", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n", 431},
      {"headers over the bound", "GET / HTTP/1.1" + host + "X: " + std::string(8200, 'b') + "\r\n\r\n", 431},
      {"many small headers over the bound", "GET / HTTP/1.1" + host + [] {
         std::string many;
         // No single line is long, but the lines add up: 10 × 8 + 90 × 9 + 900 × 10 = 9890 bytes.
         for (int i = 0; i < 1000; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
         return many;
       }(), 431},
      {"a head that never ends", "GET / HTTP/1.1" + host + "X-Slow: 1\r\n", 0},
      {"nothing at all", "", 0},
      {"a TLS greeting", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400},
      {"binary noise", std::string(2000, '\xff') + "\n\n", 400},
      {"endless empty lines", std::string(4000, '\n'), 400},
      {"an unknown version", "GET / HTTP/3.0" + host + "\r\n", 505},
      {"no Host", "GET /cb?x=1 HTTP/1.1\r\n\r\n", 400},
      {"a target with a space", "GET /a b HTTP/1.1" + host + "\r\n", 400},
      {"a fragment before the query", "GET /#frag?code=1 HTTP/1.1" + host + "\r\n", 400},
      {"a fragment after the query", "GET /cb?code=1#x HTTP/1.1" + host + "\r\n", 400},
      {"markup in the query", "GET /cb?x=<b>\"1\" HTTP/1.1" + host + "\r\n", 400},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    // None means the connection was still open after 5 seconds, which counts as a failure for
    // every case.
    auto answer = http_exchange(port, c.bytes);
    ASSERT_TRUE(answer) << c.what << ": the connection stayed open";
    EXPECT_EQ(status_of(*answer), c.status) << c.what << "\n" << *answer;
    if (c.status != 0) {
      EXPECT_TRUE(has_header(*answer, "Connection: close")) << c.what;
      EXPECT_TRUE(has_header(*answer, "Cache-Control: no-store")) << c.what;
    } else {
      // The close must come from head_timeout, not earlier; the check allows 50ms below the 500ms
      // limit.
      EXPECT_GE(std::chrono::steady_clock::now() - started, 450ms) << c.what << ": closed before its time";
    }
  }
  // Nothing of that reached the handler: the next request is the first it gets.
  auto answer = std::async(std::launch::async, [&] { return http_exchange(port, get_request("/real?x=1", port)); });
  auto request = served.next();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->target(), "/real?x=1");
  ASSERT_TRUE(send_response(std::move(*request), HttpResponse{200, {}, "ok"}));
  // value_or("") turns a missing answer into status 0, so it fails the comparison instead of
  // throwing.
  EXPECT_EQ(status_of(answer.get().value_or("")), 200);
}

// A correctness check under load, not a timing: the bench measures how long it takes.
TEST(HttpServer, AThousandIdleConnectionsDoNotHoldUpARealRequest) {
  // A thousand client sockets plus the server's side of each need more descriptors than the
  // default soft limit may allow.
  testing::raise_descriptor_limit();
  HttpServerLimits limits;
  limits.max_connections = 2000;
  limits.head_timeout = std::chrono::minutes(5);  // opening them may take long on a loaded machine
  Served served(limits);
  const auto port = served.port();
  std::vector<TestClient> idle;
  idle.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    idle.emplace_back(port);
    // Half of them start a request and stop.
    if (i % 2 == 0) idle.back().send("GET /slow HTTP/1.1\r\nHost: 127.0.0.1");
  }
  auto answer = std::async(std::launch::async, [&] { return http_exchange(port, get_request("/cb?code=1", port)); });
  auto request = served.next();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->target(), "/cb?code=1");
  ASSERT_TRUE(send_response(std::move(*request), HttpResponse{200, {}, "ok"}));
  EXPECT_EQ(status_of(answer.get().value_or("")), 200);
  // All of them are still open.
  EXPECT_EQ(idle.front().read_to_end(50ms), std::nullopt);
  EXPECT_EQ(idle.back().read_to_end(50ms), std::nullopt);
}

TEST(HttpServer, IdleConnectionsBeyondTheBoundMakeRoomOldestFirst) {
  HttpServerLimits limits;
  limits.max_connections = 4;
  Served served(limits);
  const auto port = served.port();
  std::vector<TestClient> idle;
  for (int i = 0; i < 6; ++i) idle.emplace_back(port);
  // The two oldest were closed to admit the newest four.
  EXPECT_EQ(idle[0].read_to_end(), "");
  EXPECT_EQ(idle[1].read_to_end(), "");
  EXPECT_EQ(idle[5].read_to_end(100ms), std::nullopt);
  auto answer = std::async(std::launch::async, [&] { return http_exchange(port, get_request("/cb?x=1", port)); });
  auto request = served.next();
  ASSERT_TRUE(request);
  ASSERT_TRUE(send_response(std::move(*request), HttpResponse{200, {}, ""}));
  EXPECT_EQ(status_of(answer.get().value_or("")), 200);
}

TEST(HttpServer, ASlowReaderHoldsUpNoOtherRequestAndTimesOut) {
  HttpServerLimits limits;
  limits.write_timeout = 500ms;
  Served served(limits);
  const auto port = served.port();
  // Asks for a large answer and never reads it.
  TestClient slow(port);
  ASSERT_TRUE(slow.send(get_request("/large", port)));
  auto large = served.next();
  ASSERT_TRUE(large);
  SentResult sent;
  // 16 × 1024 × 1024 = 16777216 bytes that the client never reads, so the write cannot finish and
  // write_timeout ends it after 500ms.
  ASSERT_TRUE(send_response(std::move(*large), HttpResponse{200, {}, std::string(16 * 1024 * 1024, 'x')},
                            sent.callback()));

  auto answer = std::async(std::launch::async, [&] { return http_exchange(port, get_request("/cb?x=1", port)); });
  auto request = served.next();
  ASSERT_TRUE(request);
  ASSERT_TRUE(send_response(std::move(*request), HttpResponse{200, {}, "small"}));
  auto small = answer.get();
  ASSERT_TRUE(small);
  EXPECT_EQ(body_of(*small), "small");

  ASSERT_EQ(sent.future.wait_for(10s), std::future_status::ready);
  auto written = sent.future.get();
  ASSERT_FALSE(written);
  // The failed write reaches on_sent with its reason, after the other client was already served.
  EXPECT_EQ(written.error().to_string(), "timed out writing the response");
}

TEST(HttpServer, StoppingRefusesThePortAtOnceAndAnswersWhatWasHandedOver) {
  Served served;
  const auto port = served.port();
  TestClient handed_over(port), waiting(port);
  ASSERT_TRUE(handed_over.send(get_request("/first?x=1", port)));
  auto request = served.next();
  ASSERT_TRUE(request);
  ASSERT_TRUE(waiting.send("GET /second HTTP/1.1\r\n"));

  // Stopping refuses new connections at once.
  served.server().stop();
  EXPECT_FALSE(TestClient(port).connected());
  // The connection still without its head is closed; the request handed over is still answered.
  EXPECT_EQ(waiting.read_to_end(), "");
  SentResult sent;
  ASSERT_TRUE(send_response(std::move(*request), HttpResponse{200, {}, "1"}, sent.callback()));
  EXPECT_EQ(status_of(handed_over.read_to_end().value_or("")), 200);
  ASSERT_EQ(sent.future.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(sent.future.get());
  // Nothing more reached the handler after stopping.
  EXPECT_FALSE(served.next(100ms).has_value());
}

TEST(HttpServer, AHandlerThatStopsServingClosesThePortBeforeItsAnswerArrives) {
  auto loop = start_loop();
  auto server = bind_loopback();
  const auto port = port_of(*server);
  TestClient waiting(port);
  HttpHandlers handlers;
  // Runs on the loop thread and answers right there before deciding whether to keep serving.
  handlers.on_request = [](HttpRequest&& request) {
    if (request.target() == "/ignored") {
      (void)send_response(std::move(request), HttpResponse{404, {}, ""});
      return AfterRequest::KeepServing;
    }
    (void)send_response(std::move(request), HttpResponse{200, {}, "served"});
    return AfterRequest::StopServing;
  };
  loop.serve(*server, std::move(handlers));
  EXPECT_EQ(status_of(http_exchange(port, get_request("/ignored", port)).value_or("")), 404);
  auto answer = http_exchange(port, get_request("/cb?x=1", port));
  ASSERT_TRUE(answer);
  EXPECT_EQ(body_of(*answer), "served");
  // StopServing closed the port, and the connection that never sent a request was closed with it.
  EXPECT_FALSE(TestClient(port).connected());
  EXPECT_EQ(waiting.read_to_end(), "");
}

TEST(HttpServer, AFailedListeningSocketStopsTheServerAndSaysWhy) {
  Served served;
  const auto port = served.port();
  // Finds this process's listening descriptor for the port through /proc/self/fd.
  const int listener = testing::listening_socket(port);
  ASSERT_GE(listener, 0);
  // Shutting a listening socket down makes it fail as a broken one does.
  ASSERT_EQ(::shutdown(listener, SHUT_RD), 0);
  // Exactly one failure is reported, with the system's message after the fixed prefix.
  const auto failures = served.wait_for_failure();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "the listening socket failed: Invalid argument");
  EXPECT_FALSE(TestClient(port).connected());
}

TEST(HttpServer, LettingGoOfTheServerFreesItsPort) {
  Served served;
  const auto port = served.port();
  TestClient waiting(port);
  ASSERT_TRUE(waiting.connected());
  served.let_go();
  EXPECT_FALSE(TestClient(port).connected());
  EXPECT_EQ(waiting.read_to_end(), "");
  // A server no loop serves frees its port the same way.
  auto unserved = bind_loopback();
  const auto unserved_port = port_of(*unserved);
  unserved.reset();
  EXPECT_FALSE(TestClient(unserved_port).connected());
}

TEST(HttpServer, OneThreadServesEveryServerOfItsLoop) {
  auto loop = start_loop();
  // Threads counted after the loop has started, so the loop's own thread is included.
  const auto with_loop = testing::proc_entries("task");
  std::vector<std::shared_ptr<HttpServer>> servers;
  for (int i = 0; i < 20; ++i) {
    servers.push_back(bind_loopback());
    HttpHandlers handlers;
    handlers.on_request = [i](HttpRequest&& request) {
      (void)send_response(std::move(request), HttpResponse{200, {}, std::to_string(i)});
      return AfterRequest::KeepServing;
    };
    loop.serve(*servers.back(), std::move(handlers));
  }
  for (int i = 0; i < 20; ++i) {
    const auto port = port_of(*servers[static_cast<std::size_t>(i)]);
    // Each server answers with its own index, which shows that every request reached the right
    // handlers.
    EXPECT_EQ(body_of(http_exchange(port, get_request("/", port)).value_or("")), std::to_string(i));
  }
  // Twenty servers added no thread beyond the loop's.
  EXPECT_LE(testing::proc_entries("task"), with_loop);
}

}  // namespace
}  // namespace shell
