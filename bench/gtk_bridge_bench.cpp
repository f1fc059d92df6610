// The command bridge of the gtk backend in a real web view, side by side in the same runs with the web view's
// own floors: a plain script message with a reply answered at once (small calls, and bytes as text), and raw
// requests to a custom scheme (bytes). Needs a display: run under
// `xvfb-run -a dbus-run-session -- build-release/bench/gtk_bridge_bench`.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "gtk/glib_ptr.hpp"
#include "gtk/gtk_objects.hpp"
#include "gtk/gtk_start.hpp"
#include "gtk/test_catalogue.hpp"
#include "gtk/test_support.hpp"
#include "shell/context.hpp"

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

// What the "down" calls ask for, made once; each reply copies its bytes from here on both sides.
const std::vector<std::uint8_t>& down_source() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> made(16 << 20);
    for (std::size_t i = 0; i < made.size(); ++i) made[i] = static_cast<std::uint8_t>(i * 7);
    return made;
  }();
  return bytes;
}

bool bench_commands(CommandCall& call) {
  arrived();
  if (call.name() == "ping") {
    reply_command(std::move(call), std::get<Json>(call.body()));
    return true;
  }
  if (call.name() == "bytes_up") {
    const auto* bytes = std::get_if<Bytes>(&call.body());
    reply_command(std::move(call), bytes != nullptr ? Reply{Json(bytes->size())} : Reply{Rejection{"bytes expected"}});
    return true;
  }
  if (call.name() == "bytes_down") {
    auto size = read_command_arg<std::size_t>(call, "size");
    if (!size || *size > down_source().size()) {
      reply_command(std::move(call), Rejection{"a size up to 16 MiB expected"});
      return true;
    }
    Bytes bytes(down_source().begin(), down_source().begin() + static_cast<std::ptrdiff_t>(*size));
    reply_command(std::move(call), std::move(bytes));
    return true;
  }
  return false;
}

// The plainest floor: the web view's own message with a reply, one string each way, answered at once.
gboolean floor_reply(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  arrived();
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

// The same with the work any JSON call needs: the string is parsed and the reply written as JSON natively.
gboolean json_floor_reply(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  arrived();
  gtk::GBytesPtr text(jsc_value_to_string_as_bytes(value));
  gsize size = 0;
  const auto* chars = static_cast<const char*>(g_bytes_get_data(text.get(), &size));
  const auto parsed = parse_json(std::string_view(chars, size));
  const std::string written = parsed ? parsed->dump() : std::string("null");
  gtk::GBytesPtr reply_text(g_bytes_new(written.data(), written.size()));
  gtk::GObjectPtr<JSCValue> answer(jsc_value_new_string_from_bytes(jsc_value_get_context(value), reply_text.get()));
  webkit_script_message_reply_return_value(reply, answer.get());
  return TRUE;
}

// The raw floor for bytes: custom-scheme requests answered on the main thread. "up" reads the whole body and
// answers with nothing, "down" answers with as many bytes as its query asks for, "echo" sends the body back.
void raw_route(WebKitURISchemeRequest* request, gpointer) {
  arrived();
  const std::string_view path = webkit_uri_scheme_request_get_path(request);
  gtk::GBytesPtr body;
  if (path == "/up" || path == "/echo") {
    if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request)) {
      gtk::GObjectPtr<GOutputStream> sink(g_memory_output_stream_new_resizable());
      g_output_stream_splice(sink.get(), stream, G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET, nullptr, nullptr);
      body.reset(g_memory_output_stream_steal_as_bytes(G_MEMORY_OUTPUT_STREAM(sink.get())));
      g_object_unref(stream);
    }
    if (path == "/up") body.reset(g_bytes_new(nullptr, 0));
  } else {  // "/down"
    const char* query = std::strchr(webkit_uri_scheme_request_get_uri(request), '?');
    const auto size = std::min<std::size_t>(query != nullptr ? std::strtoull(query + 1, nullptr, 10) : 0,
                                            down_source().size());
    body.reset(g_bytes_new(down_source().data(), size));
  }
  if (!body) body.reset(g_bytes_new(nullptr, 0));
  gtk::GObjectPtr<GInputStream> reply_stream(g_memory_input_stream_new_from_bytes(body.get()));
  gtk::GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(reply_stream.get(), static_cast<gint64>(g_bytes_get_size(body.get()))));
  webkit_uri_scheme_response_set_content_type(response.get(), "application/octet-stream");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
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
    // The floors live in the page world, where the page's calls start.
    g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(&floor_reply), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::floor_json", G_CALLBACK(&json_floor_reply), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor_json", nullptr);
    auto* web_context = webkit_web_view_get_context(bench.view);
    webkit_web_context_register_uri_scheme(web_context, "bench-raw", &raw_route, nullptr, nullptr);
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

// The CPU time a process has used, all its threads, as the scheduler accounts it.
std::uint64_t cpu_nanos(pid_t pid) {
  std::uint64_t total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream stat(task.path() / "schedstat");
    std::uint64_t nanos = 0;
    if (stat >> nanos) total += nanos;
  }
  return total;
}

std::uint64_t own_cpu_nanos() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto micros = [](const timeval& time) {
    return static_cast<std::uint64_t>(time.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(time.tv_usec);
  };
  return (micros(usage.ru_utime) + micros(usage.ru_stime)) * 1000;
}

// The web view's content process: a child of this one.
pid_t web_process() {
  static const pid_t found = [] {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string pid, name;
      char state = 0;
      pid_t parent = 0;
      if (!(stat >> pid >> name >> state >> parent) || parent != ::getpid()) continue;
      if (name.starts_with("(WebKitWebProc")) return static_cast<pid_t>(std::stoi(pid));
    }
    fatal("no web process found");
  }();
  return found;
}

struct Samples {
  std::vector<double> micros;
  // CPU time of the calls in this process (the UI's) and in the web process, and how many calls that was.
  std::uint64_t ui_nanos = 0;
  std::uint64_t web_nanos = 0;
  std::size_t calls = 0;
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
  // Read outside the other's window, so neither counts the reading.
  const auto web_before = cpu_nanos(web_process());
  const auto ui_before = own_cpu_nanos();
  const auto result = run_page_script(bench_app().view, timed_calls(count, call), world, limit);
  samples.ui_nanos += own_cpu_nanos() - ui_before;
  samples.web_nanos += cpu_nanos(web_process()) - web_before;
  samples.calls += static_cast<std::size_t>(count);
  if (result.contains("error")) fatal("the bench calls failed: " + result.dump());
  samples.add_round_trips();
}

void report(benchmark::State& state, const std::string& name, Samples& samples) {
  state.counters[name + "_median_us"] = samples.percentile(0.5);
  state.counters[name + "_p99_us"] = samples.percentile(0.99);
  if (samples.calls == 0) return;
  const auto per_call = [&](std::uint64_t nanos) { return static_cast<double>(nanos) / 1000.0 / static_cast<double>(samples.calls); };
  state.counters[name + "_ui_cpu_us"] = per_call(samples.ui_nanos);
  state.counters[name + "_web_cpu_us"] = per_call(samples.web_nanos);
}

void ratio(benchmark::State& state, const std::string& name, Samples& project, Samples& floor) {
  if (floor.percentile(0.5) > 0) state.counters[name + "_median"] = project.percentile(0.5) / floor.percentile(0.5);
  if (floor.percentile(0.99) > 0) state.counters[name + "_p99"] = project.percentile(0.99) / floor.percentile(0.99);
}

// Small calls from the page: the bridge against the plainest message with a reply (one string each way) and
// against the same message carrying the call's JSON, stringified and parsed by the page, parsed and written
// natively. The sides take turns in short batches whose order rotates, so all see the same machine.
void BM_SmallRoundTrip(benchmark::State& state) {
  bench_app();
  Samples floor, json_floor, bridge;
  const std::array<std::function<void()>, 3> sides{
      [&] { run_calls(floor, 41, "await window.webkit.messageHandlers.floor.postMessage('ping')"); },
      [&] {
        run_calls(json_floor, 41,
                  "JSON.parse(await window.webkit.messageHandlers.floor_json.postMessage(JSON.stringify({ n: 1 })))");
      },
      [&] { run_calls(bridge, 41, "await __KESTRELON_IPC__.invoke('ping', { n: 1 })"); },
  };
  std::size_t turn = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < sides.size(); ++i) sides[(turn + i) % sides.size()]();
    ++turn;
  }
  report(state, "floor", floor);
  report(state, "json_floor", json_floor);
  report(state, "bridge", bridge);
  ratio(state, "x_floor", bridge, floor);
  ratio(state, "x_json_floor", bridge, json_floor);
}

// Bytes one way, each size against the raw custom-scheme route made with fetch and with XMLHttpRequest (which
// the bridge uses): "up" sends the bytes to the native side and gets nothing back, "down" asks for them. The
// sides take turns in batches of sequential calls whose order rotates, timed on the native side like small calls.
enum Direction : std::int64_t { UP, DOWN };

void BM_Bytes(benchmark::State& state) {
  auto& bench = bench_app();
  const auto size = std::to_string(state.range(0));
  const bool up = state.range(1) == UP;
  state.SetLabel(up ? "up" : "down");
  const auto filled = run_page_script(
      bench.view, "const bytes = new Uint8Array(" + size +
                      "); for (let i = 0; i < bytes.length; ++i) bytes[i] = i & 255; window.payload = bytes;"
                      " window.xhr = (url, body) => new Promise((resolve, reject) => {"
                      "   const x = new XMLHttpRequest(); x.open(body ? 'POST' : 'GET', url);"
                      "   x.responseType = 'arraybuffer'; x.onload = () => resolve(new Uint8Array(x.response));"
                      "   x.onerror = reject; x.send(body); });"
                      " window.check = (r, n) => { if (r.length !== n) throw 'short reply'; }; window.calls = 0; return 1;");
  if (!filled.contains("value")) fatal("the bench page failed: " + filled.dump());
  const int calls = state.range(0) > (4 << 20) ? 6 : 11;
  constexpr auto LIMIT = std::chrono::seconds(300);
  Samples bridge, raw_fetch, raw_xhr;
  // Each request its own address, so no cache answers it.
  const std::string down_url = "'bench-raw://bench/down?" + size + "&' + (++window.calls)";
  const std::array<std::function<void()>, 3> sides{
      [&] {
        run_calls(bridge, calls,
                  up ? "if (await __KESTRELON_IPC__.invoke('bytes_up', window.payload) !== " + size + ") throw 'short call'"
                     : "window.check(await __KESTRELON_IPC__.invoke('bytes_down', { size: " + size + " }), " + size + ")",
                  nullptr, LIMIT);
      },
      [&] {
        run_calls(raw_fetch, calls,
                  up ? "window.check(new Uint8Array(await (await fetch('bench-raw://bench/up',"
                       " { method: 'POST', body: window.payload })).arrayBuffer()), 0)"
                     : "window.check(new Uint8Array(await (await fetch(" + down_url + ")).arrayBuffer()), " + size + ")",
                  nullptr, LIMIT);
      },
      [&] {
        run_calls(raw_xhr, calls,
                  up ? "window.check(await window.xhr('bench-raw://bench/up', window.payload), 0)"
                     : "window.check(await window.xhr(" + down_url + ", null), " + size + ")",
                  nullptr, LIMIT);
      },
  };
  std::size_t turn = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < sides.size(); ++i) sides[(turn + i) % sides.size()]();
    ++turn;
  }
  report(state, "bridge", bridge);
  report(state, "raw_fetch", raw_fetch);
  report(state, "raw_xhr", raw_xhr);
  ratio(state, "x_raw_fetch", bridge, raw_fetch);
  ratio(state, "x_raw_xhr", bridge, raw_xhr);
}

// Where a byte body is better off on the scheme: the message channel carrying it as text of one character per
// byte (as the bridge does below the threshold) against a raw scheme request, both from the page.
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
                  nullptr);
  Samples message, scheme;
  for (auto _ : state) {
    run_calls(message, 21,
              "const r = window.fromText(await window.webkit.messageHandlers.floor.postMessage(window.asText(window.payload)));"
              " if (r.length !== window.payload.length) throw 'short reply'",
              nullptr);
    run_calls(scheme, 21,
              "const r = new Uint8Array(await (await fetch('bench-raw://bench/echo', { method: 'POST', body: window.payload }))"
              ".arrayBuffer()); if (r.length !== window.payload.length) throw 'short reply'",
              nullptr);
  }
  report(state, "message", message);
  report(state, "scheme", scheme);
  ratio(state, "scheme_over_message", scheme, message);
}

BENCHMARK(BM_SmallRoundTrip)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bytes)->Args({1 << 20, UP})->Args({1 << 20, DOWN})->Iterations(12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bytes)->Args({10 << 20, UP})->Args({10 << 20, DOWN})->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransportCrossover)->RangeMultiplier(4)->Range(4 << 10, 256 << 10)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(nullptr);
  ::_exit(0);  // the engine's threads are not joined at exit
}
