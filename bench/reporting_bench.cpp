// What capturing an error costs the calling thread. The floor keeps the same event in memory only; the service
// client hands it to its worker, which writes the event's JSON and sends it there, so the calling thread never
// waits for either. Two ways: "burst", captures back to back (the worker falls behind and the queue's bound
// holds), and "alone", one capture at a time while the worker waits idle, as errors usually come (each capture
// then wakes the worker). Printed as "ratio_to_floor", beside the floor of the same way.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "core/reporting_service.hpp"

namespace {

using Clock = std::chrono::steady_clock;

shell::CapturedEvent sample_event() {
  return shell::CapturedEvent{shell::ReportLevel::Error,
                              "Failed to show the window",
                              {"Failed to show the window", "no display"},
                              "kestrelon-desktop@2.0.32",
                              "production"};
}

shell::ErrorReportingOptions options() {
  shell::ErrorReportingOptions options;
  // A host that never resolves: the worker writes every event and gives it up without touching the network.
  options.dsn = shell::parse_dsn("https://0123456789abcdef0123456789abcdef@o0.ingest.kestrelon.invalid/0").value();
  options.release = "kestrelon-desktop@2.0.32";
  options.environment = "production";
  options.crash_reporter = false;
  return options;
}

void add_breadcrumbs(shell::ErrorReportingClient& client) {
  for (int i = 0; i < 20; ++i) client.add_breadcrumb(shell::Json{{"message", "navigation"}, {"category", "ui"}});
}

void BM_CaptureFloor_InMemory_burst(benchmark::State& state) {
  auto client = std::make_unique<shell::MemoryReportingClient>(options());
  std::size_t kept = 0;
  for (auto _ : state) {
    client->capture(sample_event());
    if (++kept == 1000) {  // keeps memory flat, as the service client's bounded queue does
      state.PauseTiming();
      client = std::make_unique<shell::MemoryReportingClient>(options());
      kept = 0;
      state.ResumeTiming();
    }
  }
}

void BM_Capture_ServiceClient_burst(benchmark::State& state) {
  shell::detail::ServiceReportingClient client(options());
  add_breadcrumbs(client);
  for (auto _ : state) client.capture(sample_event());
  state.counters["given_up"] = static_cast<double>(client.dropped());
}

void BM_CaptureFloor_InMemory_alone(benchmark::State& state) {
  auto client = std::make_unique<shell::MemoryReportingClient>(options());
  std::size_t kept = 0;
  for (auto _ : state) {
    auto event = sample_event();
    auto start = Clock::now();
    client->capture(std::move(event));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (++kept == 1000) {
      client = std::make_unique<shell::MemoryReportingClient>(options());
      kept = 0;
    }
  }
}

void BM_Capture_ServiceClient_alone(benchmark::State& state) {
  shell::detail::ServiceReportingClient client(options());
  add_breadcrumbs(client);
  for (auto _ : state) {
    auto event = sample_event();
    auto start = Clock::now();
    client.capture(std::move(event));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!client.flush(std::chrono::seconds(5))) state.SkipWithError("the worker did not finish");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  struct Reporter : benchmark::ConsoleReporter {
    double floor_ns = 0;
    void ReportRuns(const std::vector<Run>& runs) override {
      std::vector<Run> out = runs;
      for (auto& run : out) {
        double ns = run.GetAdjustedRealTime();
        if (run.benchmark_name().find("Floor") != std::string::npos) floor_ns = ns;
        else if (floor_ns > 0) run.counters["ratio_to_floor"] = benchmark::Counter(ns / floor_ns);
      }
      ConsoleReporter::ReportRuns(out);
    }
  } reporter;
  // Each floor runs just before what it is the floor of.
  benchmark::RegisterBenchmark("BM_CaptureFloor_InMemory/burst", BM_CaptureFloor_InMemory_burst);
  benchmark::RegisterBenchmark("BM_Capture_ServiceClient/burst", BM_Capture_ServiceClient_burst);
  // Waiting for the worker after each capture takes far longer than the capture: a fixed number of them.
  constexpr benchmark::IterationCount ALONE = 20'000;
  benchmark::RegisterBenchmark("BM_CaptureFloor_InMemory/alone", BM_CaptureFloor_InMemory_alone)
      ->UseManualTime()
      ->Iterations(ALONE);
  benchmark::RegisterBenchmark("BM_Capture_ServiceClient/alone", BM_Capture_ServiceClient_alone)
      ->UseManualTime()
      ->Iterations(ALONE);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
