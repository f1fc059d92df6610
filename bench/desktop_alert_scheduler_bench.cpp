// The alert schedule at a year's size: schedule_items with up to 100,000 alerts (reading the records and inserting
// them under the lock), and one scheduler scan over up to 100,000 pending alerts, each against a floor measured in
// the same run: copying the same JSON, and walking the same map.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "alert_scheduler.hpp"
#include "shell/json.hpp"

namespace {

using kestrelon_desktop_lib::alert_scheduler::AlertSchedulerState;
using kestrelon_desktop_lib::alert_scheduler::ScheduleItem;
using kestrelon_desktop_lib::alert_scheduler::ScheduledItems;
using kestrelon_desktop_lib::alert_scheduler::take_due;

constexpr std::int64_t NOW = 1'800'000'000'000;

// A year of alerts, one every five minutes, in the page's object form.
shell::Json items_json(std::int64_t count) {
  shell::Json items = shell::Json::array();
  for (std::int64_t i = 0; i < count; ++i)
    items.push_back({{"id", "event-" + std::to_string(i)},
                     {"whenMs", NOW + 60'000 + i * 300'000},
                     {"type", i % 2 == 0 ? "event" : "task"},
                     {"options", {{"title", "Weekly planning " + std::to_string(i)}, {"body", "Room 4"}, {"icon", "calendar"}}}});
  return items;
}

void BM_ScheduleItems(benchmark::State& state) {
  const auto json = items_json(state.range(0));
  for (auto _ : state) {
    AlertSchedulerState schedule;
    auto items = shell::read_json<std::vector<ScheduleItem>>(json);
    kestrelon_desktop_lib::alert_scheduler::insert_items(schedule, std::move(*items));
    benchmark::DoNotOptimize(schedule.scheduled_items.size());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ScheduleItems)->RangeMultiplier(10)->Range(1'000, 100'000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

// Floor: a copy of the same JSON, which any reading of it must at least walk.
void BM_ScheduleItemsFloor(benchmark::State& state) {
  const auto json = items_json(state.range(0));
  for (auto _ : state) {
    shell::Json copy = json;
    benchmark::DoNotOptimize(copy.size());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ScheduleItemsFloor)->RangeMultiplier(10)->Range(1'000, 100'000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

ScheduledItems pending(std::int64_t count) {
  ScheduledItems items;
  // Held by name: ranging over `*read_json(...)` would walk a vector inside an already destroyed temporary.
  auto read = shell::read_json<std::vector<ScheduleItem>>(items_json(count));
  for (auto& item : *read) items.emplace(item.id, item);
  return items;
}

// One pass with nothing due: the whole schedule is scanned under the lock for the earliest alert.
void BM_SchedulerPass(benchmark::State& state) {
  auto items = pending(state.range(0));
  for (auto _ : state) {
    auto found = take_due(items, NOW);
    benchmark::DoNotOptimize(found.next);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SchedulerPass)->RangeMultiplier(10)->Range(1'000, 100'000)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);

// One pass in which one alert in a hundred is due: those leave the map (put back outside the timing).
void BM_SchedulerPassWithDue(benchmark::State& state) {
  auto items = pending(state.range(0));
  const std::int64_t now = NOW + 60'000 + (state.range(0) / 100) * 300'000 - 1;
  for (auto _ : state) {
    auto found = take_due(items, now);
    state.PauseTiming();
    for (auto& item : found.due) items.emplace(item.id, std::move(item));
    state.ResumeTiming();
    benchmark::DoNotOptimize(found.next);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SchedulerPassWithDue)->RangeMultiplier(10)->Range(1'000, 100'000)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);

// Floor: walking the same map and reading each "whenMs".
void BM_SchedulerPassFloor(benchmark::State& state) {
  const auto items = pending(state.range(0));
  for (auto _ : state) {
    std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
    for (const auto& [id, item] : items) earliest = std::min(earliest, item.when_ms);
    benchmark::DoNotOptimize(earliest);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SchedulerPassFloor)->RangeMultiplier(10)->Range(1'000, 100'000)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);

// Prints each measurement's ratio to its floor at the same size.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"BM_ScheduleItems", "BM_ScheduleItemsFloor"},
        {"BM_SchedulerPass", "BM_SchedulerPassFloor"},
        {"BM_SchedulerPassWithDue", "BM_SchedulerPassFloor"}};
    for (const auto& [measured, floor] : pairs)
      for (const char* size : {"1000", "10000", "100000"}) {
        const auto a = times_.find(measured + "/" + size);
        const auto b = times_.find(floor + "/" + size);
        if (a == times_.end() || b == times_.end() || b->second <= 0) continue;
        std::printf("%s/%s: %.2f x its floor\n", measured.c_str(), size, a->second / b->second);
      }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
