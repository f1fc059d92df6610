// The command bridge of one real web view: calls, replies, bytes, events and the origin wall.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include <cstdio>
#include <filesystem>

#include "gtk/bridge_scripts.hpp"
#include "gtk/js_message.hpp"
#include "gtk/main_loop.hpp"
#include "gtk/test_support.hpp"
#include "gtk/web_context.hpp"
#include "gtk/web_window.hpp"
#include "shell/format.hpp"
#include "shell/url.hpp"

namespace shell::gtk {
namespace {

using testing::pump_until;
using testing::run_page_script;

// Served for every path except early.html and blocked.html; the bridge scripts are injected into
// it, so it needs no script of its own.
constexpr const char* PAGE = R"(<!doctype html><html><head><title>bridge</title></head>
<body><p id="state">loaded</p></body></html>)";

// Calls as the page is parsed, before the bridge can have heard from the native side.
constexpr const char* EARLY_PAGE = R"(<!doctype html><html><head><script>
  window.early = [__KESTRELON_IPC__.invoke('echo', { n: 1 }), __KESTRELON_IPC__.invoke('echo', { n: 2 })];
</script></head><body></body></html>)";

// Copies the text's characters one per byte, for the scheme handler's response body.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

class BridgeTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite: GTK, the loop and the scheme handler are set up before any
  // window, and every test shares them.
  static void SetUpTestSuite() {
    gtk_init(nullptr, nullptr);
    loop_ = std::make_unique<MainLoop>();
    // The page is chosen by the URI's ending alone and always answered as HTML.
    WebContext::instance(*loop_).set_scheme_handler([](const std::string& uri) {
      SchemeResponse response;
      response.content_type = "text/html";
      response.body = bytes_of(uri.ends_with("/blocked.html") ? "<p>other</p>"
                               : uri.ends_with("/early.html")   ? EARLY_PAGE
                                                                : PAGE);
      return response;
    });
  }

  // Each test gets a fresh window labelled main and waits for its first load, then checks that the
  // page world sees the bridge object, so every test starts with the bridge in place.
  void SetUp() override {
    WindowSettings settings;
    settings.label = "main";
    WebWindowHooks hooks;
    // Every command call the window receives lands in handle().
    hooks.on_call = [this](IncomingCall call) { handle(std::move(call)); };
    hooks.on_load_finished = [this] { ++loads_; };
    window_ = WebWindow::create(*loop_, WebContext::instance(*loop_), settings, std::move(hooks));
    ASSERT_TRUE(pump_until([&] { return loads_ > 0; }));
    ASSERT_EQ(run_page_script(window_->view(), "return typeof window.__KESTRELON_IPC__;")["value"], "object");
  }

  // Dropping the window here means the next test's SetUp starts without the previous test's
  // window.
  void TearDown() override { window_.reset(); }

  // The test's own commands.
  void handle(IncomingCall call) {
    // Names and page URLs are recorded before dispatch, so calls that get no reply, such as drop,
    // are counted too.
    calls_.push_back(call.name);
    pages_.push_back(call.page_url);
    if (call.name == "echo") {
      // Arguments are kept in arrival order so the early-page test can check that queued calls
      // went out in the order they were made.
      echoed_.push_back(std::get<Json>(call.body));
      call.reply(std::get<Json>(call.body));
    } else if (call.name == "reverse") {
      // A byte call's body holds Bytes; the reply is the same bytes reversed, which the page
      // checks byte for byte.
      Bytes bytes = std::get<Bytes>(call.body);
      std::reverse(bytes.begin(), bytes.end());
      call.reply(std::move(bytes));
    } else if (call.name == "sized") {
      // A byte reply of the asked size, in a pattern the page checks.
      Bytes bytes(std::get<Json>(call.body).at("size").get<std::size_t>());
      // The cast wraps the pattern at 256: for i = 40, 40 * 7 + 3 = 283, stored as 27, the same as
      // the page's (i * 7 + 3) & 255.
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
      call.reply(std::move(bytes));
    } else if (call.name == "later") {
      // Answered from another thread after the handler has returned.
      std::thread([reply = std::move(call.reply)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reply(Json("late"));
      }).detach();
    } else if (call.name == "refuse") {
      // The rejection's text reaches the page as a plain string, as the first test checks.
      call.reply(Rejection{"invalid args `port` for command `refuse`: out of range"});
    } else if (call.name == "plugin:event|listen") {
      const auto& args = std::get<Json>(call.body);
      // The channel id the page put in the arguments serves as the listener's id: it is the reply
      // here and later the eventId that unlisten names.
      const auto id = args.at("handler").at("__channel__").get<std::uint64_t>();
      window_->listen(args.at("event").get<std::string>(), id);
      call.reply(Json(id));
    } else if (call.name == "plugin:event|unlisten") {
      const auto& args = std::get<Json>(call.body);
      window_->unlisten(args.at("event").get<std::string>(), args.at("eventId").get<std::uint64_t>());
      // Answers with a null value, which the page's unlisten function resolves with.
      call.reply(Json());
    } else if (call.name == "drop") {
      // Dropped without an answer.
    } else {
      // Any other name is rejected; for nope the page gets Command nope not found.
      call.reply(Rejection{"Command " + call.name + " not found"});
    }
  }

  // One loop, shared by every test in the suite.
  static std::unique_ptr<MainLoop> loop_;
  std::shared_ptr<WebWindow> window_;
  // Counted by on_load_finished; tests reset it or save it before a navigation and then wait for
  // it to rise.
  int loads_ = 0;
  // gtest builds a new fixture object for each test, so these start empty, and lists such as
  // {"echo"} hold only that test's calls.
  std::vector<std::string> calls_;
  std::vector<std::string> pages_;
  std::vector<Json> echoed_;  // the arguments of the echo calls, in the order they came
};

// Out-of-class definition of the suite's static loop.
std::unique_ptr<MainLoop> BridgeTest::loop_;

TEST_F(BridgeTest, RepliesAndRejectionsSettleThePagesPromise) {
  struct Case {
    const char* script;
    Json expected;
  };
  // echo with no arguments sends JSON null, yet an empty object is expected back; the array
  // refusal and drop's rejection text come from the native side, since the page script passes
  // arrays and null on as JSON.
  const Case cases[] = {
      {"return await __KESTRELON_IPC__.invoke('echo', { a: 1, b: [true, null, 'x'], c: { d: 2.5 } });",
       Json::parse(R"({"value": {"a": 1, "b": [true, null, "x"], "c": {"d": 2.5}}})")},
      {"return await __KESTRELON_IPC__.invoke('echo');", Json::parse(R"({"value": {}})")},
      {"return await __KESTRELON_IPC__.invoke('later', {});", Json::parse(R"({"value": "late"})")},
      // A rejection is the plain text, not an Error.
      {"try { await __KESTRELON_IPC__.invoke('refuse', {}); return 'resolved'; }"
       " catch (e) { return [typeof e, e]; }",
       Json::parse(R"({"value": ["string", "invalid args `port` for command `refuse`: out of range"]})")},
      {"try { await __KESTRELON_IPC__.invoke('nope', {}); } catch (e) { return e; }",
       Json::parse(R"({"value": "Command nope not found"})")},
      {"try { await __KESTRELON_IPC__.invoke('drop', {}); } catch (e) { return e; }",
       Json::parse(R"({"value": "the command was dropped without a reply"})")},
      {"try { await __KESTRELON_IPC__.invoke('echo', [1, 2]); } catch (e) { return e; }",
       Json::parse(R"({"value": "the command arguments must be an object or bytes"})")},
  };
  // Each script is awaited before the next case runs, so the cases never overlap.
  for (const auto& c : cases) EXPECT_EQ(run_page_script(window_->view(), c.script), c.expected) << c.script;
  // Every call in every case came from the initial page, the application origin's index.html.
  for (const auto& page : pages_) EXPECT_EQ(page, "kestrelon-app://localhost/index.html");
}

TEST_F(BridgeTest, RawBytesTravelBothWays) {
  // 1,048,579 bytes go to reverse, then a three-byte ArrayBuffer, which invoke wraps in a
  // Uint8Array; only when every check passes is that last reply, [3, 2, 1], returned, and any
  // mismatch returns a text instead.
  const auto result = run_page_script(window_->view(), R"(
    const size = 1024 * 1024 + 3;
    const input = new Uint8Array(size);
    for (let i = 0; i < size; ++i) input[i] = (i * 7) & 255;
    const output = await __KESTRELON_IPC__.invoke('reverse', input);
    if (!(output instanceof Uint8Array)) return 'not bytes: ' + Object.prototype.toString.call(output);
    if (output.length !== size) return 'length ' + output.length;
    for (let i = 0; i < size; ++i) if (output[i] !== input[size - 1 - i]) return 'differs at ' + i;
    const fromBuffer = await __KESTRELON_IPC__.invoke('reverse', new Uint8Array([1, 2, 3]).buffer);
    return Array.from(fromBuffer);)");
  EXPECT_EQ(result, Json::parse(R"({"value": [3, 2, 1]})"));
}

TEST_F(BridgeTest, EventsReachListenersAndWaitForTheFirstOne) {
  // Both events are emitted before anything listens to early; the test expects them held and
  // handed, in order, to the first listener.
  window_->emit("early", R"({"n":1})");
  window_->emit("early", R"({"n":2})");
  const auto result = run_page_script(window_->view(), R"(
    window.seen = [];
    await __KESTRELON_IPC__.listen('early', (e) => window.seen.push(['early', e.payload]));
    window.unlistenLate = await __KESTRELON_IPC__.listen('late', (e) => window.seen.push(['late', e.payload]));
    return true;)");
  ASSERT_EQ(result, Json::parse(R"({"value": true})"));
  // A payload that looks like markup arrives as the plain string, not as page content.
  window_->emit("late", R"("<script>alert(1)</script>")");
  // Delivery is asynchronous, so the loop is pumped until all three entries are seen.
  ASSERT_TRUE(pump_until([&] {
    return run_page_script(window_->view(), "return window.seen.length;")["value"] == 3;
  }));
  EXPECT_EQ(run_page_script(window_->view(), "return window.seen;")["value"],
            Json::parse(R"([["early", {"n": 1}], ["early", {"n": 2}], ["late", "<script>alert(1)</script>"]])"));

  // After unlistening, events wait again instead of reaching the old handler.
  run_page_script(window_->view(), "await window.unlistenLate(); return true;");
  // With no listener left, this event must not reach the old handler; after 200 ms of pumping the
  // count is still three.
  window_->emit("late", "2");
  testing::pump_for(std::chrono::milliseconds(200));
  EXPECT_EQ(run_page_script(window_->view(), "return window.seen.length;")["value"], 3);
}

TEST_F(BridgeTest, ChannelMessagesArriveInOrderAndAPageThatIsGoneHearsNothing) {
  // The channel object travels inside echo's arguments and comes back unchanged, so the page reads
  // its id from the reply.
  const auto made = run_page_script(window_->view(), R"(
    window.heard = [];
    const channel = __KESTRELON_IPC__.channel((message) => window.heard.push(message));
    const echoed = await __KESTRELON_IPC__.invoke('echo', { onEvent: channel });
    return echoed.onEvent.__channel__;)");
  ASSERT_TRUE(made["value"].is_number_unsigned()) << made;
  const auto id = made["value"].get<std::uint64_t>();
  // Messages are addressed by page number and channel id; the page number saved here is reused
  // after the reload below.
  const auto page = window_->page();
  // An object, a markup-like string and an array: each reaches the handler parsed, in the order
  // sent.
  window_->send_to_channel(page, id, R"({"n":1})");
  window_->send_to_channel(page, id, R"("</script><b>2</b>")");
  window_->send_to_channel(page, id, "[3]");
  ASSERT_TRUE(pump_until([&] { return run_page_script(window_->view(), "return window.heard.length;")["value"] == 3; }));
  EXPECT_EQ(run_page_script(window_->view(), "return window.heard;")["value"],
            Json::parse(R"([{"n": 1}, "</script><b>2</b>", [3]])"));

  // A closed channel hears nothing more.
  run_page_script(window_->view(), "window.heard = []; return __KESTRELON_IPC__.closeChannel({ __channel__: " +
                                       std::to_string(id) + " });");
  // closeChannel was given a fresh object with the same id, which is enough because it deletes by
  // __channel__ alone; so message 4 finds no handler.
  window_->send_to_channel(page, id, "4");
  testing::pump_for(std::chrono::milliseconds(100));
  EXPECT_EQ(run_page_script(window_->view(), "return window.heard;")["value"], Json::array());

  // After a reload the old page's channels are gone: their messages are dropped without error.
  const int loads = loads_;
  ASSERT_TRUE(window_->reload());
  ASSERT_TRUE(pump_until([&] { return loads_ > loads; }));
  // Each load gets a larger page number than the one before.
  EXPECT_GT(window_->page(), page);
  // The new page's first channel takes id 1, as the old page's first channel did, because each
  // page's script counts from 1; so only the stale page number keeps message 5 from reaching it.
  run_page_script(window_->view(), "window.heard = []; __KESTRELON_IPC__.channel((m) => window.heard.push(m)); return 1;");
  window_->send_to_channel(page, id, "5");
  testing::pump_for(std::chrono::milliseconds(100));
  EXPECT_EQ(run_page_script(window_->view(), "return window.heard;")["value"], Json::array());
}

TEST_F(BridgeTest, FramesAndPagesOfOtherOriginsHaveNoBridge) {
  // An iframe of another origin reports what it can reach. The call handler is there, as in every frame, but
  // answers no call without the page's secret; the bridge's own handler and the top window's events are closed.
  const auto frame = run_page_script(window_->view(), shell::format(R"(
    const report = new Promise((resolve) => window.addEventListener('message', (e) => resolve(e.data), {{ once: true }}));
    const frame = document.createElement('iframe');
    frame.src = 'data:text/html,' + encodeURIComponent(`<script>
      const handlers = window.webkit && window.webkit.messageHandlers;
      let parentEvent = 'dispatched';
      try {{ parent.dispatchEvent(new Event('kestrelon-ipc:secret-request')); }} catch (e) {{ parentEvent = 'blocked'; }}
      let parentIpc = 'reachable';
      try {{ parent.__KESTRELON_IPC__.invoke('echo', {{}}); }} catch (e) {{ parentIpc = 'blocked'; }}
      const callHandler = handlers && handlers['{}'];
      const call = (text) => callHandler ? callHandler.postMessage(text).then((reply) => reply, (error) => 'failed')
                                         : Promise.resolve('no handler');
      Promise.all([call('jecho\\n{{}}'), call('{}jecho\\n{{}}'), call('k'), call('s')]).then((calls) =>
        parent.postMessage({{ ipc: typeof window.__KESTRELON_IPC__, handler: typeof (handlers && handlers['{}']),
                             parentEvent, parentIpc, calls }}, '*'));
    </scr` + `ipt>`);
    document.body.appendChild(frame);
    return await report;)", bridge::CALL_HANDLER_NAME, std::string(CALL_SECRET_LENGTH, 'a'), bridge::HANDLER_NAME));
  // All four calls from the frame get this same refusal: one without a secret, one with a made-up
  // secret of CALL_SECRET_LENGTH characters, and the bare k and s that the bridge's own handler
  // answers.
  const std::string refused = "ethe call does not come from the application's page";
  // The frame sees neither the bridge object nor the bridge handler, and both dispatching an event
  // on the parent and reaching into it throw across origins.
  EXPECT_EQ(frame, Json({{"value", {{"ipc", "undefined"}, {"handler", "undefined"}, {"parentEvent", "blocked"},
                                    {"parentIpc", "blocked"}, {"calls", {refused, refused, refused, refused}}}}}));

  // The page itself, past its bridge: a call without the secret is refused, one with it is answered, and the
  // call handler hands out neither the key nor the secret.
  const auto secret = window_->call_secret();
  const auto direct = run_page_script(window_->view(), shell::format(R"(
    const call = (text) => window.webkit.messageHandlers.{}.postMessage(text);
    return [await call('jecho\n{{"a":1}}'), await call('{}jecho\n{{"a":1}}'), await call('{}k'), await call('{}s')];)",
                                                                 bridge::CALL_HANDLER_NAME, secret, secret, secret));
  // Only the call with the secret is answered, as v and JSON text; k and s after the secret are
  // not command calls, so the call handler gives out neither the key nor the secret.
  EXPECT_EQ(direct, Json({{"value", {refused, R"(v{"a":1})", "ethe message is not a command call",
                                     "ethe message is not a command call"}}}));
  // Of every call made so far, only the one with the secret reached handle().
  EXPECT_EQ(calls_, std::vector<std::string>{"echo"});

  // A navigation away from the application's origin leaves the page without the bridge; the old page's secret
  // admits nothing there, and the bridge's world there gets no secret of its own.
  loads_ = 0;
  // A data URL lies outside the application's origin.
  window_->load("data:text/html,<p>elsewhere</p>");
  ASSERT_TRUE(pump_until([&] { return loads_ > 0; }));
  // There the bridge object and the bridge handler are both absent, and the call handler refuses
  // the old page's secret.
  EXPECT_EQ(run_page_script(window_->view(),
                            shell::format("return [typeof window.__KESTRELON_IPC__, typeof (window.webkit &&"
                                          " window.webkit.messageHandlers && window.webkit.messageHandlers.{}),"
                                          " await window.webkit.messageHandlers.{}.postMessage('{}jecho\\n{{}}')];",
                                          bridge::HANDLER_NAME, bridge::CALL_HANDLER_NAME, secret)),
            Json({{"value", {"undefined", "undefined", refused}}}));
  // Passing bridge::WORLD_NAME runs the script in the bridge's world, where the bridge handler
  // answers but the native side gives this page no secret.
  EXPECT_EQ(run_page_script(window_->view(), "return await window.webkit.messageHandlers.kestrelon.postMessage('s');",
                            bridge::WORLD_NAME),
            Json({{"value", "ethe page is not the application"}}));
  // Nothing from the data page reached handle().
  EXPECT_EQ(calls_, std::vector<std::string>{"echo"});
}

// Calls the page makes while it is still being parsed wait for the call secret, then go out in their order.
TEST_F(BridgeTest, CallsMadeAsThePageStartsAreAnswered) {
  loads_ = 0;
  // The scheme handler serves EARLY_PAGE for this path; its inline script calls invoke twice while
  // the page is still being parsed.
  window_->load("/early.html");
  ASSERT_TRUE(pump_until([&] { return loads_ > 0; }));
  // Both promises settle with their own arguments, and handle() saw them in the order made, even
  // though they waited for the secret.
  EXPECT_EQ(run_page_script(window_->view(), "return await Promise.all(window.early);"),
            Json::parse(R"({"value": [{"n": 1}, {"n": 2}]})"));
  EXPECT_EQ(Json(echoed_), Json::parse(R"([{"n": 1}, {"n": 2}])"));
  // A new page has a new secret; calls right after the reload are answered as well.
  const auto secret = window_->call_secret();
  loads_ = 0;
  // A reload runs the early script again on a new page; its calls are answered under that page's
  // secret, which the check below shows differs from the old one.
  ASSERT_TRUE(window_->reload());
  ASSERT_TRUE(pump_until([&] { return loads_ > 0; }));
  EXPECT_EQ(run_page_script(window_->view(), "return await Promise.all(window.early);"),
            Json::parse(R"({"value": [{"n": 1}, {"n": 2}]})"));
  EXPECT_NE(window_->call_secret(), secret);
}

// Sizes that matter to the transport: nothing, one byte, either side of the threshold, a large calendar file
// and the largest body the limits allow.
std::string transport_sizes() {
  // The sizes are 0, 1, the threshold, one byte past it, 10 << 20 = 10,485,760 bytes and
  // MAX_BODY_BYTES; the same text feeds both the page script and the expected result.
  return shell::format("[0, 1, {}, {}, {}, {}]", SCHEME_BODY_THRESHOLD, SCHEME_BODY_THRESHOLD + 1, 10 << 20,
                       MAX_BODY_BYTES);
}

TEST_F(BridgeTest, BytesOfEverySizeArriveWholeBothWays) {
  // Each size goes to reverse and back, and is also made by sized, whose pattern the page checks;
  // the timeout is raised to 120 seconds for the largest bodies.
  const auto result = run_page_script(window_->view(), R"(
    const sizes = )" + transport_sizes() + R"(;
    const results = [];
    for (const size of sizes) {
      const input = new Uint8Array(size);
      for (let i = 0; i < size; ++i) input[i] = (i * 13 + 5) & 255;
      const output = await __KESTRELON_IPC__.invoke('reverse', input);
      let verdict = output instanceof Uint8Array && output.length === size ? 'same' : 'wrong shape';
      for (let i = 0; verdict === 'same' && i < size; ++i) if (output[i] !== input[size - 1 - i]) verdict = 'differs at ' + i;
      const made = await __KESTRELON_IPC__.invoke('sized', { size });
      let madeVerdict = made instanceof Uint8Array && made.length === size ? 'same' : 'wrong shape';
      for (let i = 0; madeVerdict === 'same' && i < size; ++i) if (made[i] !== ((i * 7 + 3) & 255)) madeVerdict = 'differs at ' + i;
      results.push([size, verdict, madeVerdict]);
    }
    return results;)",
                                      nullptr, std::chrono::seconds(120));
  Json expected = Json::array();
  // One [size, same, same] row is expected per size, in the same order.
  for (const auto& size : Json::parse(transport_sizes())) expected.push_back(Json::array({size, "same", "same"}));
  EXPECT_EQ(result, Json({{"value", expected}}));
}

TEST_F(BridgeTest, OneByteAboveTheLimitIsRefusedWithAClearText) {
  // One byte past the limit, used in both directions.
  const auto over = MAX_BODY_BYTES + 1;
  // The page refuses the oversized command body before sending it, and a sized reply of that size
  // is refused with its own text.
  const auto result = run_page_script(window_->view(), shell::format(R"(
    const refusal = async (call) => { try { await call(); return 'resolved'; } catch (e) { return e; } };
    return [await refusal(() => __KESTRELON_IPC__.invoke('reverse', new Uint8Array({}))),
            await refusal(() => __KESTRELON_IPC__.invoke('sized', {{ size: {} }}))];)", over, over),
                                      nullptr, std::chrono::seconds(60));
  EXPECT_EQ(result, Json({{"value", Json::array({shell::format("the command body of {} bytes is larger than the limit "
                                                               "of {} bytes", over, MAX_BODY_BYTES),
                                                 shell::format("the reply of {} bytes is larger than the limit of {} "
                                                               "bytes", over, MAX_BODY_BYTES)})}}));
  // The page's own check kept every reverse call from reaching handle().
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "reverse"), 0);

  // Past the page's own check, the native side still reads no more than the limit, and a body stated larger
  // than the limit is refused before it is read.
  const auto& counts = WebContext::instance(*loop_).bridge_door_counts();
  const auto reads = counts.bodies_read;
  // A fetch straight to the bridge's path with the page's key and an over-limit body, bypassing
  // the page script's checks; the argument adds an optional extra header.
  const auto direct = [&](const std::string& size_header) {
    return run_page_script(window_->view(), shell::format(R"(
      const response = await fetch('{}{}', {{ method: 'POST', body: new Uint8Array({}),
                                             headers: {{ '{}': '{}', '{}': 'call/reverse'{} }} }});
      return [response.headers.get('{}'), await response.text()];)", APP_ORIGIN, bridge::IPC_PATH, over,
                                                             bridge::KEY_HEADER, window_->bridge_key(),
                                                             bridge::ROUTE_HEADER, size_header, bridge::REPLY_HEADER),
                           nullptr, std::chrono::seconds(60));
  };
  const Json too_large = {{"value", Json::array({"error", shell::format("the command body is larger than the limit of "
                                                                       "{} bytes", MAX_BODY_BYTES)})}};
  // A stated size over the limit is refused before any byte is read, so bodies_read stays the
  // same.
  EXPECT_EQ(direct(shell::format(", '{}': '{}'", bridge::SIZE_HEADER, over)), too_large);
  EXPECT_EQ(counts.bodies_read, reads);
  // With no size header, or with one that claims 1 byte, the body is read, but no further than the
  // limit, and then refused with the same text: two reads in all.
  EXPECT_EQ(direct(""), too_large);
  EXPECT_EQ(direct(shell::format(", '{}': '1'", bridge::SIZE_HEADER)), too_large);
  EXPECT_EQ(counts.bodies_read, reads + 2);
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "reverse"), 0);
}

// A request to the bridge from the page world with the given key (and route, path and method); its status and
// the length of what came back.
std::string door_request(WebKitWebView* view, const std::string& key, std::string_view route = "call/reverse",
                         std::string_view path = "", std::string_view method = "POST") {
  // One fetch from the page world: a GET carries no body, any other method three bytes; it returns
  // the status and the response's length as text, or failed if fetch throws.
  const auto result = run_page_script(view, shell::format(R"(
    try {{
      const response = await fetch('{}{}{}', {{ method: '{}', headers: {{ '{}': '{}', '{}': '{}' }},
                                                body: '{}' === 'GET' ? undefined : new Uint8Array([1, 2, 3]) }});
      return response.status + ' ' + (await response.text()).length;
    }} catch (e) {{ return 'failed'; }})", APP_ORIGIN, bridge::IPC_PATH, path, method, bridge::KEY_HEADER, key,
                                                          bridge::ROUTE_HEADER, route, method));
  // value() falls back to the whole result dumped as JSON when there is no value field, so a
  // script error shows up in the test's output.
  return result.value("value", result.dump());
}

TEST_F(BridgeTest, SchemeRequestsAreAdmittedOnlyWithThePagesOwnKey) {
  const auto& counts = WebContext::instance(*loop_).bridge_door_counts();
  auto reads = counts.bodies_read;
  auto refused = counts.refused;
  // The page's own key admits the request: its body is read and the call routed.
  EXPECT_EQ(door_request(window_->view(), window_->bridge_key()), "200 3");
  // The request got status 200 and three bytes back, and exactly one body was read.
  EXPECT_EQ(counts.bodies_read, reads + 1);
  EXPECT_EQ(calls_, std::vector<std::string>{"reverse"});
  reads = counts.bodies_read;

  // Without a key, with a wrong one and with another window's: refused, the body never read.
  WindowSettings settings;
  settings.label = "other";
  int other_loads = 0;
  WebWindowHooks hooks;
  hooks.on_load_finished = [&] { ++other_loads; };
  // A second window supplies a real key that belongs to another page.
  auto other = WebWindow::create(*loop_, WebContext::instance(*loop_), settings, std::move(hooks));
  ASSERT_TRUE(pump_until([&] { return other_loads > 0; }));
  const std::string keys[] = {"", std::string(64, '0'), other->bridge_key()};
  // The empty key, a made-up key and the other window's key each get 403 with a 7-character body,
  // and refused rises by one for each.
  for (const auto& key : keys) EXPECT_EQ(door_request(window_->view(), key), "403 7") << key;
  EXPECT_EQ(counts.refused, refused + std::size(keys));
  refused = counts.refused;

  // The right key on anything but a call or a reply on the bridge's own path: refused, the body never read.
  const auto& key = window_->bridge_key();
  // Appending the route to the path takes the request off the bridge's own path.
  EXPECT_EQ(door_request(window_->view(), key, "call/reverse", "call/reverse"), "403 7");
  // A GET, a route with the wrong prefix and an empty route are refused in the same way, and none
  // of the four bodies is read.
  EXPECT_EQ(door_request(window_->view(), key, "call/reverse", "", "GET"), "403 7");
  EXPECT_EQ(door_request(window_->view(), key, "calls/reverse"), "403 7");
  EXPECT_EQ(door_request(window_->view(), key, ""), "403 7");
  EXPECT_EQ(counts.refused, refused + 4);
  EXPECT_EQ(counts.bodies_read, reads);
  refused = counts.refused;

  // A frame of another origin that somehow holds the key.
  const auto frame = run_page_script(window_->view(), shell::format(R"(
    const report = new Promise((resolve) => window.addEventListener('message', (e) => resolve(e.data), {{ once: true }}));
    const frame = document.createElement('iframe');
    frame.src = 'data:text/html,' + encodeURIComponent(`<script>
      fetch('{}{}', {{ method: 'POST', headers: {{ '{}': '{}', '{}': 'call/reverse' }}, body: new Uint8Array([1]) }})
        .then((r) => r.status, () => 'failed').then((outcome) => parent.postMessage(String(outcome), '*'));
    </scr` + `ipt>`);
    document.body.appendChild(frame);
    return await report;)", APP_ORIGIN, bridge::IPC_PATH, bridge::KEY_HEADER, window_->bridge_key(),
                                                                    bridge::ROUTE_HEADER));
  // The frame's request is accepted either way, refused with 403 or failed inside the frame; the
  // calls_ check at the end shows it never reached handle().
  EXPECT_TRUE(frame == Json({{"value", "403"}}) || frame == Json({{"value", "failed"}})) << frame;

  // The key of a page that has gone admits nothing on the next one.
  const auto old_key = window_->bridge_key();
  loads_ = 0;
  // Any path but the two special ones is served PAGE, so this is a new application page with a new
  // key.
  window_->load("/second.html");
  ASSERT_TRUE(pump_until([&] { return loads_ > 0; }));
  // The old key is refused on the new page.
  EXPECT_EQ(door_request(window_->view(), old_key), "403 7");
  EXPECT_NE(window_->bridge_key(), old_key);
  EXPECT_EQ(counts.bodies_read, reads);
  EXPECT_EQ(calls_, std::vector<std::string>{"reverse"});
}

// The page's own request, opened by the bridge with the key: sent as it is, it is admitted; opened again by
// the page (to go anywhere else), it no longer carries the key.
TEST_F(BridgeTest, ARequestOpenedByTheBridgeLosesTheKeyWhenThePageOpensItAgain) {
  const auto& counts = WebContext::instance(*loop_).bridge_door_counts();
  const auto reads = counts.bodies_read;
  // open_again makes the page reopen the request after the bridge has armed it; either way the
  // route header is set and three bytes are sent.
  const auto script = [&](bool open_again) {
    return shell::format(R"(
      const request = new XMLHttpRequest();
      request.responseType = 'arraybuffer';
      const armed = new Promise((resolve) =>
        request.addEventListener('kestrelon-ipc:armed', (event) => resolve(event.detail), {{ once: true }}));
      window.dispatchEvent(new FocusEvent('kestrelon-ipc:carrier', {{ relatedTarget: request }}));
      const outcome = await armed;
      if ({}) request.open('POST', '{}{}');
      request.setRequestHeader('{}', 'call/reverse');
      const done = new Promise((resolve) => {{
        request.onload = () => resolve([request.status, Array.from(new Uint8Array(request.response))]);
        request.onerror = () => resolve('failed');
      }});
      request.send(new Uint8Array([1, 2, 3]));
      return [outcome, await done];)", open_again, APP_ORIGIN, bridge::IPC_PATH, bridge::ROUTE_HEADER);
  };
  // Armed with an empty outcome and sent as opened, the request is admitted and the body comes
  // back reversed.
  EXPECT_EQ(run_page_script(window_->view(), script(false)), Json::parse(R"({"value": ["", [200, [3, 2, 1]]]})"));
  EXPECT_EQ(counts.bodies_read, reads + 1);
  const auto reopened = run_page_script(window_->view(), script(true));
  // Reopened by the page, the request goes out without the key and gets 403; bodies_read does not
  // rise.
  EXPECT_EQ(reopened["value"][1][0], 403) << reopened;
  EXPECT_EQ(counts.bodies_read, reads + 1);
  EXPECT_EQ(calls_, std::vector<std::string>{"reverse"});
}

// Run on its own by the next test, in a process of its own.
TEST_F(BridgeTest, PageWritesToItsConsole) {
  // Writes a known line to the page's console; whether it reaches the program's output depends on
  // the environment the next test sets.
  EXPECT_EQ(run_page_script(window_->view(), "console.info('kestrelon console check'); return true;"),
            Json::parse(R"({"value": true})"));
}

TEST(PageConsole, GoesToTheProgramsOutputOnlyWhenAsked) {
  // The test binary reruns itself through /proc/self/exe, so this check relies on Linux's proc
  // file system.
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto run = [&](const char* environment) {
    // Only the console test runs in the child, and 2>&1 folds its stderr into the captured output.
    const std::string command = std::string(environment) + " '" + self +
                                "' --gtest_filter=BridgeTest.PageWritesToItsConsole 2>&1";
    std::string output;
    // Reads the child's whole output in 4096-byte chunks until fread returns 0; if popen fails,
    // the output stays empty and the checks below fail.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      while (auto got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
      ::pclose(pipe);
    }
    return output;
  };
  // With KESTRELON_PAGE_CONSOLE=1 the console line appears, and the child's single test passes.
  const auto with = run("KESTRELON_PAGE_CONSOLE=1");
  EXPECT_NE(with.find("kestrelon console check"), std::string::npos) << with;
  EXPECT_NE(with.find("[  PASSED  ] 1 test"), std::string::npos) << with;
  // With the variable set but empty, the line is left out of the output; the child still passes.
  const auto without = run("KESTRELON_PAGE_CONSOLE=");
  EXPECT_EQ(without.find("kestrelon console check"), std::string::npos) << without;
  EXPECT_NE(without.find("[  PASSED  ] 1 test"), std::string::npos) << without;
}

}  // namespace
}  // namespace shell::gtk
