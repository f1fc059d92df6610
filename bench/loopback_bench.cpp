// The loopback callback server: one GET of the callback on a new connection, answered with the page, against the
// floor of the same server with no other connection, each side on a loop of its own. Two sides with 1,000 junk
// connections open (half idle, half stopped inside their heads):
// - "held": the server holds all 1,000 (its bound is raised above them), so every turn of its loop has them;
// - "bounded": the server has a loopback server's own bound (128), so it holds the newest 128 and closes the rest;
//   each round a new junk connection comes and the oldest goes, and every connection that comes makes the server
//   close one, as a flood keeps doing.
// The sides take turns request by request, in an order that rotates, so all see the same machine. Printed: each
// side's median and p99, and each junk side over the floor ("x_floor_held", "x_floor_bounded").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/test_client.hpp"
#include "shell/error.hpp"
#include "shell/http_server.hpp"

namespace {

using shell::testing::TestClient;

constexpr std::size_t JUNK_CONNECTIONS = 1000;
// What a loopback server holds at most (desktop/src/loopback.cpp).
constexpr std::size_t LOOPBACK_BOUND = 128;
const std::string PAGE = "<!doctype html><title>Signed in</title><p>You can close this tab.</p>";

// A server that answers every callback with the page, as a loopback server answers its one callback.
class CallbackServer {
 public:
  explicit CallbackServer(std::size_t bound) {
    auto loop = shell::HttpServerLoop::start();
    if (!loop) shell::fatal(loop.error().to_string());
    loop_.emplace(std::move(*loop));
    shell::HttpServerLimits limits;
    limits.max_connections = bound;
    limits.head_timeout = std::chrono::hours(1);  // the junk stays for the whole run
    auto bound_server = shell::bind_http_server("127.0.0.1:0", limits);
    if (!bound_server) shell::fatal(bound_server.error().to_string());
    server_ = std::move(*bound_server);
    port_ = server_->local_address()->port;
    shell::HttpHandlers handlers;
    handlers.on_request = [](shell::HttpRequest&& request) {
      (void)shell::send_response(std::move(request),
                                 shell::HttpResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, PAGE});
      return shell::AfterRequest::KeepServing;
    };
    loop_->serve(*server_, std::move(handlers));
  }
  std::uint16_t port() const { return port_; }

 private:
  std::optional<shell::HttpServerLoop> loop_;
  std::shared_ptr<shell::HttpServer> server_;
  std::uint16_t port_ = 0;
};

struct Side {
  explicit Side(std::size_t bound, bool churn = false) : server(bound), churn(churn) {}

  CallbackServer server;
  bool churn;
  std::string request = shell::testing::get_request("/cb?code=4%2F0AX4XfWh&state=af0ifjsldkj", server.port());
  std::deque<TestClient> junk;
  std::size_t junk_opened = 0;
  std::vector<double> micros;

  bool open_junk() {
    junk.emplace_back(server.port());
    if (junk_opened++ % 2 == 1) junk.back().send("GET /slow HTTP/1.1\r\nHost: 127.0.0.1");
    return junk.back().connected();
  }

  // One callback on a new connection, until the server closes it; false when it was not answered.
  bool call() {
    if (churn) {
      junk.pop_front();
      if (!open_junk()) return false;
    }
    const auto started = std::chrono::steady_clock::now();
    auto answer = shell::testing::http_exchange(server.port(), request);
    const auto took = std::chrono::steady_clock::now() - started;
    if (!answer || shell::testing::status_of(*answer) != 200) return false;
    micros.push_back(std::chrono::duration<double, std::micro>(took).count());
    return true;
  }

  double percentile(double p) {
    if (micros.empty()) return 0;
    std::sort(micros.begin(), micros.end());
    return micros[static_cast<std::size_t>(p * static_cast<double>(micros.size() - 1))];
  }
};

void BM_LoopbackCallback(benchmark::State& state) {
  shell::testing::raise_descriptor_limit();
  Side floor(LOOPBACK_BOUND), held(2 * JUNK_CONNECTIONS), bounded(LOOPBACK_BOUND, true);
  for (Side* side : {&held, &bounded})
    for (std::size_t i = 0; i < JUNK_CONNECTIONS; ++i)
      if (!side->open_junk()) return state.SkipWithError("a junk connection was refused");
  // Served after every connection opened before it: from here on the servers hold what they keep of the junk.
  const std::array<Side*, 3> sides{&floor, &held, &bounded};
  for (Side* side : sides) {
    for (int i = 0; i < 50; ++i)
      if (!side->call()) return state.SkipWithError("the warm-up callback was not answered");
    side->micros.clear();
  }

  std::size_t round = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < sides.size(); ++i)
      if (!sides[(round + i) % sides.size()]->call()) return state.SkipWithError("the callback was not answered");
    ++round;
  }
  if (held.junk.front().read_to_end(std::chrono::milliseconds(1)) ||
      held.junk.back().read_to_end(std::chrono::milliseconds(1)))
    return state.SkipWithError("the server closed junk connections it should hold");

  state.counters["floor_median_us"] = floor.percentile(0.5);
  state.counters["floor_p99_us"] = floor.percentile(0.99);
  for (auto [name, side] : {std::pair{"held", &held}, {"bounded", &bounded}}) {
    state.counters[std::string(name) + "_median_us"] = side->percentile(0.5);
    state.counters[std::string(name) + "_p99_us"] = side->percentile(0.99);
    state.counters[std::string("x_floor_") + name] = side->percentile(0.5) / floor.percentile(0.5);
    state.counters[std::string("x_floor_") + name + "_p99"] = side->percentile(0.99) / floor.percentile(0.99);
  }
}
BENCHMARK(BM_LoopbackCallback)->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
