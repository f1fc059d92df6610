// The command bridge of the gtk backend in a real web view, side by side in the same runs with the web view's
// own floors: a plain script message with a reply answered at once (small calls, and bytes as text), and a
// raw request to a custom scheme whose handler echoes the body (bytes). Also cold start to the first load and
// resident memory. Needs a display: run under `xvfb-run -a dbus-run-session -- build-rel/bench/gtk_bridge_bench`.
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
  context->config.security.csp = *ContentSecurityPolicy::parse("default-src 'self'; connect-src 'self' bench-raw:");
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

// The raw floor for bytes: a custom-scheme request whose body comes back as the response, on the main thread.
void raw_echo(WebKitURISchemeRequest* request, gpointer) {
  arrived();
  GBytes* body = nullptr;
  if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request)) {
    GOutputStream* sink = g_memory_output_stream_new_resizable();
    g_output_stream_splice(sink, stream, G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET, nullptr, nullptr);
    body = g_memory_output_stream_steal_as_bytes(G_MEMORY_OUTPUT_STREAM(sink));
    g_object_unref(sink);
    g_object_unref(stream);
  } else {
    body = g_bytes_new(nullptr, 0);
  }
  GInputStream* reply_stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(reply_stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(reply_stream);
  g_bytes_unref(body);
}

struct BenchApp {
  std::unique_ptr<Application> app;
  WebKitWebView* view = nullptr;
};

// The application with its one window, started; its page loads once the main loop runs.
BenchApp start_bench_app() {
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
  return bench;
}

BenchApp& bench_app() {
  static BenchApp instance = [] {
    BenchApp bench = start_bench_app();
    auto* content = webkit_web_view_get_user_content_manager(bench.view);
    g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(&floor_reply), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", "kestrelon-bridge");
    auto* web_context = webkit_web_view_get_context(bench.view);
    webkit_web_context_register_uri_scheme(web_context, "bench-raw", &raw_echo, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(web_context),
                                                                "bench-raw");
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

std::string timed_calls(int count, const std::string& call) {
  return "for (let i = 0; i < " + std::to_string(count) + "; ++i) { " + call + "; } return true;";
}

// One loop of sequential calls in the page (or the bridge's world); the round trips it took.
void run_calls(Samples& samples, int count, const std::string& call, const char* world = nullptr,
               std::chrono::seconds limit = std::chrono::seconds(20)) {
  arrivals.clear();
  const auto result = run_page_script(bench_app().view, timed_calls(count, call), world, limit);
  if (result.contains("error")) fatal("the bench calls failed: " + result.dump());
  samples.add_round_trips();
}

void report(benchmark::State& state, const std::string& name, Samples& samples) {
  state.counters[name + "_median_us"] = samples.percentile(0.5);
  state.counters[name + "_p99_us"] = samples.percentile(0.99);
}

void ratio(benchmark::State& state, const std::string& name, Samples& project, Samples& floor) {
  if (floor.percentile(0.5) > 0) state.counters[name + "_median"] = project.percentile(0.5) / floor.percentile(0.5);
  if (floor.percentile(0.99) > 0) state.counters[name + "_p99"] = project.percentile(0.99) / floor.percentile(0.99);
}

// Small calls: the floor and the bridge take turns in short batches, so both see the same machine. The native
// half alone (the bridge's message sent from its own world, routed and answered) shows where the rest goes.
void BM_SmallRoundTrip(benchmark::State& state) {
  bench_app();
  Samples floor, bridge, native_half;
  for (auto _ : state) {
    run_calls(floor, 41, "await window.webkit.messageHandlers.floor.postMessage({ n: 1 })", "kestrelon-bridge");
    run_calls(bridge, 41, "await __KESTRELON_IPC__.invoke('ping', { n: 1 })");
    run_calls(native_half, 41, "await window.webkit.messageHandlers.kestrelon.postMessage('jping\\n{\"n\":1}')",
              "kestrelon-bridge");
  }
  report(state, "floor", floor);
  report(state, "bridge", bridge);
  report(state, "native_half", native_half);
  ratio(state, "x_floor", bridge, floor);
  ratio(state, "native_half_x_floor", native_half, floor);
}

// Bytes echoed both ways: the script-message floor (the payload as base64 text) in batches of its own, then the
// raw scheme request made with fetch and with XMLHttpRequest (which the bridge uses) and the bridge, call by
// call in turns whose order rotates, so the three see the same machine. A call of a MiB or more takes tens of
// milliseconds, so the page's own clock (coarsened to a millisecond) times these.
void BM_BytesRoundTrip(benchmark::State& state) {
  auto& bench = bench_app();
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto fill = "const bytes = new Uint8Array(" + std::to_string(size) +
                    "); for (let i = 0; i < bytes.length; ++i) bytes[i] = i & 255;"
                    " window.payload = bytes; window.payloadText = bytes.toBase64(); return 1;";
  run_page_script(bench.view, fill, "kestrelon-bridge");
  run_page_script(bench.view, fill);
  Samples floor, raw, raw_xhr, bridge;
  constexpr auto LIMIT = std::chrono::seconds(300);
  constexpr auto TURNS = R"(
    const check = (r) => { if (r.length !== window.payload.length) throw 'short reply'; };
    const calls = [
      ['raw', async () => check(new Uint8Array(await (await fetch('bench-raw://echo/',
                                                                  { method: 'POST', body: window.payload })).arrayBuffer()))],
      ['raw_xhr', async () => check(await new Promise((resolve, reject) => {
        const x = new XMLHttpRequest();
        x.open('POST', 'bench-raw://echo/');
        x.responseType = 'arraybuffer';
        x.onload = () => resolve(new Uint8Array(x.response));
        x.onerror = reject;
        x.send(window.payload);
      }))],
      ['bridge', async () => check(await __KESTRELON_IPC__.invoke('bytes', window.payload))],
    ];
    const times = { raw: [], raw_xhr: [], bridge: [] };
    for (let turn = 0; turn < 6; ++turn) {
      for (let i = 0; i < calls.length; ++i) {
        const [name, call] = calls[(turn + i) % calls.length];
        const start = performance.now();
        await call();
        times[name].push((performance.now() - start) * 1000);
      }
    }
    return times;)";
  for (auto _ : state) {
    run_calls(floor, 6,
              "const r = await window.webkit.messageHandlers.floor.postMessage(window.payloadText);"
              " if (r.length !== window.payloadText.length) throw 'short reply'",
              "kestrelon-bridge", LIMIT);
    const auto times = run_page_script(bench.view, TURNS, nullptr, LIMIT);
    if (!times.contains("value")) fatal("the bench calls failed: " + times.dump());
    for (const auto& [name, samples] : {std::pair{"raw", &raw}, {"raw_xhr", &raw_xhr}, {"bridge", &bridge}})
      for (const auto& micros : times["value"][name]) samples->micros.push_back(micros.get<double>());
  }
  report(state, "floor", floor);
  report(state, "raw", raw);
  report(state, "raw_xhr", raw_xhr);
  report(state, "bridge", bridge);
  ratio(state, "x_floor", bridge, floor);
  ratio(state, "x_raw", bridge, raw);
  ratio(state, "x_raw_xhr", bridge, raw_xhr);
}

// Where a byte body is better off on the scheme: the message channel carrying it as text of one character per
// byte (as the bridge does below the threshold) against a raw scheme request, both from the bridge's world.
void BM_TransportCrossover(benchmark::State& state) {
  auto& bench = bench_app();
  const auto size = static_cast<std::size_t>(state.range(0));
  run_page_script(bench.view,
                  "const bytes = new Uint8Array(" + std::to_string(size) +
                      "); for (let i = 0; i < bytes.length; ++i) bytes[i] = (i * 7) & 255; window.payload = bytes;"
                      " window.asText = (b) => { let t = ''; for (let i = 0; i < b.length; i += 8192)"
                      " t += String.fromCharCode.apply(null, b.subarray(i, i + 8192)); return t; };"
                      " window.fromText = (t) => { const b = new Uint8Array(t.length);"
                      " for (let i = 0; i < t.length; ++i) b[i] = t.charCodeAt(i); return b; }; return 1;",
                  "kestrelon-bridge");
  Samples message, scheme;
  for (auto _ : state) {
    run_calls(message, 21,
              "const r = window.fromText(await window.webkit.messageHandlers.floor.postMessage(window.asText(window.payload)));"
              " if (r.length !== window.payload.length) throw 'short reply'",
              "kestrelon-bridge");
    run_calls(scheme, 21,
              "const r = new Uint8Array(await (await fetch('bench-raw://echo/', { method: 'POST', body: window.payload }))"
              ".arrayBuffer()); if (r.length !== window.payload.length) throw 'short reply'",
              "kestrelon-bridge");
  }
  report(state, "message", message);
  report(state, "scheme", scheme);
  ratio(state, "scheme_over_message", scheme, message);
}

// ---- cold start and memory ---------------------------------------------------------------------------------

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

struct ChildRun {
  double start_ms = 0;
  double app_mib = 0;
  double web_process_mib = 0;
};

// Runs a child mode of this executable: the time until it reports its first load, and its memory then.
ChildRun run_child(const char* mode) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) fatal("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  const std::string path = self_path();
  std::string flag = mode;
  char* argv[] = {const_cast<char*>(path.c_str()), flag.data(), nullptr};
  pid_t child = 0;
  const auto start = std::chrono::steady_clock::now();
  if (posix_spawn(&child, path.c_str(), &actions, nullptr, argv, environ) != 0) fatal("spawn failed");
  ::close(pipe_fds[1]);
  char buffer[128] = {};
  const auto got = ::read(pipe_fds[0], buffer, sizeof buffer - 1);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  if (got <= 0) fatal("the child reported no load");
  ChildRun run;
  run.start_ms = std::chrono::duration<double, std::milli>(elapsed).count();
  std::istringstream report(std::string(buffer, static_cast<std::size_t>(got)));
  std::string word;
  report >> word >> run.app_mib >> run.web_process_mib;
  return run;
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

// Cold start to the first load and the memory then, against a bare web view window showing the same page from
// a custom scheme of its own, taking turns.
void BM_StartupAndMemory(benchmark::State& state) {
  Samples start, bare_start, app, bare_app, web, bare_web;
  for (auto _ : state) {
    const auto ours = run_child("--cold-start-child");
    const auto bare = run_child("--bare-child");
    start.micros.push_back(ours.start_ms);
    bare_start.micros.push_back(bare.start_ms);
    app.micros.push_back(ours.app_mib);
    bare_app.micros.push_back(bare.app_mib);
    web.micros.push_back(ours.web_process_mib);
    bare_web.micros.push_back(bare.web_process_mib);
  }
  state.counters["start_ms"] = start.percentile(0.5);
  state.counters["bare_start_ms"] = bare_start.percentile(0.5);
  state.counters["x_start"] = start.percentile(0.5) / bare_start.percentile(0.5);
  state.counters["app_mib"] = app.percentile(0.5);
  state.counters["x_app_mib"] = app.percentile(0.5) / bare_app.percentile(0.5);
  state.counters["web_process_mib"] = web.percentile(0.5);
  state.counters["x_web_process_mib"] = web.percentile(0.5) / bare_web.percentile(0.5);
  // The engine's drawing buffers make a few MiB of noise that only ever adds: the least each side needed too.
  state.counters["x_app_mib_least"] = app.percentile(0) / bare_app.percentile(0);
  state.counters["x_web_process_mib_least"] = web.percentile(0) / bare_web.percentile(0);
}

BENCHMARK(BM_SmallRoundTrip)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BytesRoundTrip)->Arg(1 << 20)->Arg(10 << 20)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransportCrossover)->RangeMultiplier(4)->Range(4 << 10, 256 << 10)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupAndMemory)->Iterations(9)->Unit(benchmark::kMillisecond);

[[noreturn]] void report_loaded() {
  std::printf("loaded %f %f\n", rss_mib(::getpid()), children_rss_mib("WebKitWebProces"));
  std::fflush(stdout);
  ::_exit(0);
}

// Reports once the page has loaded and its first frame is drawn: memory measured at the load alone races with
// the engine's first drawing, which adds some 50 MiB to the web process whenever it comes first.
void report_when_loaded(WebKitWebView* view) {
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* loaded, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     webkit_web_view_call_async_javascript_function(
                         loaded, "return new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn)));",
                         -1, nullptr, nullptr, nullptr, nullptr,
                         [](GObject*, GAsyncResult*, gpointer) { report_loaded(); }, nullptr);
                   }),
                   nullptr);
}

// The application's start-up to its first drawn page, reported at the same point as the bare web view's.
[[noreturn]] void application_start() {
  auto bench = start_bench_app();
  report_when_loaded(bench.view);
  for (;;) g_main_context_iteration(nullptr, TRUE);
}

// The floor of start-up and memory: a window with a bare web view and the same page.
[[noreturn]] void bare_web_view() {
  gtk_init(nullptr, nullptr);
  auto* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(
      context, "bench-bare",
      [](WebKitURISchemeRequest* request, gpointer) {
        const auto size = static_cast<gssize>(std::strlen(INDEX));
        GInputStream* stream = g_memory_input_stream_new_from_data(INDEX, size, nullptr);
        webkit_uri_scheme_request_finish(request, stream, size, "text/html");
        g_object_unref(stream);
      },
      nullptr, nullptr);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  auto* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  report_when_loaded(view);
  webkit_web_view_load_uri(view, "bench-bare://localhost/index.html");
  gtk_main();
  ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--cold-start-child") == 0) application_start();
  if (argc > 1 && std::strcmp(argv[1], "--bare-child") == 0) bare_web_view();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(nullptr);
  ::_exit(0);  // the engine's threads are not joined at exit
}
