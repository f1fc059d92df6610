/*
 * Tests of the loopback servers, run through the headless shell. Each test builds a fresh app that
 * has LoopbackServers as managed state and the command dispatcher. It opens a probe window and
 * invokes start_loopback_server and stop_loopback_server as the app page would. Requests go over
 * real sockets from another thread while the test thread pumps the main loop. The tests then check
 * the raw answer bytes, the emitted callback addresses, the map's contents, whether the port still
 * accepts connections, and the log lines. A last test without a fixture calls qualifies directly.
 */
#include "loopback.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "lib.hpp"
#include "shell_headless/headless.hpp"
#include "test_app.hpp"
#include "test_client.hpp"

namespace kestrelon_desktop_lib::loopback {
namespace {

using namespace std::chrono_literals;
using shell::testing::get_request;
using shell::testing::http_exchange;
using shell::testing::status_of;
using shell::testing::TestClient;
using testing::APP_PAGE;

// The +2 keeps the CRLF that ends the last header line, so a search for "\r\nName: value\r\n" also
// matches the last header.
std::string header_block(const std::string& answer) { return answer.substr(0, answer.find("\r\n\r\n") + 2); }
// Everything after the blank line that ends the head; an answer that has no blank line gives an
// empty body.
std::string body_of(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// gtest builds a new fixture object for each test, so each test gets its own app through app_.
// Servers, events and log lines do not carry over from one test to the next.
class Loopback : public ::testing::Test {
 protected:
  // The state is registered before the app starts, so the commands and servers() reach the same
  // LoopbackServers. The probe window gives invoke a sender and gives emitted events a target.
  static shell::Application start() {
    shell::ShellBuilder builder;
    builder.register_managed_state<LoopbackServers>();
    builder.set_command_handler(dispatch_command);
    auto app = testing::start_app(std::move(builder));
    testing::open_probe_window(app.handle());
    return app;
  }

  shell::headless::Headless& headless() const { return shell::headless::of(app_.handle()); }
  LoopbackServers& servers() const { return *shell::managed_state<LoopbackServers>(app_.handle()); }

  // An empty optional means no reply came. A reply holds either Json or a Rejection, and the tests
  // below read both.
  std::optional<shell::Reply> invoke(const std::string& name, shell::Json args) {
    return headless().invoke(testing::PROBE_WINDOW, APP_PAGE, name, std::move(args));
  }

  // Gives 0 after recording a failure when the reply is missing, is a rejection, or is not an
  // unsigned number. Callers assert a non-zero port, or see the failure.
  std::uint16_t start_server(const std::string& page) {
    auto reply = invoke("start_loopback_server", {{"page", page}});
    const auto* port = reply ? std::get_if<shell::Json>(&*reply) : nullptr;
    if (port == nullptr || !port->is_number_unsigned()) {
      ADD_FAILURE() << "start_loopback_server did not reply a port";
      return 0;
    }
    return port->get<std::uint16_t>();
  }

  // Payloads of every loopback-callback event emitted to the probe window, in emission order; each
  // payload is the address of a served request.
  std::vector<std::string> callbacks() const {
    std::vector<std::string> found;
    for (const auto& event : headless().emitted(testing::PROBE_WINDOW))
      if (event.event == CALLBACK_EVENT) found.push_back(event.payload.get<std::string>());
    return found;
  }

  // Sends one request from another thread while the test thread runs the main loop, which the event needs.
  std::optional<std::string> exchange_pumping(std::uint16_t port, const std::string& request) {
    // std::launch::async forces a new thread. The lambda copies port and request, so the exchange
    // holds nothing that lives on this frame.
    auto answer = std::async(std::launch::async, [=] { return http_exchange(port, request); });
    // A zero wait only polls, so the condition never blocks the loop. If the 10 seconds pass,
    // get() below still waits for the exchange to finish.
    headless().pump_until([&] { return answer.wait_for(0s) == std::future_status::ready; }, 10s);
    return answer.get();
  }

  shell::Application app_ = start();
};

TEST_F(Loopback, AQualifyingGetGetsThePageAndEmitsTheCallbackOnce) {
  const auto port = start_server("<h1>Signed in</h1>");
  ASSERT_NE(port, 0);
  EXPECT_TRUE(servers().contains(port));

  auto answer = exchange_pumping(port, get_request("/cb?x=1", port));
  ASSERT_TRUE(answer);
  EXPECT_EQ(status_of(*answer), 200);
  const auto head = header_block(*answer);
  EXPECT_NE(head.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Type", head.find("Content-Type") + 1), std::string::npos) << "one Content-Type";
  EXPECT_NE(head.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
  EXPECT_EQ(body_of(*answer), "<h1>Signed in</h1>");

  ASSERT_TRUE(headless().pump_until([&] { return !callbacks().empty(); }));
  EXPECT_EQ(callbacks(), std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port) + "/cb?x=1"});
  // Served: out of the map, and the port was closed before the answer left.
  EXPECT_FALSE(servers().contains(port));
  // The connection is refused because serving the callback closed the listener.
  EXPECT_FALSE(TestClient(port).connected());
  // Stopping a port that was already served replies JSON null, like any port without a server, and
  // emits nothing more.
  auto stopped = invoke("stop_loopback_server", {{"port", port}});
  ASSERT_TRUE(stopped);
  EXPECT_EQ(std::get<shell::Json>(*stopped), shell::Json());
  EXPECT_EQ(callbacks().size(), 1u);
}

// An empty page is still a qualifying answer: 200 with Content-Length 0, and the callback is
// emitted.
TEST_F(Loopback, AnEmptyPageIsAnEmptyHtmlBody) {
  const auto port = start_server("");
  auto answer = exchange_pumping(port, get_request("/?code=abc", port));
  ASSERT_TRUE(answer);
  EXPECT_EQ(status_of(*answer), 200);
  EXPECT_NE(answer->find("\r\nContent-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(body_of(*answer), "");
  ASSERT_TRUE(headless().pump_until([&] { return !callbacks().empty(); }));
  EXPECT_EQ(callbacks().front(), "http://127.0.0.1:" + std::to_string(port) + "/?code=abc");
}

TEST_F(Loopback, RequestsThatDoNotQualifyAreRefusedAndTheServerKeepsWaiting) {
  const auto port = start_server("page");
  // The port as text, for Host headers and targets written out by hand.
  const std::string p = std::to_string(port);
  struct Case {
    const char* what;
    std::string request;
    int status;  // 404: the server's answer; 400: refused before it reads the request
  };
  // A 404 comes from serve after qualifies rejects the request. A 400 comes from the HTTP layer
  // before serve runs, so serve never sees that request. With port 4000, "localhost:1" + p gives
  // "localhost:14000", a different port.
  const Case cases[] = {
      {"no query (the browser's icon)", get_request("/favicon.ico", port), 404},
      {"an empty query", get_request("/cb?", port), 404},
      {"POST with a query", get_request("/cb?x=1", port, "POST"), 404},
      {"HEAD with a query", get_request("/cb?x=1", port, "HEAD"), 404},
      {"lower-case get", get_request("/cb?x=1", port, "get"), 404},
      {"absolute-form target", get_request("http://127.0.0.1:" + p + "/cb?x=1", port), 404},
      {"asterisk target", get_request("*", port), 404},
      {"a rebound name in Host", "GET /cb?x=1 HTTP/1.1\r\nHost: evil.test:" + p + "\r\n\r\n", 404},
      {"Host without the port", "GET /cb?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
      {"Host with another port", "GET /cb?x=1 HTTP/1.1\r\nHost: localhost:1" + p + "\r\n\r\n", 404},
      {"Host of a name ending in localhost", "GET /cb?x=1 HTTP/1.1\r\nHost: evil.localhost:" + p + "\r\n\r\n", 404},
      {"HTTP/1.0 without Host", "GET /cb?x=1 HTTP/1.0\r\n\r\n", 404},
      // A fragment would leave the callback's address with an empty query.
      {"a fragment before the query", get_request("/#frag?code=1", port), 400},
      {"a fragment after the query", get_request("/cb?code=1#frag", port), 400},
      {"a fragment in the path", get_request("/cb#?code=1", port), 400},
      {"markup in the query", get_request("/cb?code=<script>", port), 400},
      {"a quote in the query", get_request("/cb?code=\"1\"", port), 400},
      {"a tab in the query", get_request("/cb?co\tde=1", port), 400},
      {"a non-ASCII query", get_request("/cb?code=\xc3\xa9", port), 400},
      {"two targets", get_request("/cb?x=1 /cb?y=2", port), 400},
  };
  for (const auto& c : cases) {
    auto answer = exchange_pumping(port, c.request);
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(status_of(*answer), c.status) << c.what << "\n" << *answer;
    // Only the 404 answers come from serve, so only their Content-Type is pinned. The rest of the
    // checks hold for both kinds of answer.
    if (c.status == 404) {
      EXPECT_NE(answer->find("\r\nContent-Type: text/plain; charset=UTF-8\r\n"), std::string::npos) << c.what;
    }
    EXPECT_NE(answer->find("\r\nContent-Length: 0\r\n"), std::string::npos) << c.what;
    EXPECT_EQ(body_of(*answer), "") << c.what;
  }
  // One pump lets any event still queued be delivered before the test asserts that none came.
  headless().pump();
  EXPECT_TRUE(callbacks().empty());
  EXPECT_TRUE(servers().contains(port));

  // The browser's real request, with the Host it sends for "localhost", is still served, with the query exactly as
  // it came: what browsers leave unescaped, an escaped "#".
  auto answer = exchange_pumping(port, "GET /done?code=1%23x&s=a|b HTTP/1.1\r\nHost: LocalHost:" + p + "\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(status_of(*answer), 200);
  ASSERT_TRUE(headless().pump_until([&] { return !callbacks().empty(); }));
  EXPECT_EQ(callbacks(), std::vector<std::string>{"http://127.0.0.1:" + p + "/done?code=1%23x&s=a|b"});
}

TEST_F(Loopback, AThousandHostileConnectionsDoNotKeepTheRealCallbackFromBeingServed) {
  // 1001 client sockets, plus the server's own, must fit under the process's descriptor limit.
  shell::testing::raise_descriptor_limit();
  const auto port = start_server("ok");
  const std::string host = "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::vector<TestClient> junk;
  // The 1000 idle clients and the slow one added below fit without a reallocation.
  junk.reserve(1001);
  // Connections that are opened and send nothing.
  for (int i = 0; i < 1000; ++i) junk.emplace_back(port);
  // A request line over the bound, a head over the bound and a non-HTTP stream are answered and closed at once.
  const std::string refused[] = {
      "GET /" + std::string(9000, 'a') + "?x=1 HTTP/1.1" + host + "\r\n",
      "GET /cb?x=1 HTTP/1.1" + host + "X: " + std::string(9000, 'b') + "\r\n\r\n",
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(3000, '\0') + "\n\n",
  };
  // Each stream gets a 2-second limit. An answer must arrive and the connection must end, rather
  // than stay open.
  for (const auto& bytes : refused) {
    auto answer = http_exchange(port, bytes, 2s);
    ASSERT_TRUE(answer) << "left open";
    // Which status comes back depends on which bound the bytes cross first, so either is accepted.
    EXPECT_TRUE(status_of(*answer) == 431 || status_of(*answer) == 400) << *answer;
  }
  // A head that never ends stays open beside the idle ones.
  junk.emplace_back(port);
  junk.back().send("GET /cb?x=1 HTTP/1.1" + host + "X-Slow: 1\r\n");

  // A correctness check, not a timing: the bench measures how long it takes.
  auto answer = std::async(std::launch::async, [&] { return http_exchange(port, get_request("/cb?code=2", port)); });
  ASSERT_TRUE(headless().pump_until([&] { return !callbacks().empty(); }, 30s)) << "not served";
  // value_or("") turns a failed exchange into a status mismatch instead of an exception.
  EXPECT_EQ(status_of(answer.get().value_or("")), 200);
  EXPECT_EQ(callbacks(), std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port) + "/cb?code=2"});
  // Serving the callback closed the server and every connection it still held.
  EXPECT_EQ(junk.back().read_to_end(2s), "");
  EXPECT_EQ(junk[999].read_to_end(2s), "");
}

TEST_F(Loopback, TwoServersAreIndependent) {
  const auto first = start_server("first");
  const auto second = start_server("second");
  // Each server got its own port from the system.
  ASSERT_NE(first, second);
  EXPECT_TRUE(servers().contains(first) && servers().contains(second));

  auto stopped = invoke("stop_loopback_server", {{"port", first}});
  ASSERT_TRUE(stopped);
  EXPECT_EQ(std::get<shell::Json>(*stopped), shell::Json());
  EXPECT_FALSE(servers().contains(first));
  // The stopped server's port refuses connections at once, while the second server keeps running.
  EXPECT_FALSE(TestClient(first).connected());

  auto answer = exchange_pumping(second, get_request("/cb?state=s", second));
  ASSERT_TRUE(answer);
  EXPECT_EQ(body_of(*answer), "second");
  ASSERT_TRUE(headless().pump_until([&] { return !callbacks().empty(); }));
  EXPECT_EQ(callbacks(), std::vector<std::string>{"http://127.0.0.1:" + std::to_string(second) + "/cb?state=s"});
}

TEST_F(Loopback, StartingBeyondTheBoundEndsTheServerStartedFirst) {
  std::vector<std::uint16_t> ports;
  // With MAX_RUNNING at 4, this starts five servers, so the first (index 0) is the one ended.
  for (std::size_t i = 0; i <= LoopbackServers::MAX_RUNNING; ++i)
    ports.push_back(start_server("page " + std::to_string(i)));
  const auto oldest = ports.front();
  EXPECT_FALSE(servers().contains(oldest));
  EXPECT_FALSE(TestClient(oldest).connected());
  // Exactly one Info line, and it names the ended port and the bound.
  EXPECT_EQ(testing::logged(headless(), shell::LogLevel::Info, LOG_TARGET),
            std::vector<std::string>{"The loopback server on port " + std::to_string(oldest) +
                                     " ended: at most 4 run at once"});
  // The ended port is no longer in the map, so stopping it replies null like an unknown port.
  auto stopped = invoke("stop_loopback_server", {{"port", oldest}});
  ASSERT_TRUE(stopped);
  EXPECT_EQ(std::get<shell::Json>(*stopped), shell::Json());

  // The others run on, and each still serves its own callback.
  for (std::size_t i = 1; i < ports.size(); ++i) {
    EXPECT_TRUE(servers().contains(ports[i]));
    auto answer = exchange_pumping(ports[i], get_request("/cb?n=" + std::to_string(i), ports[i]));
    ASSERT_TRUE(answer);
    EXPECT_EQ(body_of(*answer), "page " + std::to_string(i));
  }
  ASSERT_TRUE(headless().pump_until([&] { return callbacks().size() == LoopbackServers::MAX_RUNNING; }));
}

TEST_F(Loopback, EveryServerSharesOneThreadAndHoldsOneDescriptor) {
  // Threads are counted once one server runs, so the serving loop's thread is already in the
  // count.
  start_server("first");
  const auto threads = shell::testing::proc_entries("task");
  for (std::size_t i = 1; i < LoopbackServers::MAX_RUNNING; ++i) start_server("page");
  // Descriptors are counted with MAX_RUNNING servers running.
  const auto descriptors = shell::testing::proc_entries("fd");
  std::uint16_t last = 0;
  // 200 more starts. The ones at i = 0, 3, …, 198 (67 of them) are stopped explicitly, and the
  // bound ends the rest. Neither count may grow.
  for (int i = 0; i < 200; ++i) {
    last = start_server("page");
    if (i % 3 == 0) invoke("stop_loopback_server", {{"port", last}});
  }
  last = start_server("last");
  EXPECT_LE(shell::testing::proc_entries("task"), threads);
  EXPECT_LE(shell::testing::proc_entries("fd"), descriptors);

  // After all that churn, the newest server still serves its page.
  auto answer = exchange_pumping(last, get_request("/cb?x=1", last));
  ASSERT_TRUE(answer);
  EXPECT_EQ(body_of(*answer), "last");
}

TEST_F(Loopback, StoppingAPortWithoutAServerRepliesNull) {
  const auto running = start_server("x");
  // A port that equals the running one is skipped. Each stop must reply null and must leave the
  // running server in place.
  for (int port : {0, 1, 65535}) {
    if (port == running) continue;
    auto reply = invoke("stop_loopback_server", {{"port", port}});
    ASSERT_TRUE(reply) << port;
    EXPECT_EQ(std::get<shell::Json>(*reply), shell::Json()) << port;
  }
  EXPECT_TRUE(servers().contains(running));
}

TEST_F(Loopback, ArgumentsOfTheWrongTypeAreRejectedBeforeAnythingStarts) {
  struct Case {
    const char* command;
    shell::Json args;
    const char* rejection_start;
  };
  // Only the first case has its whole text pinned. The others check just the prefix that names the
  // argument and the command. -1 and 65536 fall outside a 16-bit port, 1.5 is not an integer, and
  // "80" is a string.
  const Case cases[] = {
      {"start_loopback_server", shell::Json::object(),
       "invalid args `page` for command `start_loopback_server`: command start_loopback_server missing required key "
       "page"},
      {"start_loopback_server", {{"page", 5}}, "invalid args `page` for command `start_loopback_server`: "},
      {"stop_loopback_server", {{"port", -1}}, "invalid args `port` for command `stop_loopback_server`: "},
      {"stop_loopback_server", {{"port", 65536}}, "invalid args `port` for command `stop_loopback_server`: "},
      {"stop_loopback_server", {{"port", 1.5}}, "invalid args `port` for command `stop_loopback_server`: "},
      {"stop_loopback_server", {{"port", "80"}}, "invalid args `port` for command `stop_loopback_server`: "},
  };
  for (const auto& c : cases) {
    auto reply = invoke(c.command, c.args);
    ASSERT_TRUE(reply) << c.args.dump();
    // get_if gives null when the reply holds Json, that is, when the command was not rejected.
    const auto* rejected = std::get_if<shell::Rejection>(&*reply);
    ASSERT_NE(rejected, nullptr) << c.args.dump();
    EXPECT_TRUE(rejected->text.starts_with(c.rejection_start)) << rejected->text;
  }
}

TEST_F(Loopback, AFailedSocketIsReportedWithItsPortAndLeavesTheMap) {
  const auto port = start_server("x");
  // The server's own listening socket in this process, found by its port.
  const int listener = shell::testing::listening_socket(port);
  ASSERT_GE(listener, 0);
  // Shutting down the read side of the listener makes the serving loop report a failure for this
  // server. That failure must give one warning naming the port, must take the entry out of the
  // map, and must emit no callback.
  ASSERT_EQ(::shutdown(listener, SHUT_RD), 0);
  auto warned = [&] { return !testing::logged(headless(), shell::LogLevel::Warn, LOG_TARGET).empty(); };
  ASSERT_TRUE(headless().pump_until(warned));
  const auto warnings = testing::logged(headless(), shell::LogLevel::Warn, LOG_TARGET);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("The loopback server on port " + std::to_string(port) + " stopped: "))
      << warnings[0];
  ASSERT_TRUE(headless().pump_until([&] { return !servers().contains(port); }));
  EXPECT_TRUE(callbacks().empty());
}

TEST_F(Loopback, AFailedEmissionIsLoggedAndTheServerStillEnds) {
  const auto port = start_server("page");
  // From here on, emitting fails with this text. The request is still answered 200, and only the
  // emission is logged as failing.
  headless().set_failure(shell::headless::Operation::Emit, "the web view is gone");
  auto answer = exchange_pumping(port, get_request("/cb?x=1", port));
  ASSERT_TRUE(answer);
  EXPECT_EQ(status_of(*answer), 200);
  auto logged_error = [&] { return !testing::logged(headless(), shell::LogLevel::Error, LOG_TARGET).empty(); };
  ASSERT_TRUE(headless().pump_until(logged_error));
  EXPECT_EQ(testing::logged(headless(), shell::LogLevel::Error, LOG_TARGET),
            std::vector<std::string>{"Failed to emit the loopback callback: the web view is gone"});
  // A failed emission does not keep the server alive: its entry is gone and its port is closed.
  EXPECT_FALSE(servers().contains(port));
  EXPECT_FALSE(TestClient(port).connected());
}

TEST_F(Loopback, ABrowserThatLeavesBeforeItsAnswerStillEndsTheFlow) {
  // Larger than what the system buffers for a peer that does not read.
  const auto port = start_server(std::string(16 * 1024 * 1024, 'p'));
  {
    // Sends the request, and closes without reading the large page.
    TestClient client(port);
    ASSERT_TRUE(client.send(get_request("/cb?x=1", port)));
  }
  ASSERT_TRUE(headless().pump_until([&] { return !callbacks().empty(); }));
  // The callback was emitted and the entry removed while the write was still pending.
  EXPECT_FALSE(servers().contains(port));
  // The answer is written after the flow has ended; its failure is told when writing gives up.
  auto warned = [&] { return !testing::logged(headless(), shell::LogLevel::Warn, LOG_TARGET).empty(); };
  ASSERT_TRUE(headless().pump_until(warned));
  const auto warnings = testing::logged(headless(), shell::LogLevel::Warn, LOG_TARGET);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Failed to respond on the loopback server: ")) << warnings[0];
}

TEST(LoopbackQualifies, OnlyAGetOfAnOriginFormTargetWithAQueryForThisServer) {
  struct Case {
    const char* method;
    const char* target;
    const char* host;  // nullptr: no Host header
    bool qualifies;
  };
  const Case cases[] = {
      {"GET", "/cb?x=1", "127.0.0.1:4000", true},
      {"GET", "/?a", "localhost:4000", true},
      {"GET", "/a/b?c=d&e", "LOCALHOST:4000", true},
      {"GET", "/cb??", "127.0.0.1:4000", true},
      {"GET", "/cb?", "127.0.0.1:4000", false},
      {"GET", "/cb", "127.0.0.1:4000", false},
      {"GET", "?x=1", "127.0.0.1:4000", false},
      {"GET", "http://127.0.0.1:4000/cb?x=1", "127.0.0.1:4000", false},
      {"POST", "/cb?x=1", "127.0.0.1:4000", false},
      {"GET", "/cb?x=1", nullptr, false},
      {"GET", "/cb?x=1", "127.0.0.1:40000", false},
      {"GET", "/cb?x=1", "127.0.0.1", false},
      {"GET", "/cb?x=1", "[::1]:4000", false},
      {"GET", "/cb?x=1", "127.0.0.1:4000.evil.test", false},
  };
  for (const auto& c : cases) {
    std::vector<shell::HttpHeader> headers;
    if (c.host != nullptr) headers.push_back({"Host", c.host});
    // The request is built by hand with HTTP/1.1, so only the method, target and Host vary between
    // cases.
    shell::HttpRequest request(c.method, c.target, "HTTP/1.1", std::move(headers));
    EXPECT_EQ(qualifies(request, 4000), c.qualifies) << c.method << " " << c.target << " " << (c.host ? c.host : "");
  }
}

}  // namespace
}  // namespace kestrelon_desktop_lib::loopback
