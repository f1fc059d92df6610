/*
 * Tests the command dispatcher in two layers. First it runs the application's own table through
 * dispatch_command on a headless application, checking that names match byte for byte and that
 * each command answers from its managed state. Then it checks the general rules of
 * dispatch_from_table over TEST_COMMANDS, whose bodies record what they did in the shared Seen
 * log. Every call goes through the headless shell's invoke, which returns the reply the page would
 * get, and describe turns that reply into one string that can be compared. The Rules fixture
 * empties Seen before each test and releases any waiting slow body afterwards, so a task left
 * running cannot hang a later test.
 */
#include "lib.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calendar_link.hpp"
#include "deep_link.hpp"
#include "ics_file.hpp"
#include "shell/format.hpp"
#include "shell_headless/headless.hpp"
#include "shell_headless/sysctl.hpp"
#include "test_app.hpp"

namespace kestrelon_desktop_lib {
namespace {

using testing::APP_PAGE;

// Flattens a reply into one string, so that a single expectation checks both its kind and its
// content. The result is "no reply" when nothing came, "json " plus the dump, or "rejection " plus
// its text. Any other alternative shows as "bytes", without its content.
std::string describe(const std::optional<shell::Reply>& reply) {
  if (!reply) return "no reply";
  if (const auto* value = std::get_if<shell::Json>(&*reply)) return "json " + value->dump();
  if (const auto* rejected = std::get_if<shell::Rejection>(&*reply)) return "rejection " + rejected->text;
  return "bytes";
}

// ---- the application's own table -----------------------------------------------------------------------------

class Dispatch : public ::testing::Test {
 protected:
  // Builds a headless application with dispatch_command as its handler. with_pending_new_event
  // decides whether the PendingNewEvent state is registered, so one test can run the command
  // without that state.
  static shell::Application start(bool with_pending_new_event) {
    shell::ShellBuilder builder;
    if (with_pending_new_event) builder.register_managed_state<PendingNewEvent>();
    builder.set_command_handler(dispatch_command);
    return testing::start_app(std::move(builder));
  }
  // Clears any scripted sysctl values, so a script set in one test cannot answer a call in the
  // next.
  void TearDown() override { shell::headless::clear_sysctl_script(); }

  // Sends the command from the "main" window at APP_PAGE and returns what the page would receive.
  // The default payload is an empty JSON object.
  std::optional<shell::Reply> invoke(const std::string& name, shell::CommandBody body = shell::Json::object()) {
    return shell::headless::of(app_.handle()).invoke("main", APP_PAGE, name, std::move(body));
  }
  // Gives direct access to the atomic flag inside PendingNewEvent. It is valid only for app_,
  // which is started with that state registered.
  std::atomic<bool>& pending() { return shell::managed_state<PendingNewEvent>(app_.handle())->value; }

  shell::Application app_ = start(true);
};

// One name-matching case. name becomes the gtest suffix, and command holds the exact bytes that
// are sent.
struct NameCase {
  const char* name;
  std::string command;
  std::optional<std::string> not_found;  // set: the framework's rejection for a name the dispatcher declined
};

class Names : public Dispatch, public ::testing::WithParamInterface<NameCase> {};

// Whether the dispatcher answers a name or declines it and the framework rejects it, exactly one
// reply must be recorded.
TEST_P(Names, MatchByteForByte) {
  // Scripts an empty set of sysctl values, so get_device_context reads only what the test
  // supplies.
  shell::headless::script_sysctl(std::map<std::string, shell::Bytes, std::less<>>{});
  const auto& c = GetParam();
  auto reply = invoke(c.command);
  // A declined name reaches the framework, whose rejection embeds the name exactly as it was sent,
  // spaces and NUL included.
  if (c.not_found) {
    EXPECT_EQ(describe(reply), "rejection " + *c.not_found);
  } else {
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(std::holds_alternative<shell::Json>(*reply)) << describe(reply);
  }
  // Exactly one answer either way.
  const auto replies = shell::headless::of(app_.handle()).replies();
  // replies() lists every answer the headless shell delivered. A single entry shows that the
  // dispatcher and the framework did not both answer.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].command, c.command);
}

// Probes the edges of the real names: letter case, a space at either end, and a trailing NUL (18
// name bytes plus the NUL give 19, so the rejection is 8 + 19 + 10 = 37 bytes). It also covers a
// name one byte short or long, a same-length name with different bytes, the empty name and
// prefixed names. Only the plugin-prefixed name is refused by the ACL instead of being reported as
// not found.
INSTANTIATE_TEST_SUITE_P(
    Table, Names,
    ::testing::Values(
        NameCase{"DeviceContext", "get_device_context", std::nullopt},
        NameCase{"NewEvent", "take_pending_new_event", std::nullopt},
        NameCase{"Capitalised", "Get_device_context", "Command Get_device_context not found"},
        NameCase{"AllCapitals", "GET_DEVICE_CONTEXT", "Command GET_DEVICE_CONTEXT not found"},
        NameCase{"TrailingSpace", "get_device_context ", "Command get_device_context  not found"},
        NameCase{"LeadingSpace", " get_device_context", "Command  get_device_context not found"},
        NameCase{"TrailingNul", std::string("get_device_context\0", 19),
                 std::string("Command get_device_context\0 not found", 37)},
        NameCase{"Shortened", "get_device_contex", "Command get_device_contex not found"},
        NameCase{"Extended", "get_device_contexts", "Command get_device_contexts not found"},
        NameCase{"SameLengthOtherBytes", "get_device_kontext", "Command get_device_kontext not found"},
        NameCase{"Unknown", "open_the_pod_bay_doors", "Command open_the_pod_bay_doors not found"},
        NameCase{"Empty", "", "Command  not found"},
        NameCase{"PrefixedByItsModule", "lib|get_device_context", "Command lib|get_device_context not found"},
        NameCase{"PluginPrefixed", "plugin:kestrelon|get_device_context",
                 "Command plugin:kestrelon|get_device_context not allowed by ACL"}),
    [](const auto& info) { return std::string(info.param.name); });

// The scripted model value ends in a NUL that does not appear in the reply. No OS version is
// scripted, so osVersion is null. The keys come out model first, and the unused argument shows
// that extra keys are ignored.
TEST_F(Dispatch, DeviceContextRepliesWithBothKeysInOrder) {
  shell::headless::script_sysctl(std::map<std::string, shell::Bytes, std::less<>>{
      {"hw.model", {'L', 'E', 'N', 'O', 'V', 'O', ' ', 'T', '1', '4', 0}}});
  auto reply = invoke("get_device_context", shell::Json{{"unused", 1}});
  EXPECT_EQ(describe(reply), R"(json {"model":"LENOVO T14","osVersion":null})");
}

// A take consumes the flag: the reply is true once after the flag is set and false after that.
TEST_F(Dispatch, TakePendingNewEventIsTrueOncePerRequest) {
  EXPECT_EQ(describe(invoke("take_pending_new_event")), "json false");
  pending() = true;
  EXPECT_EQ(describe(invoke("take_pending_new_event")), "json true");
  EXPECT_EQ(describe(invoke("take_pending_new_event")), "json false");
  // Two requests before a take are one pending request.
  pending() = true;
  pending() = true;
  // The command reads no arguments, so an extra key and even a bytes payload are accepted.
  EXPECT_EQ(describe(invoke("take_pending_new_event", shell::Json{{"extra", "ignored"}})), "json true");
  EXPECT_EQ(describe(invoke("take_pending_new_event", shell::Bytes{1, 2, 3})), "json false");
}

// Without the registered state the command answers false; it does not reject the call.
TEST_F(Dispatch, TakePendingNewEventBeforeTheFlagIsRegisteredIsFalse) {
  auto app = start(false);
  auto reply = shell::headless::of(app.handle()).invoke("main", APP_PAGE, "take_pending_new_event", shell::Json::object());
  EXPECT_EQ(describe(reply), "json false");
}

// A second thread raises the flag 200 times, while the main thread polls up to a million times. If
// a request were lost, taken would stay below 200. If one were reported twice, the loop would stop
// early with the flag still set, and the final check would catch it.
TEST_F(Dispatch, AFlagSetFromAnotherThreadIsNeitherLostNorReportedTwice) {
  constexpr int kRequests = 200;
  std::atomic<bool> stop{false};
  int taken = 0;
  std::thread requester([&] {
    for (int i = 0; i < kRequests; ++i) {
      // Each request waits until the previous one was taken, so every request must be seen exactly once.
      while (pending().load() && !stop) std::this_thread::yield();
      pending() = true;
    }
  });
  for (int polls = 0; taken < kRequests && polls < 1'000'000; ++polls)
    if (describe(invoke("take_pending_new_event")) == "json true") ++taken;
  // stop lets the requester leave its wait if polling gave up early, so join cannot hang.
  stop = true;
  requester.join();
  EXPECT_EQ(taken, kRequests);
  EXPECT_FALSE(pending());
}

// Links and calendar files: each command answers from its pending state, and without the state as if nothing
// were pending.
TEST_F(Dispatch, LinkAndFileCommandsAnswerFromTheirPendingState) {
  // With none of their states registered, take_pending_ics_file still replies with a bytes
  // payload, and each of the other commands answers null.
  const std::vector<std::pair<std::string, std::string>> empty = {
      {"take_pending_ics_file", "bytes"},           {"pending_ics_file_source", "json null"},
      {"take_pending_calendar_link", "json null"},  {"take_pending_settings_link", "json null"},
      {"peek_pending_oauth_callback", "json null"},
  };
  for (const auto& [name, reply] : empty) EXPECT_EQ(describe(invoke(name)), reply) << name;
  // With no callback pending, an acknowledgement answers false.
  EXPECT_EQ(describe(invoke("ack_pending_oauth_callback", shell::Json{{"callbackUrl", "/connect?a"}})), "json false");

  // A second application, this time with the file, calendar-link and deep-link states registered.
  shell::ShellBuilder builder;
  builder.register_managed_state<ics_file::PendingIcsFile>();
  builder.register_managed_state<calendar_link::PendingCalendarLink>();
  builder.register_managed_state<deep_link::PendingDeepLinks>();
  builder.set_command_handler(dispatch_command);
  auto app = testing::start_app(std::move(builder));
  auto& headless = shell::headless::of(app.handle());
  auto call = [&](const std::string& name, shell::CommandBody body = shell::Json::object()) {
    return headless.invoke("main", APP_PAGE, name, std::move(body));
  };

  auto files = shell::managed_state<ics_file::PendingIcsFile>(app.handle());
  // A store uses a ticket from next_ticket. The payload holds a NUL and 0xFF to show the bytes
  // pass through untouched. The source reads "menu" until the take clears it, and null afterwards.
  ASSERT_TRUE(files->store(files->next_ticket(), {ics_file::IcsFileSource::Menu, {'B', 'E', 0, 0xFF}}));
  EXPECT_EQ(describe(call("pending_ics_file_source")), R"(json "menu")");
  auto bytes = call("take_pending_ics_file");
  ASSERT_TRUE(bytes && std::holds_alternative<shell::Bytes>(*bytes)) << describe(bytes);
  EXPECT_EQ(std::get<shell::Bytes>(*bytes), (shell::Bytes{'B', 'E', 0, 0xFF}));
  EXPECT_EQ(describe(call("pending_ics_file_source")), "json null");
  // An empty file still counts as pending; its source is reported as "open_with".
  ASSERT_TRUE(files->store(files->next_ticket(), {ics_file::IcsFileSource::OpenWith, {}}));
  EXPECT_EQ(describe(call("pending_ics_file_source")), R"(json "open_with")");

  // A held calendar link is handed out by the first take only.
  calendar_link::hold_calendar_link(app.handle(), *shell::parse_url("webcal://example.test/c.ics"));
  EXPECT_EQ(describe(call("take_pending_calendar_link")), R"(json "webcal://example.test/c.ics")");
  EXPECT_EQ(describe(call("take_pending_calendar_link")), "json null");

  // Each of these three urls is answered with null: an https callback, a settings link in the
  // app's scheme, and text that is not a link. Only a call without the url key is rejected, with
  // the argument reader's text.
  EXPECT_EQ(describe(call("trigger_deep_link", shell::Json{{"url", "https://app.example/connect?code=1"}})),
            "json null");
  EXPECT_EQ(describe(call("trigger_deep_link", shell::Json{{"url", "kestrelon://settings/a"}})), "json null");
  EXPECT_EQ(describe(call("trigger_deep_link", shell::Json{{"url", "not a link"}})), "json null");
  EXPECT_EQ(describe(call("trigger_deep_link", shell::Json{{"link", "kestrelon://settings/b"}})),
            "rejection invalid args `url` for command `trigger_deep_link`: command trigger_deep_link missing required "
            "key url");
  // The settings link is kept as the full URL, while the https callback is kept as its path and
  // query only.
  EXPECT_EQ(describe(call("take_pending_settings_link")), R"(json "kestrelon://settings/a")");
  // Peeking leaves the callback pending. An acknowledgement with the matching path clears it and
  // answers true, and a second one answers false.
  EXPECT_EQ(describe(call("peek_pending_oauth_callback")), R"(json "/connect?code=1")");
  EXPECT_EQ(describe(call("peek_pending_oauth_callback")), R"(json "/connect?code=1")");
  EXPECT_EQ(describe(call("ack_pending_oauth_callback", shell::Json{{"callbackUrl", "/connect?code=1"}})), "json true");
  EXPECT_EQ(describe(call("ack_pending_oauth_callback", shell::Json{{"callbackUrl", "/connect?code=1"}})),
            "json false");
  EXPECT_EQ(describe(call("peek_pending_oauth_callback")), "json null");
}

// ---- the dispatch rules, over a table of the test's own ------------------------------------------------------

// What the test bodies saw. Bodies are plain functions, so this is shared.
struct Seen {
  // Guards calls, because asynchronous bodies add to the log from task threads.
  std::mutex mutex;
  std::vector<std::string> calls;
  // slow_body waits on this flag; the Rules fixture resets it in SetUp and raises it in TearDown.
  std::atomic<bool> release_slow{false};
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    // Returns the log and leaves it empty, so each check sees only what happened since the
    // previous take.
    return std::exchange(calls, {});
  }
};
// A function-local static, because bodies are plain function pointers and cannot capture a log of
// their own.
Seen& seen() {
  static Seen instance;
  return instance;
}

// Reads one u16 named port and passes a read failure back unchanged as the rejection; on success
// it records the port and replies null.
shell::Reply port_body(const shell::CommandCall& call) {
  auto args = read_command_args<std::uint16_t>(call, {"port"});
  if (!args) return shell::Rejection{args.error()};
  seen().add(shell::format("port {}", std::get<0>(*args)));
  return nullptr;
}

// Shares its name with an application command, but the call runs this body and replies true, so
// the table passed in decides which body runs.
shell::Reply callback_body(const shell::CommandCall& call) {
  auto args = read_command_args<std::string>(call, {"callbackUrl"});
  if (!args) return shell::Rejection{args.error()};
  seen().add("callback " + std::get<0>(*args));
  return true;
}

// Reads a string and then an int64 in key order, so the first bad key is the one reported.
shell::Reply two_args_body(const shell::CommandCall& call) {
  auto args = read_command_args<std::string, std::int64_t>(call, {"first", "second"});
  if (!args) return shell::Rejection{args.error()};
  seen().add(shell::format("two {} {}", std::get<0>(*args), std::get<1>(*args)));
  return nullptr;
}

// Reads no arguments, so any payload, bytes included, reaches this body.
shell::Reply clear_body(const shell::CommandCall&) {
  seen().add("clear");
  return nullptr;
}

// Polls every millisecond until released, which lets the test decide when the asynchronous task
// can answer.
shell::Reply slow_body(const shell::CommandCall&) {
  while (!seen().release_slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  seen().add("slow");
  return "slow done";
}

shell::Reply async_id_body(const shell::CommandCall& call) {
  auto args = read_command_args<std::string>(call, {"id"});
  if (!args) return shell::Rejection{args.error()};
  seen().add("cancel " + std::get<0>(*args));
  return nullptr;
}

// Three synchronous rows and three asynchronous ones. The FindCommand test relies on two_args
// being at index 2 and clear_all at index 3.
constexpr std::array TEST_COMMANDS{
    CommandRow{"stop_loopback_server", CommandRuns::Synchronous, &port_body},
    CommandRow{"ack_pending_oauth_callback", CommandRuns::Synchronous, &callback_body},
    CommandRow{"two_args", CommandRuns::Synchronous, &two_args_body},
    CommandRow{"clear_all", CommandRuns::Asynchronous, &clear_body},
    CommandRow{"slow_async", CommandRuns::Asynchronous, &slow_body},
    CommandRow{"cancel_item", CommandRuns::Asynchronous, &async_id_body},
};

class Rules : public ::testing::Test {
 protected:
  // Empties the log and blocks slow bodies again, since Seen outlives each test.
  void SetUp() override {
    seen().take();
    seen().release_slow = false;
  }
  // Releases any slow body that is still waiting, so its task can finish after the test.
  void TearDown() override { seen().release_slow = true; }
  static shell::Application start() {
    shell::ShellBuilder builder;
    // Adapts dispatch_from_table over TEST_COMMANDS to the handler's signature.
    builder.set_command_handler([](shell::CommandCall& call) { return dispatch_from_table(TEST_COMMANDS, call); });
    return testing::start_app(std::move(builder));
  }
  shell::headless::Headless& headless() { return shell::headless::of(app_.handle()); }
  std::optional<shell::Reply> invoke(const std::string& name, shell::CommandBody body) {
    return headless().invoke("main", APP_PAGE, name, std::move(body));
  }

  shell::Application app_ = start();
};

// One argument case. seen is the log the body must leave; it is empty when the call is rejected
// before the body runs.
struct ArgumentCase {
  const char* name;
  std::string command;
  shell::CommandBody body;
  std::string reply;               // as describe() shows it
  std::vector<std::string> seen;   // what the body did
};

class Arguments : public Rules, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(Arguments, AreReadOrRejectedWithTheirExactTexts) {
  const auto& c = GetParam();
  EXPECT_EQ(describe(invoke(c.command, c.body)), c.reply);
  EXPECT_EQ(seen().take(), c.seen);
}

// A wrong-case key, an empty object and a non-object payload all produce this same missing-key
// text.
const std::string kPortMissing =
    "rejection invalid args `port` for command `stop_loopback_server`: command stop_loopback_server missing required "
    "key port";

// Covers both ends of u16 (0 and 65535), 70000, -1, a fraction and a string port, a bytes payload
// and a null where a string is expected. It also shows that key order in the JSON does not matter,
// and that the first failing key in read order is the one reported.
INSTANTIATE_TEST_SUITE_P(
    Table, Arguments,
    ::testing::Values(
        ArgumentCase{"PortZero", "stop_loopback_server", shell::Json{{"port", 0}}, "json null", {"port 0"}},
        ArgumentCase{"PortHighest", "stop_loopback_server", shell::Json{{"port", 65535}}, "json null", {"port 65535"}},
        ArgumentCase{"ExtraKeysIgnored", "stop_loopback_server", shell::Json{{"x", 1}, {"port", 7}, {"y", "z"}},
                     "json null", {"port 7"}},
        ArgumentCase{"PortMissing", "stop_loopback_server", shell::Json{{"Port", 7}}, kPortMissing, {}},
        ArgumentCase{"EmptyObject", "stop_loopback_server", shell::Json::object(), kPortMissing, {}},
        ArgumentCase{"NotAnObject", "stop_loopback_server", shell::Json::array({7}), kPortMissing, {}},
        ArgumentCase{"PortTooLarge", "stop_loopback_server", shell::Json{{"port", 70000}},
                     "rejection invalid args `port` for command `stop_loopback_server`: invalid value: integer "
                     "`70000`, expected u16",
                     {}},
        ArgumentCase{"PortNegative", "stop_loopback_server", shell::Json{{"port", -1}},
                     "rejection invalid args `port` for command `stop_loopback_server`: invalid value: integer `-1`, "
                     "expected u16",
                     {}},
        ArgumentCase{"PortFractional", "stop_loopback_server", shell::Json{{"port", 80.5}},
                     "rejection invalid args `port` for command `stop_loopback_server`: invalid type: floating point "
                     "`80.5`, expected u16",
                     {}},
        ArgumentCase{"PortAsText", "stop_loopback_server", shell::Json{{"port", "80"}},
                     "rejection invalid args `port` for command `stop_loopback_server`: invalid type: string \"80\", "
                     "expected u16",
                     {}},
        ArgumentCase{"BytesPayload", "ack_pending_oauth_callback", shell::Bytes{'x'},
                     "rejection invalid args `callbackUrl` for command `ack_pending_oauth_callback`: command "
                     "ack_pending_oauth_callback expected a value for key callbackUrl but the IPC call used a bytes "
                     "payload",
                     {}},
        ArgumentCase{"CallbackNull", "ack_pending_oauth_callback", shell::Json{{"callbackUrl", nullptr}},
                     "rejection invalid args `callbackUrl` for command `ack_pending_oauth_callback`: invalid type: "
                     "null, expected a string",
                     {}},
        ArgumentCase{"CallbackRead", "ack_pending_oauth_callback", shell::Json{{"callbackUrl", "/connect?a=1"}},
                     "json true", {"callback /connect?a=1"}},
        // Arguments are read in order and the first failure is the one reported.
        ArgumentCase{"FirstOfTwoMissing", "two_args", shell::Json{{"second", "not a number"}},
                     "rejection invalid args `first` for command `two_args`: command two_args missing required key "
                     "first",
                     {}},
        ArgumentCase{"SecondOfTwoWrong", "two_args", shell::Json{{"first", "a"}, {"second", 1.0}},
                     "rejection invalid args `second` for command `two_args`: invalid type: floating point `1.0`, "
                     "expected i64",
                     {}},
        ArgumentCase{"TwoRead", "two_args", shell::Json{{"second", -5}, {"first", "a"}}, "json null", {"two a -5"}},
        // The asynchronous path follows the same rules in its task.
        ArgumentCase{"AsyncWithoutArguments", "clear_all", shell::Json{{"a", 1}, {"b", 2}, {"c", 3}}, "json null",
                     {"clear"}},
        ArgumentCase{"AsyncBytesWithoutArguments", "clear_all", shell::Bytes{}, "json null", {"clear"}},
        ArgumentCase{"AsyncMissing", "cancel_item", shell::Json::object(),
                     "rejection invalid args `id` for command `cancel_item`: command cancel_item missing required key "
                     "id",
                     {}},
        ArgumentCase{"AsyncRead", "cancel_item", shell::Json{{"id", "a1"}}, "json null", {"cancel a1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// send_command returns without waiting for an answer. The slow task stays unanswered while a
// synchronous call completes. After its release, pump_until runs the loop until the answer
// arrives, and it must arrive exactly once.
TEST_F(Rules, ASlowAsynchronousCommandDoesNotHoldUpALaterSynchronousOne) {
  auto slow = headless().send_command("main", APP_PAGE, "slow_async", shell::Json::object());
  // The dispatcher has returned and the task runs elsewhere.
  EXPECT_FALSE(slow->answered());
  EXPECT_EQ(describe(invoke("stop_loopback_server", shell::Json{{"port", 1}})), "json null");
  EXPECT_FALSE(slow->answered());
  EXPECT_EQ(seen().take(), std::vector<std::string>{"port 1"});

  seen().release_slow = true;
  EXPECT_TRUE(headless().pump_until([&] { return slow->answered(); }));
  EXPECT_EQ(describe(slow->reply()), "json \"slow done\"");
  EXPECT_EQ(slow->answer_count(), 1);
  EXPECT_EQ(seen().take(), std::vector<std::string>{"slow"});
}

// Only an exact match returns its row. A name one byte short, a name differing in letter case, a
// name with a trailing NUL and an empty table each give null.
TEST(FindCommand, ComparesWholeNamesOnly) {
  EXPECT_EQ(find_command(TEST_COMMANDS, "clear_all"), &TEST_COMMANDS[3]);
  EXPECT_EQ(find_command(TEST_COMMANDS, "two_args"), &TEST_COMMANDS[2]);
  EXPECT_EQ(find_command(TEST_COMMANDS, "clear_al"), nullptr);
  EXPECT_EQ(find_command(TEST_COMMANDS, "clear_alL"), nullptr);
  EXPECT_EQ(find_command(TEST_COMMANDS, std::string_view("clear_all\0", 10)), nullptr);
  EXPECT_EQ(find_command({}, "clear_all"), nullptr);
}

}  // namespace
}  // namespace kestrelon_desktop_lib
