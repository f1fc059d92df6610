// The menu-bar updater's pass and the menu fill on the main thread, for agendas of growing size. Each is measured
// beside a floor in the same run (copying the agenda's events, which any pass must at least read), and the ratio
// is printed.
//
// Built twice: `menu_bar_bench` fills the headless backend's model; `gtk_menu_bar_bench` fills the GTK menu of an
// Ayatana indicator that a panel's watcher (the test's fake, on the session bus) has taken, and lets the main loop
// finish the work the fill leaves it (the menu's export over D-Bus) inside the timing. The latter needs a display
// and a bus of its own: `xvfb-run -a dbus-run-session -- build-release/bench/gtk_menu_bar_bench`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/context.hpp"
#include "status_item.hpp"
#include "tray.hpp"

#if KESTRELON_MENU_BAR_BENCH_GTK
#include <glib.h>

#include "gtk/gtk_start.hpp"
#include "gtk/status_watcher_test_support.hpp"
#else
#include "shell_headless/headless.hpp"
#endif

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
    const int minute = static_cast<int>(i % 60);
    agenda.events.push_back(tray::TrayEvent{.id = "event-" + std::to_string(i),
                                            .title = "Weekly planning with the design team #" + std::to_string(i),
                                            .start_ms = start,
                                            .end_ms = start + 45 * 60'000,
                                            .is_all_day = i % 50 == 0,
                                            .start_label = "10:" + std::string(minute < 10 ? "0" : "") +
                                                           std::to_string(minute) + " AM",
                                            .call_url = i % 3 == 0 ? std::optional<std::string>("https://meet.example/x")
                                                                   : std::nullopt,
                                            .icon = i % 2 == 0 ? "video" : ""});
  }
  return agenda;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- the backend ----------------------------------------------------------------------------------------------

// The application on this build's backend, with a menu-bar item that nothing else touches.
struct MenuBar {
  MenuBar() {
    auto context = std::make_shared<shell::AppContext>();
    context->config.identifier = "com.kestrelon.bench";
    auto built = shell::build_application(shell::ShellBuilder{}, std::move(context));
    app = std::make_unique<shell::Application>(std::move(*built));
#if KESTRELON_MENU_BAR_BENCH_GTK
    shell::gtk::start_for_test(*app, nullptr);
#else
    shell::headless::of(app->handle()).start(*app, nullptr);
#endif
    auto created = shell::create_status_bar_item(app->handle(), {.autosave_name = "bench"});
    item = std::make_unique<status_item::StatusItem>(status_item::StatusItem{
        .status_bar_item = *created, .agenda_menu = {}, .title_toggle_item = {}, .menu_target = nullptr,
        .wake_observer = false});
#if KESTRELON_MENU_BAR_BENCH_GTK
    if (!watcher.wait_registered(std::chrono::seconds(10))) throw std::runtime_error("no panel took the item");
#endif
  }

  // Fills the menu and lets the main loop finish what the fill handed it.
  void fill(const tray::MenuRows& rows) {
    status_item::fill_menu(app->handle(), *item, rows);
#if KESTRELON_MENU_BAR_BENCH_GTK
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
#endif
  }

#if KESTRELON_MENU_BAR_BENCH_GTK
  shell::gtk::testing::FakeStatusWatcher watcher;  // before the item, so the item registers at once
#endif
  std::unique_ptr<shell::Application> app;
  std::unique_ptr<status_item::StatusItem> item;
};

MenuBar& menu_bar() {
  static MenuBar made;
  return made;
}

const tray::MenuRows& rows_of(const tray::Agenda& agenda, std::shared_ptr<const tray::MenuRows>& kept) {
  (void)tray::updater_pass(agenda, NOW, [] { return true; }, kept);
  return *kept;
}

// ---- benchmarks -----------------------------------------------------------------------------------------------

// Each iteration: `prepare` untimed, then the floor (a copy of the agenda's events) and `work`, each timed. Sets the
// counter `name` to the mean time of `work` in ms, and "x_copy" to its ratio to the floor.
template <class Prepare, class Work>
void time_beside_floor(benchmark::State& state, const tray::Agenda& agenda, const char* name, Prepare prepare,
                       Work work) {
  double worked = 0, floor = 0;
  for (auto _ : state) {
    prepare();
    auto start = Clock::now();
    auto copied = agenda.events;
    benchmark::DoNotOptimize(copied.data());
    auto middle = Clock::now();
    work();
    auto end = Clock::now();
    floor += seconds(middle - start);
    worked += seconds(end - middle);
  }
  state.counters[name] = 1000 * worked / static_cast<double>(state.iterations());
  state.counters["x_copy"] = worked / floor;
}

void UpdaterPass(benchmark::State& state) {
  const auto agenda = make_agenda(state.range(0));
  time_beside_floor(state, agenda, "pass_ms", [] {}, [&] {
    std::shared_ptr<const tray::MenuRows> last;
    auto update = tray::updater_pass(agenda, NOW, [] { return true; }, last);
    benchmark::DoNotOptimize(update);
  });
}
BENCHMARK(UpdaterPass)->Arg(100)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// A whole fill: the agenda's menu where the menu of an empty agenda was.
void MenuFill(benchmark::State& state) {
  auto& bar = menu_bar();
  const auto agenda = make_agenda(state.range(0));
  std::shared_ptr<const tray::MenuRows> kept;
  const tray::MenuRows& rows = rows_of(agenda, kept);
  time_beside_floor(state, agenda, "fill_ms", [&] { bar.fill(tray::MenuRows{}); }, [&] { bar.fill(rows); });
  state.counters["rows"] = static_cast<double>(rows.today_rows.size() + rows.tomorrow_rows.size());
  state.counters["drawn"] = static_cast<double>(bar.item->agenda_menu.size());
}
BENCHMARK(MenuFill)->Arg(100)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// A minute's refill: one row's label changes (an event begins), everything else stays.
void MenuRefillOneLabel(benchmark::State& state) {
  auto& bar = menu_bar();
  const auto agenda = make_agenda(state.range(0));
  std::shared_ptr<const tray::MenuRows> kept;
  const tray::MenuRows before = rows_of(agenda, kept);
  tray::MenuRows after = before;
  // A row in the middle of the drawn ones changes its label, as when its event begins.
  auto& changed = after.today_rows.at(std::min(after.today_rows.size(), status_item::MAX_SECTION_ROWS) / 2).label;
  changed = changed == after.strings.now ? "10:59 AM" : after.strings.now;
  bar.fill(before);
  bool forth = true;
  time_beside_floor(state, agenda, "refill_ms", [] {}, [&] {
    bar.fill(forth ? after : before);
    forth = !forth;
  });
}
BENCHMARK(MenuRefillOneLabel)->Arg(100)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// How busy the machine was while the numbers were taken.
std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
#if KESTRELON_MENU_BAR_BENCH_GTK
  benchmark::AddCustomContext("backend", "gtk (Ayatana indicator, registered with a watcher)");
#else
  benchmark::AddCustomContext("backend", "headless");
#endif
  benchmark::AddCustomContext("loadavg_before", load_average());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("load average after: %s\n", load_average().c_str());
  return 0;
}
