// What capturing an error costs the calling thread. The floor keeps the same event in memory only; the
// service client builds and queues its envelope and must never wait for the network, so the ratio stays small
// whether or not the service answers. Printed as "ratio_to_floor".
#include <benchmark/benchmark.h>

#include <memory>

#include "core/reporting_service.hpp"

namespace {

shell::CapturedEvent sample_event() {
  return shell::CapturedEvent{shell::ReportLevel::Error,
                              "Failed to show the window",
                              {"Failed to show the window", "no display"},
                              "kestrelon-desktop@2.0.32",
                              "production"};
}

shell::ErrorReportingOptions options() {
  shell::ErrorReportingOptions options;
  // A host that never resolves: the worker gives every envelope up at once, without touching the network.
  options.dsn = shell::parse_dsn("https://0123456789abcdef0123456789abcdef@o0.ingest.kestrelon.invalid/0").value();
  options.release = "kestrelon-desktop@2.0.32";
  options.environment = "production";
  options.crash_reporter = false;
  return options;
}

double floor_ns = 0;

void BM_CaptureFloor_InMemory(benchmark::State& state) {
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

void BM_Capture_ServiceClient(benchmark::State& state) {
  shell::detail::ServiceReportingClient client(options());
  for (int i = 0; i < 20; ++i) client.add_breadcrumb(shell::Json{{"message", "navigation"}, {"category", "ui"}});
  for (auto _ : state) client.capture(sample_event());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  struct Reporter : benchmark::ConsoleReporter {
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
  benchmark::RegisterBenchmark("BM_CaptureFloor_InMemory", BM_CaptureFloor_InMemory);
  benchmark::RegisterBenchmark("BM_Capture_ServiceClient", BM_Capture_ServiceClient);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
