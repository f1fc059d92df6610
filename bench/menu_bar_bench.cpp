// The menu-bar updater's pass and the menu fill for agendas of growing size. Each is measured beside a floor in the
// same run (copying the agenda's events, which any pass must at least read), and the ratio is printed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell_headless/headless.hpp"
#include "status_item.hpp"
#include "tray.hpp"

namespace {

using namespace kestrelon_desktop_lib;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t NOW = 1'767'258'000'000;  // 2026-01-01 09:00 UTC

tray::Agenda make_agenda(std::int64_t events) {
  tray::Agenda agenda;
  agenda.icons["video"] = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(600, 7));
  agenda.tomorrow_start_ms = NOW + 15 * 3'600'000;
  for (std::int64_t i = 0; i < events; ++i) {
    const std::int64_t start = NOW + (i % 900) * 60'000 - 120 * 60'000;
    agenda.events.push_back(tray::TrayEvent{.id = "event-" + std::to_string(i),
                                            .title = "Weekly planning with the design team #" + std::to_string(i),
                                            .start_ms = start,
                                            .end_ms = start + 45 * 60'000,
                                            .is_all_day = i % 50 == 0,
                                            .start_label = "10:30 AM",
                                            .call_url = i % 3 == 0 ? std::optional<std::string>("https://meet.example/x")
                                                                   : std::nullopt,
                                            .icon = i % 2 == 0 ? "video" : ""});
  }
  return agenda;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void UpdaterPass(benchmark::State& state) {
  const auto agenda = make_agenda(state.range(0));
  double pass = 0, floor = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto copied = agenda.events;
    benchmark::DoNotOptimize(copied.data());
    auto middle = Clock::now();
    std::shared_ptr<const tray::MenuRows> last;
    auto update = tray::updater_pass(agenda, NOW, [] { return true; }, last);
    benchmark::DoNotOptimize(update);
    auto end = Clock::now();
    floor += seconds(middle - start);
    pass += seconds(end - middle);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["pass_ms"] = 1000 * pass / n;
  state.counters["x_copy"] = pass / floor;
}
BENCHMARK(UpdaterPass)->Arg(10)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void MenuFill(benchmark::State& state) {
  auto context = std::make_shared<shell::AppContext>();
  context->config.identifier = "com.kestrelon.bench";
  auto app = shell::build_application(shell::ShellBuilder{}, std::move(context));
  shell::headless::of(app->handle()).start(*app, nullptr);
  auto created = shell::create_status_bar_item(app->handle(), {});
  status_item::StatusItem item{.status_bar_item = *created, .agenda_menu = {}, .title_toggle_item = {},
                               .menu_target = nullptr, .wake_observer = false};
  const auto agenda = make_agenda(state.range(0));
  std::shared_ptr<const tray::MenuRows> drawn;
  (void)tray::updater_pass(agenda, NOW, [] { return true; }, drawn);
  const tray::MenuRows& rows = *drawn;
  double fill = 0, floor = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto copied = agenda.events;
    benchmark::DoNotOptimize(copied.data());
    auto middle = Clock::now();
    status_item::fill_menu(app->handle(), item, rows);
    auto end = Clock::now();
    floor += seconds(middle - start);
    fill += seconds(end - middle);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["fill_ms"] = 1000 * fill / n;
  state.counters["x_copy"] = fill / floor;
  state.counters["rows"] = static_cast<double>(rows.today_rows.size() + rows.tomorrow_rows.size());
}
BENCHMARK(MenuFill)->Arg(10)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
