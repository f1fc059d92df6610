// The loopback callback server: one GET of the callback on a new connection, answered with the page, with 1,000
// junk connections open on the server (half idle, half stopped inside their heads) against the floor of the same
// server with none. Each side has a loop of its own; they take turns request by request, in an order that
// alternates, so both see the same machine. The junk side's server holds all 1,000 (its bound is raised for this:
// a loopback server's own bound would close all but the newest 128). Printed: each side's median and p99, and
// "x_floor", the junk side over the floor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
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
const std::string PAGE = "<!doctype html><title>Signed in</title><p>You can close this tab.</p>";

// A server that answers every callback with the page, as a loopback server answers its one callback.
class CallbackServer {
 public:
  CallbackServer() {
    auto loop = shell::HttpServerLoop::start();
    if (!loop) shell::fatal(loop.error().to_string());
    loop_.emplace(std::move(*loop));
    shell::HttpServerLimits limits;
    limits.max_connections = 2 * JUNK_CONNECTIONS;
    limits.head_timeout = std::chrono::hours(1);  // the junk stays for the whole run
    auto bound = shell::bind_http_server("127.0.0.1:0", limits);
    if (!bound) shell::fatal(bound.error().to_string());
    server_ = std::move(*bound);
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
  CallbackServer server;
  std::string request = shell::testing::get_request("/cb?code=4%2F0AX4XfWh&state=af0ifjsldkj", server.port());
  std::vector<double> micros;

  // One callback on a new connection, until the server closes it; false when it was not answered.
  bool call() {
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
  Side floor, junk_side;
  std::vector<TestClient> junk;
  junk.reserve(JUNK_CONNECTIONS);
  for (std::size_t i = 0; i < JUNK_CONNECTIONS; ++i) {
    junk.emplace_back(junk_side.server.port());
    if (!junk.back().connected()) return state.SkipWithError("a junk connection was refused");
    if (i % 2 == 1) junk.back().send("GET /slow HTTP/1.1\r\nHost: 127.0.0.1");
  }
  // Served after every connection opened before it: the junk side's server holds them all from here on.
  for (Side* side : {&floor, &junk_side})
    for (int i = 0; i < 50; ++i)
      if (!side->call()) return state.SkipWithError("the warm-up callback was not answered");
  floor.micros.clear();
  junk_side.micros.clear();

  std::size_t round = 0;
  for (auto _ : state) {
    const std::array<Side*, 2> order = round++ % 2 == 0 ? std::array{&floor, &junk_side}
                                                        : std::array{&junk_side, &floor};
    for (Side* side : order)
      if (!side->call()) return state.SkipWithError("the callback was not answered");
  }
  if (junk.front().read_to_end(std::chrono::milliseconds(1)) || junk.back().read_to_end(std::chrono::milliseconds(1)))
    return state.SkipWithError("the server closed junk connections during the run");

  state.counters["floor_median_us"] = floor.percentile(0.5);
  state.counters["floor_p99_us"] = floor.percentile(0.99);
  state.counters["junk_median_us"] = junk_side.percentile(0.5);
  state.counters["junk_p99_us"] = junk_side.percentile(0.99);
  state.counters["x_floor"] = junk_side.percentile(0.5) / floor.percentile(0.5);
  state.counters["x_floor_p99"] = junk_side.percentile(0.99) / floor.percentile(0.99);
}
BENCHMARK(BM_LoopbackCallback)->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
