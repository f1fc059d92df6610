// The loopback callback server: requests per second and latency of one GET on a new connection, with 1,000 junk
// connections open (half idle, half stopped inside their heads), against the floor of the same server with none.
// "x_floor" is the median latency over the floor's median.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/test_client.hpp"
#include "shell/error.hpp"
#include "shell/http_server.hpp"

namespace {

using shell::testing::TestClient;

// A server that answers every request with a small page, as a loopback server answers its callback.
class AnsweringServer {
 public:
  AnsweringServer() {
    auto bound = shell::bind_http_server("127.0.0.1:0");
    if (!bound) shell::fatal(bound.error().to_string());
    server_ = std::move(*bound);
    port_ = server_->local_address()->port;
    responder_ = std::thread([server = server_.get()] {
      while (auto request = shell::receive_request(*server))
        (void)shell::send_response(std::move(*request),
                                   shell::HttpResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, "<p>ok</p>"});
    });
  }
  AnsweringServer(const AnsweringServer&) = delete;
  AnsweringServer& operator=(const AnsweringServer&) = delete;
  ~AnsweringServer() {
    shell::unblock_server(*server_);
    responder_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::shared_ptr<shell::HttpServer> server_;
  std::uint16_t port_ = 0;
  std::thread responder_;
};

void open_junk(std::deque<TestClient>& junk, std::uint16_t port, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    junk.emplace_back(port);
    if (junk.size() % 2 == 0) junk.back().send("GET /slow HTTP/1.1\r\nHost: 127.0.0.1");
  }
}

double floor_median_us = 0;

void BM_LoopbackRequest(benchmark::State& state) {
  shell::testing::raise_descriptor_limit();
  const auto junk_count = static_cast<std::size_t>(state.range(0));
  AnsweringServer server;
  const std::string request = shell::testing::get_request("/cb?code=abc&state=xyz", server.port());
  std::deque<TestClient> junk;
  open_junk(junk, server.port(), junk_count);

  std::vector<double> micros;
  for (auto _ : state) {
    // The server holds a bounded number of connections and each request pushes the oldest junk one out: a new one
    // per request keeps the pressure up, and the oldest goes so that 1,000 stay open on our side.
    if (junk_count > 0) {
      junk.pop_front();
      open_junk(junk, server.port(), 1);
    }
    const auto started = std::chrono::steady_clock::now();
    auto answer = shell::testing::http_exchange(server.port(), request);
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!answer || shell::testing::status_of(*answer) != 200) {
      state.SkipWithError("the request was not answered");
      break;
    }
    state.SetIterationTime(took);
    micros.push_back(took * 1e6);
  }
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const double median = micros[micros.size() / 2];
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["median_us"] = median;
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  if (junk_count == 0) {
    floor_median_us = median;
  } else if (floor_median_us > 0) {
    state.counters["x_floor"] = median / floor_median_us;
  }
}
// The floor first: the ratio needs it.
BENCHMARK(BM_LoopbackRequest)->ArgName("junk_connections")->Arg(0)->Arg(1000)->UseManualTime()->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
