// What capturing an error costs the calling thread. The service client hands the event to its worker, which writes
// the event's JSON and sends it, so the calling thread never waits for either. Measured two ways:
// - "burst": captures back to back; the worker falls behind and the queue's bound holds ("given_up" counts what
//   the full queue let go). Floor: the same event kept in memory.
// - "alone": one capture at a time while the worker waits idle, as errors usually come, so each capture wakes the
//   worker. Floors: the event kept in memory, and the bare hand-off of the event to a waiting thread (a lock and a
//   condition variable), which no hand-off to a worker can beat. Single captures give the median and the 99th
//   percentile, which load upsets less than the mean.
// Each figure is printed beside its floors: "vs_<floor>" for the means, "p50_vs_<floor>" for the medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/reporting_service.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Waiting for the worker after each capture takes far longer than the capture: a fixed number of them.
constexpr benchmark::IterationCount ALONE = 20'000;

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

// Times single captures, and gives their median and 99th percentile as counters.
class SingleCaptures {
 public:
  explicit SingleCaptures(benchmark::State& state) : state_(state) { nanos_.reserve(ALONE); }
  ~SingleCaptures() {
    if (nanos_.empty()) return;
    std::ranges::sort(nanos_);
    state_.counters["p50_ns"] = nanos_[nanos_.size() / 2];
    state_.counters["p99_ns"] = nanos_[nanos_.size() * 99 / 100];
  }
  SingleCaptures(const SingleCaptures&) = delete;
  SingleCaptures& operator=(const SingleCaptures&) = delete;

  template <class Capture>
  void time(Capture capture) {
    auto start = Clock::now();
    capture();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state_.SetIterationTime(seconds);
    nanos_.push_back(seconds * 1e9);
  }

 private:
  benchmark::State& state_;
  std::vector<double> nanos_;
};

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
  SingleCaptures captures(state);
  for (auto _ : state) {
    auto event = sample_event();
    captures.time([&] { client->capture(std::move(event)); });
    if (++kept == 1000) {
      client = std::make_unique<shell::MemoryReportingClient>(options());
      kept = 0;
    }
  }
}

void BM_CaptureFloor_HandOff_alone(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable done;
  std::optional<shell::CapturedEvent> slot;
  bool waiting = false;
  bool stop = false;
  std::thread worker([&] {
    std::unique_lock lock(mutex);
    while (!stop) {
      waiting = true;
      done.notify_all();
      work.wait(lock, [&] { return slot || stop; });
      waiting = false;
      slot.reset();
    }
  });
  SingleCaptures captures(state);
  for (auto _ : state) {
    auto event = sample_event();
    {
      std::unique_lock lock(mutex);
      done.wait(lock, [&] { return waiting && !slot; });
    }
    captures.time([&] {
      {
        std::lock_guard lock(mutex);
        slot = std::move(event);
      }
      work.notify_one();
    });
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  work.notify_one();
  worker.join();
}

void BM_Capture_ServiceClient_alone(benchmark::State& state) {
  shell::detail::ServiceReportingClient client(options());
  add_breadcrumbs(client);
  SingleCaptures captures(state);
  for (auto _ : state) {
    auto event = sample_event();
    captures.time([&] { client.capture(std::move(event)); });
    if (!client.flush(std::chrono::seconds(5))) state.SkipWithError("the worker did not finish");
    // The worker goes back to waiting after the flush has seen its work done; the next capture must wake it.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// "BM_CaptureFloor_InMemory/alone" is the floor "in_memory" of the way "alone".
struct Name {
  bool floor = false;
  std::string floor_name;
  std::string way;
};
Name parse_name(const std::string& name) {
  constexpr std::string_view prefix = "BM_CaptureFloor_";
  auto slash = name.find('/');
  Name out;
  out.way = name.substr(slash + 1, name.find('/', slash + 1) - slash - 1);
  if (!name.starts_with(prefix)) return out;
  out.floor = true;
  for (char c : name.substr(prefix.size(), slash - prefix.size())) {
    if (std::isupper(static_cast<unsigned char>(c)) && !out.floor_name.empty()) out.floor_name.push_back('_');
    out.floor_name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  struct Reporter : benchmark::ConsoleReporter {
    struct Floor {
      double mean_ns = 0;
      double p50_ns = 0;
    };
    std::map<std::string, std::map<std::string, Floor>> floors;  // by way, then by floor
    void ReportRuns(const std::vector<Run>& runs) override {
      std::vector<Run> out = runs;
      for (auto& run : out) {
        auto name = parse_name(run.benchmark_name());
        auto p50 = run.counters.find("p50_ns");
        double p50_ns = p50 != run.counters.end() ? p50->second.value : 0;
        if (name.floor) {
          floors[name.way][name.floor_name] = {run.GetAdjustedRealTime(), p50_ns};
          continue;
        }
        for (const auto& [floor_name, floor] : floors[name.way]) {
          run.counters["vs_" + floor_name] = benchmark::Counter(run.GetAdjustedRealTime() / floor.mean_ns);
          if (p50_ns > 0 && floor.p50_ns > 0)
            run.counters["p50_vs_" + floor_name] = benchmark::Counter(p50_ns / floor.p50_ns);
        }
      }
      ConsoleReporter::ReportRuns(out);
    }
  } reporter;
  // The floors run just before what they are the floors of.
  benchmark::RegisterBenchmark("BM_CaptureFloor_InMemory/burst", BM_CaptureFloor_InMemory_burst);
  benchmark::RegisterBenchmark("BM_Capture_ServiceClient/burst", BM_Capture_ServiceClient_burst);
  using Function = void (*)(benchmark::State&);
  const std::pair<const char*, Function> alone[] = {
      {"BM_CaptureFloor_InMemory/alone", BM_CaptureFloor_InMemory_alone},
      {"BM_CaptureFloor_HandOff/alone", BM_CaptureFloor_HandOff_alone},
      {"BM_Capture_ServiceClient/alone", BM_Capture_ServiceClient_alone},
  };
  for (const auto& [name, function] : alone)
    benchmark::RegisterBenchmark(name, function)->UseManualTime()->Iterations(ALONE);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
