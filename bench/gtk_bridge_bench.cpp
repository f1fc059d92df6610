// The command bridge of the gtk backend in a real web view, against the web view's own floor: a plain
// page-to-native script message with a reply. Also cold start to the first load and resident memory.
// Needs a display: run under `xvfb-run -a dbus-run-session -- build/bench/gtk_bridge_bench`.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "gtk/glib_ptr.hpp"
#include "gtk/gtk_objects.hpp"
#include "gtk/gtk_start.hpp"
#include "gtk/test_catalogue.hpp"
#include "gtk/test_support.hpp"
#include "shell/context.hpp"

extern char** environ;

namespace {

using namespace shell;
using gtk::testing::pump_until;
using gtk::testing::run_page_script;

constexpr const char* INDEX = "<!doctype html><html><head><title>bench</title></head><body><p>bench</p></body></html>";

std::shared_ptr<const AppContext> bench_context() {
  static gtk::testing::TestCatalogue files(std::map<std::string, std::string>{{"/index.html", INDEX}});
  auto context = std::make_shared<AppContext>();
  context->assets = files.catalogue();
  context->config.security.csp = *ContentSecurityPolicy::parse("default-src 'self'");
  return context;
}

// Arrival times of the calls on the native side. In a loop of sequential calls the gap between two arrivals is
// one whole round trip (reply to the page, the page's next call back), timed with a steady clock: the page's
// own clock is coarsened to a millisecond.
std::vector<std::chrono::steady_clock::time_point> arrivals;

void arrived() { arrivals.push_back(std::chrono::steady_clock::now()); }

bool bench_commands(CommandCall& call) {
  arrived();
  if (call.name() == "ping") {
    reply_command(std::move(call), std::get<Json>(call.body()));
    return true;
  }
  if (call.name() == "bytes") {
    if (const auto* bytes = std::get_if<Bytes>(&call.body())) {
      Bytes copy = *bytes;
      reply_command(std::move(call), std::move(copy));
    } else {
      reply_command(std::move(call), Rejection{"bytes expected"});
    }
    return true;
  }
  return false;
}

// The floor: the web view's own message with a reply, answered at once.
gboolean floor_reply(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  arrived();
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

struct BenchApp {
  std::unique_ptr<Application> app;
  WebKitWebView* view = nullptr;
};

BenchApp& bench_app() {
  static BenchApp instance = [] {
    BenchApp bench;
    ShellBuilder builder;
    builder.set_command_handler(&bench_commands);
    builder.set_setup_hook([](const ShellHandle& app) -> Result<void> {
      WindowSettings settings;
      settings.label = "main";
      auto window = build_window(app, settings);
      if (!window) return std::unexpected(window.error());
      return {};
    });
    auto built = build_application(std::move(builder), bench_context());
    if (!built) fatal(built.error().to_string());
    bench.app = std::make_unique<Application>(std::move(*built));
    gtk::start_for_test(*bench.app, nullptr);
    bench.view = gtk::find_gtk_webview(bench.app->handle(), "main")->window().view();
    auto* content = webkit_web_view_get_user_content_manager(bench.view);
    g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(&floor_reply), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", "kestrelon-bridge");
    const bool loaded = pump_until([&] {
      return run_page_script(bench.view, "return typeof __KESTRELON_IPC__;", nullptr, std::chrono::seconds(2))["value"] ==
             "object";
    });
    if (!loaded) fatal("the bench page did not load");
    return bench;
  }();
  return instance;
}

struct Samples {
  std::vector<double> micros;
  // The gaps between the arrivals of one loop of calls.
  void add_round_trips() {
    for (std::size_t i = 1; i < arrivals.size(); ++i)
      micros.push_back(std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
    arrivals.clear();
  }
  double percentile(double p) {
    if (micros.empty()) return 0;
    std::sort(micros.begin(), micros.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(micros.size() - 1));
    return micros[index];
  }
};

double floor_median_us = 0;
std::map<std::size_t, double> floor_bytes_median_us;

std::string timed_calls(int count, const std::string& call) {
  return "for (let i = 0; i < " + std::to_string(count) + "; ++i) { " + call + "; } return true;";
}

void report(benchmark::State& state, Samples& samples, bool is_floor) {
  const double median = samples.percentile(0.5);
  state.counters["median_us"] = median;
  state.counters["p99_us"] = samples.percentile(0.99);
  if (is_floor)
    floor_median_us = median;
  else if (floor_median_us > 0)
    state.counters["x_floor"] = median / floor_median_us;
}

void BM_PlainMessageFloor(benchmark::State& state) {
  auto& bench = bench_app();
  Samples samples;
  for (auto _ : state) {
    arrivals.clear();
    run_page_script(bench.view, timed_calls(201, "await window.webkit.messageHandlers.floor.postMessage({ n: 1 })"),
                    "kestrelon-bridge");
    samples.add_round_trips();
  }
  report(state, samples, true);
}

// The floor for bytes: the same payload as base64 text (the form the bridge carries it in), echoed.
void BM_PlainMessageFloorBytes(benchmark::State& state) {
  auto& bench = bench_app();
  const auto size = static_cast<std::size_t>(state.range(0));
  run_page_script(bench.view,
                  "const bytes = new Uint8Array(" + std::to_string(size) +
                      "); for (let i = 0; i < bytes.length; ++i) bytes[i] = i & 255;"
                      " window.payloadText = bytes.toBase64(); return 1;",
                  "kestrelon-bridge");
  Samples samples;
  for (auto _ : state) {
    arrivals.clear();
    run_page_script(bench.view,
                    timed_calls(6, "const r = await window.webkit.messageHandlers.floor.postMessage(window.payloadText);"
                                   " if (r.length !== window.payloadText.length) throw 'short reply'"),
                    "kestrelon-bridge", std::chrono::seconds(120));
    samples.add_round_trips();
  }
  const double median = samples.percentile(0.5);
  state.counters["median_us"] = median;
  state.counters["p99_us"] = samples.percentile(0.99);
  floor_bytes_median_us[size] = median;
}

void BM_InvokeSmallSync(benchmark::State& state) {
  auto& bench = bench_app();
  Samples samples;
  for (auto _ : state) {
    arrivals.clear();
    run_page_script(bench.view, timed_calls(201, "await __KESTRELON_IPC__.invoke('ping', { n: 1 })"));
    samples.add_round_trips();
  }
  report(state, samples, false);
}

void BM_InvokeBytes(benchmark::State& state) {
  auto& bench = bench_app();
  const auto size = static_cast<std::size_t>(state.range(0));
  run_page_script(bench.view, "window.payload = new Uint8Array(" + std::to_string(size) +
                                  "); for (let i = 0; i < payload.length; ++i) payload[i] = i & 255; return 1;");
  Samples samples;
  for (auto _ : state) {
    arrivals.clear();
    run_page_script(bench.view,
                    timed_calls(6, "const r = await __KESTRELON_IPC__.invoke('bytes', window.payload);"
                                   " if (r.length !== window.payload.length) throw 'short reply'"),
                    nullptr, std::chrono::seconds(120));
    samples.add_round_trips();
  }
  report(state, samples, false);
  if (auto floor = floor_bytes_median_us.find(size); floor != floor_bytes_median_us.end() && floor->second > 0)
    state.counters["x_floor_bytes"] = samples.percentile(0.5) / floor->second;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 6 * 2 * static_cast<std::int64_t>(size));
}

// ---- cold start and memory ---------------------------------------------------------------------------------

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Runs the child mode of this executable; the time until it reports its first load.
double cold_start_ms() {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) fatal("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  const std::string path = self_path();
  std::string flag = "--cold-start-child";
  char* argv[] = {const_cast<char*>(path.c_str()), flag.data(), nullptr};
  pid_t child = 0;
  const auto start = std::chrono::steady_clock::now();
  if (posix_spawn(&child, path.c_str(), &actions, nullptr, argv, environ) != 0) fatal("spawn failed");
  ::close(pipe_fds[1]);
  char buffer[64];
  const auto got = ::read(pipe_fds[0], buffer, sizeof buffer);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  if (got <= 0) fatal("the child reported no load");
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

void BM_ColdStartToFirstLoad(benchmark::State& state) {
  Samples samples;
  for (auto _ : state) samples.micros.push_back(cold_start_ms());
  state.counters["median_ms"] = samples.percentile(0.5);
}

double rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// The engine's helper processes are our children.
double children_rss_mib(std::string_view name_part) {
  double total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    const auto open = text.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state_char = 0;
    pid_t parent = 0;
    rest >> state_char >> parent;
    if (parent == ::getpid() && text.substr(open + 1, close - open - 1).find(name_part) != std::string::npos)
      total += rss_mib(std::stoi(name));
  }
  return total;
}

void BM_ResidentMemoryAfterLoad(benchmark::State& state) {
  bench_app();
  for (auto _ : state) benchmark::DoNotOptimize(rss_mib(::getpid()));
  state.counters["app_mib"] = rss_mib(::getpid());
  state.counters["web_process_mib"] = children_rss_mib("WebKitWebProces");
  state.counters["network_process_mib"] = children_rss_mib("WebKitNetworkPr");
}

BENCHMARK(BM_PlainMessageFloor)->Iterations(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainMessageFloorBytes)->Arg(1 << 20)->Arg(10 << 20)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InvokeSmallSync)->Iterations(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InvokeBytes)->Arg(1 << 20)->Arg(10 << 20)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdStartToFirstLoad)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResidentMemoryAfterLoad)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--cold-start-child") == 0) {
    bench_app();
    std::fputs("loaded\n", stdout);
    std::fflush(stdout);
    ::_exit(0);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(nullptr);
  ::_exit(0);  // the engine's threads are not joined at exit
}
