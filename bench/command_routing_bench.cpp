// Routing, argument reading and reply of a small synchronous command on the headless backend.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "shell/app.hpp"
#include "shell/command.hpp"
#include "shell_headless/headless.hpp"

namespace {

// The page address every command in these benchmarks claims to come from, sent from window "main".
constexpr const char* APP_PAGE = "kestrelon-app://localhost/index.html";

struct BenchApp {
  BenchApp() {
    shell::ShellBuilder builder;
    // Any other name returns false; BM_NotFound relies on this. "port" is read as uint16_t: 8080
    // gets a null reply, while 70000 is out of range and gets a Rejection carrying the reading
    // error.
    builder.set_command_handler([](shell::CommandCall& call) {
      if (call.name() != "stop_loopback_server") return false;
      auto port = shell::read_command_arg<std::uint16_t>(call, "port");
      if (!port) {
        shell::reply_command(std::move(call), shell::Rejection{port.error()});
        return true;
      }
      shell::reply_command(std::move(call), shell::Json(nullptr));
      return true;
    });
    // A failed build ends the process through fatal. The backend is started here once, so the
    // loops time only sending.
    auto built = shell::build_application(std::move(builder), nullptr);
    if (!built) shell::fatal(built.error().to_string());
    app.emplace(std::move(*built));
    headless().start(*app, nullptr);
  }
  shell::headless::Headless& headless() { return shell::headless::of(app->handle()); }
  std::optional<shell::Application> app;
};

BenchApp& bench_app() {
  static BenchApp instance;
  return instance;
}

void BM_SynchronousCommand(benchmark::State& state) {
  auto& app = bench_app();
  const shell::Json body{{"port", 8080}};
  for (auto _ : state) {
    auto pending = app.headless().send_command("main", APP_PAGE, "stop_loopback_server", body);
    // Only answered() is kept from the optimizer; the pending object is dropped at the end of each
    // iteration.
    benchmark::DoNotOptimize(pending->answered());
  }
}
BENCHMARK(BM_SynchronousCommand);

void BM_ArgumentError(benchmark::State& state) {
  auto& app = bench_app();
  const shell::Json body{{"port", 70000}};
  for (auto _ : state) {
    auto pending = app.headless().send_command("main", APP_PAGE, "stop_loopback_server", body);
    benchmark::DoNotOptimize(pending->answered());
  }
}
BENCHMARK(BM_ArgumentError);

void BM_NotFound(benchmark::State& state) {
  auto& app = bench_app();
  const shell::Json body = shell::Json::object();
  for (auto _ : state) {
    auto pending = app.headless().send_command("main", APP_PAGE, "no_such_command", body);
    benchmark::DoNotOptimize(pending->answered());
  }
}
BENCHMARK(BM_NotFound);

}  // namespace

BENCHMARK_MAIN();
