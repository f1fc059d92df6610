/*
 * Tests command calls, argument reading and routing against a headless application. Helpers build
 * and start an application, optionally with a builder and a context, and make calls whose replies
 * land in a KeptReplies channel. The argument tests pin the exact error texts for integers of each
 * width, strings, optionals, sequences, maps and records. The reply tests check that every call
 * settles exactly once, even when dropped, reassigned or answered from another thread. The routing
 * tests check the origin rule for own commands, the not-found texts, and grant-based access to
 * plug-in commands.
 */
#include "shell/command.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/app_state.hpp"
#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/threads.hpp"
#include "shell_headless/headless.hpp"

namespace shell {
namespace {

// Treated as the application's own page: own commands from it are accepted, and the routing test
// lists near-miss origins that are refused.
constexpr const char* APP_PAGE = "kestrelon-app://localhost/index.html";

// A channel that keeps what it was given.
struct KeptReplies : detail::ReplyChannel {
  std::vector<Reply> replies;
  // Ignores the name and keeps each reply, so a test can count how many times a call settled and
  // with what.
  void deliver(const std::string&, Reply reply) override { replies.push_back(std::move(reply)); }
};

struct Built {
  Application app;
  headless::Headless& headless;
};

Built start_app(ShellBuilder builder = {}, std::shared_ptr<const AppContext> context = nullptr) {
  auto app = build_application(std::move(builder), std::move(context));
  if (!app) fatal("test application did not build: " + app.error().to_string());
  auto& headless = headless::of(app->handle());
  headless.start(*app, nullptr);
  return {std::move(*app), headless};
}

CommandCall make_call(const ShellHandle& app, std::string name, CommandBody body,
                      std::shared_ptr<KeptReplies> channel) {
  // Every call made here claims APP_PAGE as its page.
  return CommandCall(std::move(name), std::move(body), Caller{"main", "main", APP_PAGE}, app, std::move(channel));
}

// Turns a reply into comparable text: the rejection text, or a marker for no reply or a
// non-rejection reply, so a wrong kind of reply fails with a readable value.
std::string rejection(const std::optional<Reply>& reply) {
  if (!reply) return "<no reply>";
  if (const auto* rejected = std::get_if<Rejection>(&*reply)) return rejected->text;
  return "<not a rejection>";
}

// ---- read_command_arg --------------------------------------------------------------------------------------

template <class T>
std::expected<T, std::string> read_arg(const Json& body, std::string_view key = "port") {
  // A function-local static, so one application serves every read_arg call of the same T.
  static auto built = start_app();
  auto channel = std::make_shared<KeptReplies>();
  auto call = make_call(built.app.handle(), "stop_loopback_server", body, channel);
  auto value = read_command_arg<T>(call, key);
  // Answers the call so its destructor does not deliver a dropped rejection; the value read is
  // returned unchanged.
  reply_command(std::move(call), Json(nullptr));
  return value;
}

struct ArgCase {
  const char* what;
  Json body;
  // Checked through its first character, so "" marks the success rows.
  const char* error;  // empty: the read succeeds
};

TEST(ReadCommandArg, U16TableWithTheExactTexts) {
  // Integer readers take JSON integers only: 1.0 is refused as a floating point even though its
  // value is whole, and "5" as a string. A body that is not an object gives the missing-key text
  // rather than a type error.
  const ArgCase cases[] = {
      {"zero", Json{{"port", 0}}, ""},
      {"largest", Json{{"port", 65535}}, ""},
      {"missing key", Json{{"other", 1}},
       "invalid args `port` for command `stop_loopback_server`: command stop_loopback_server missing required key port"},
      {"out of range", Json{{"port", 70000}},
       "invalid args `port` for command `stop_loopback_server`: invalid value: integer `70000`, expected u16"},
      {"negative", Json{{"port", -1}},
       "invalid args `port` for command `stop_loopback_server`: invalid value: integer `-1`, expected u16"},
      {"float with integral value", Json::parse(R"({"port": 1.0})"),
       "invalid args `port` for command `stop_loopback_server`: invalid type: floating point `1.0`, expected u16"},
      {"fraction", Json::parse(R"({"port": 80.5})"),
       "invalid args `port` for command `stop_loopback_server`: invalid type: floating point `80.5`, expected u16"},
      {"string of digits", Json{{"port", "5"}},
       "invalid args `port` for command `stop_loopback_server`: invalid type: string \"5\", expected u16"},
      {"null", Json{{"port", nullptr}},
       "invalid args `port` for command `stop_loopback_server`: invalid type: null, expected u16"},
      {"boolean", Json{{"port", true}},
       "invalid args `port` for command `stop_loopback_server`: invalid type: boolean `true`, expected u16"},
      {"array", Json{{"port", Json::array({1})}},
       "invalid args `port` for command `stop_loopback_server`: invalid type: sequence, expected u16"},
      {"object", Json{{"port", Json::object()}},
       "invalid args `port` for command `stop_loopback_server`: invalid type: map, expected u16"},
      {"body not an object", Json::array({8080}),
       "invalid args `port` for command `stop_loopback_server`: command stop_loopback_server missing required key port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto value = read_arg<std::uint16_t>(c.body);
    // Success rows compare with the same value read through the JSON library, e.g. 65535 must come
    // back as 65535.
    if (*c.error == '\0') {
      ASSERT_TRUE(value.has_value()) << value.error();
      EXPECT_EQ(*value, c.body["port"].get<std::uint16_t>());
    } else {
      ASSERT_FALSE(value.has_value());
      EXPECT_EQ(value.error(), c.error);
    }
  }
}

TEST(ReadCommandArg, BytesPayloadNamesTheKey) {
  auto built = start_app();
  auto channel = std::make_shared<KeptReplies>();
  // With a bytes body, any named read fails with a text naming both the key and the bytes payload.
  auto call = make_call(built.app.handle(), "ack_pending_oauth_callback", Bytes{1, 2, 3}, channel);
  auto value = read_command_arg<std::string>(call, "callbackUrl");
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error(),
            "invalid args `callbackUrl` for command `ack_pending_oauth_callback`: command ack_pending_oauth_callback "
            "expected a value for key callbackUrl but the IPC call used a bytes payload");
  // Answered so the call does not settle with a dropped rejection when it goes out of scope.
  reply_command(std::move(call), Json(false));
}

TEST(ReadCommandArg, SixtyFourBitLimits) {
  const Json two_to_63 = Json::parse("9223372036854775808");
  const Json largest_u64 = Json::parse("18446744073709551615");
  const Json beyond_u64 = Json::parse("18446744073709551616");  // only a float can hold it
  const Json smallest_i64 = Json::parse("-9223372036854775808");

  // 2^63 is one past the i64 maximum, so it is refused as an invalid value for i64 yet read as-is
  // for u64.
  auto refused = read_arg<std::int64_t>(Json{{"port", two_to_63}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "invalid args `port` for command `stop_loopback_server`: invalid value: integer `9223372036854775808`, "
            "expected i64");
  EXPECT_EQ(read_arg<std::int64_t>(Json{{"port", smallest_i64}}).value(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(read_arg<std::uint64_t>(Json{{"port", largest_u64}}).value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(read_arg<std::uint64_t>(Json{{"port", two_to_63}}).value(), 9223372036854775808ull);
  // Because this value parses as a float, the error is an invalid type rather than an out-of-range
  // integer.
  auto too_big = read_arg<std::uint64_t>(Json{{"port", beyond_u64}});
  ASSERT_FALSE(too_big.has_value());
  EXPECT_NE(too_big.error().find("invalid type: floating point"), std::string::npos) << too_big.error();
  // A negative integer is out of range for u64 and is quoted with its sign.
  auto negative = read_arg<std::uint64_t>(Json{{"port", -5}});
  ASSERT_FALSE(negative.has_value());
  EXPECT_NE(negative.error().find("invalid value: integer `-5`, expected u64"), std::string::npos);
}

TEST(ReadCommandArg, NarrowSignedRanges) {
  // -128 is the i8 minimum and -129 one below it; 2147483648 is 2^31, one past the i32 maximum;
  // 4294967295 is exactly the u32 maximum.
  EXPECT_EQ(read_arg<std::int8_t>(Json{{"port", -128}}).value(), -128);
  EXPECT_EQ(read_arg<std::int8_t>(Json{{"port", -129}}).error(),
            "invalid args `port` for command `stop_loopback_server`: invalid value: integer `-129`, expected i8");
  EXPECT_EQ(read_arg<std::int32_t>(Json{{"port", 2147483648ll}}).error(),
            "invalid args `port` for command `stop_loopback_server`: invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(read_arg<std::uint32_t>(Json{{"port", 4294967295ll}}).value(), 4294967295u);
}

TEST(ReadCommandArg, StringsOptionalsSequencesAndMaps) {
  EXPECT_EQ(read_arg<std::string>(Json{{"url", "kestrelon://x"}}, "url").value(), "kestrelon://x");
  EXPECT_EQ(read_arg<std::string>(Json{{"url", 5}}, "url").error(),
            "invalid args `url` for command `stop_loopback_server`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_arg<std::optional<std::string>>(Json{{"url", nullptr}}, "url").value(), std::nullopt);
  EXPECT_EQ(read_arg<std::optional<std::string>>(Json{{"url", "a"}}, "url").value(), "a");
  // Sequence errors name the expected element type, e.g. 256 in a u8 vector reports "expected u8",
  // not a vector.
  EXPECT_EQ(read_arg<std::vector<std::int64_t>>(Json{{"v", {1, 2, 3}}}, "v").value(),
            (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(read_arg<std::vector<std::uint8_t>>(Json{{"v", {1, 256}}}, "v").error(),
            "invalid args `v` for command `stop_loopback_server`: invalid value: integer `256`, expected u8");
  auto icons = read_arg<std::map<std::string, std::vector<std::uint8_t>>>(Json{{"icons", {{"a", {1, 2}}}}}, "icons");
  ASSERT_TRUE(icons.has_value());
  EXPECT_EQ(icons->at("a"), (std::vector<std::uint8_t>{1, 2}));
  // An integer is not accepted as a boolean, although the next line shows an integer is accepted
  // as a double.
  EXPECT_EQ(read_arg<bool>(Json{{"b", 1}}, "b").error(),
            "invalid args `b` for command `stop_loopback_server`: invalid type: integer `1`, expected a boolean");
  EXPECT_DOUBLE_EQ(read_arg<double>(Json{{"d", 3}}, "d").value(), 3.0);
  // Reading as Json hands back the raw value without conversion.
  EXPECT_EQ(read_arg<Json>(Json{{"j", {{"x", 1}}}}, "j").value(), (Json{{"x", 1}}));
}

// A record read as an object of named fields or as an array of fields in order.
struct Item {
  std::string id;
  std::int64_t when_ms;
  // Optional: an object without "note" reads as nullopt, as the record test shows.
  std::optional<std::string> note;
};

}  // namespace

// Written outside the unnamed namespace because an explicit specialisation has to be declared in a
// namespace enclosing the primary template.
template <>
struct JsonReader<Item> {
  static std::expected<Item, std::string> read(const Json& value) {
    // The order of these names sets the array positions: ["b",6,"n"] gives id "b", whenMs 6, note
    // "n".
    auto fields = RecordFields::open(value, "Item", {"id", "whenMs", "note"});
    if (!fields) return std::unexpected(fields.error());
    // Each read stops at the first failing field and passes its text on unchanged, so errors like
    // "missing field `whenMs`" carry no record prefix.
    auto id = fields->read<std::string>("id");
    if (!id) return std::unexpected(id.error());
    auto when = fields->read<std::int64_t>("whenMs");
    if (!when) return std::unexpected(when.error());
    auto note = fields->read<std::optional<std::string>>("note");
    if (!note) return std::unexpected(note.error());
    return Item{*id, *when, *note};
  }
};

namespace {

TEST(JsonRecords, ObjectOrArrayFormWithClearErrors) {
  // The extra key is ignored, and the missing optional note reads as nullopt.
  auto from_object = read_json<Item>(Json{{"id", "a"}, {"whenMs", 5}, {"extra", true}});
  ASSERT_TRUE(from_object.has_value()) << from_object.error();
  EXPECT_EQ(from_object->id, "a");
  EXPECT_EQ(from_object->note, std::nullopt);
  auto from_array = read_json<Item>(Json::array({"b", 6, "n"}));
  ASSERT_TRUE(from_array.has_value()) << from_array.error();
  EXPECT_EQ(from_array->when_ms, 6);
  EXPECT_EQ(from_array->note, "n");

  EXPECT_EQ(read_json<Item>(Json{{"id", "a"}}).error(), "missing field `whenMs`");
  EXPECT_EQ(read_json<Item>(Json::array({"b", 6})).error(), "invalid length 2, expected struct Item with 3 elements");
  EXPECT_EQ(read_json<Item>(Json::array({"b", 6, "n", 1})).error(), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(read_json<Item>(Json("x")).error(), "invalid type: string \"x\", expected struct Item");
  // The float error names only the expected type i64, not the field.
  EXPECT_EQ(read_json<Item>(Json{{"id", "a"}, {"whenMs", 1.5}}).error(),
            "invalid type: floating point `1.5`, expected i64");
}

// ---- replies -------------------------------------------------------------------------------------------------

TEST(CommandCall, RepliesExactlyOnce) {
  auto built = start_app();
  auto channel = std::make_shared<KeptReplies>();
  {
    auto call = make_call(built.app.handle(), "x", Json::object(), channel);
    EXPECT_FALSE(call.answered());
    auto moved = std::move(call);  // the moved-from call owns nothing and never answers
    reply_command(std::move(moved), Json(1));
    // reply_command takes its call by rvalue reference, so moved still exists here, now with a
    // null channel.
    EXPECT_TRUE(moved.answered());
    reply_command(std::move(moved), Json(2));  // consumed: nothing more reaches the page
  }
  // Only one reply despite two reply_command calls and two call objects destroyed at the scope's
  // end.
  ASSERT_EQ(channel->replies.size(), 1u);
  EXPECT_EQ(std::get<Json>(channel->replies[0]), Json(1));
}

TEST(CommandCall, DroppedUnansweredRejectsItself) {
  auto built = start_app();
  auto channel = std::make_shared<KeptReplies>();
  { auto call = make_call(built.app.handle(), "forgotten", Json::object(), channel); }
  // The call's destructor delivered the dropped-call rejection.
  ASSERT_EQ(channel->replies.size(), 1u);
  EXPECT_EQ(std::get<Rejection>(channel->replies[0]).text, "command forgotten was dropped without a reply");

  // Assigning over an unanswered call settles the old one first.
  auto other = std::make_shared<KeptReplies>();
  auto first = make_call(built.app.handle(), "first", Json::object(), other);
  first = make_call(built.app.handle(), "second", Json::object(), channel);
  // first's original channel received the dropped text for "first" when it was assigned over.
  ASSERT_EQ(other->replies.size(), 1u);
  reply_command(std::move(first), Bytes{7});
  // channel already held the "forgotten" rejection, so the bytes reply is at index 1.
  ASSERT_EQ(channel->replies.size(), 2u);
  EXPECT_EQ(std::get<Bytes>(channel->replies[1]), Bytes{7});
}

TEST(CommandCall, ReplyFromAnotherThreadReachesThePage) {
  ShellBuilder builder;
  builder.set_command_handler([](CommandCall& call) {
    // The call is move-only; wrapping it in a shared_ptr makes the lambda copyable, and returning
    // true tells routing that the handler now owns the call.
    start_background_task([call = std::make_shared<CommandCall>(std::move(call))]() mutable {
      reply_command(std::move(*call), Json("later"));
    });
    return true;
  });
  auto built = start_app(std::move(builder));
  auto reply = built.headless.invoke("main", APP_PAGE, "schedule_items", Json::object());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(std::get<Json>(*reply), Json("later"));
}

// ---- routing -------------------------------------------------------------------------------------------------

TEST(Routing, OwnCommandsOnlyFromTheAppOrigin) {
  int handled = 0;
  ShellBuilder builder;
  builder.set_command_handler([&](CommandCall& call) {
    // Declining without replying lets routing answer "not found" for any other name.
    if (call.name() != "get_device_context") return false;
    ++handled;
    reply_command(std::move(call), Json{{"model", nullptr}});
    return true;
  });
  auto built = start_app(std::move(builder));

  auto ok = built.headless.invoke("main", "kestrelon-app://localhost/settings", "get_device_context", Json::object());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(std::get<Json>(*ok), (Json{{"model", nullptr}}));

  // Each differs from the app page by scheme, host or port, or has an opaque or empty origin; all
  // are refused before the handler runs, so handled stays 1.
  const char* foreign[] = {
      "https://evil.test/",
      "kestrelon-app://localhost.evil/",
      "kestrelon-app://localhost:8080/",
      "kestrelon-app://evil.test/",
      "http://localhost/",
      "data:text/html,hi",
      "about:blank",
      "blob:kestrelon-app://localhost/uuid",
      "",
  };
  for (const char* url : foreign) {
    SCOPED_TRACE(url);
    auto refused = built.headless.invoke("main", url, "get_device_context", Json::object());
    EXPECT_EQ(rejection(refused), "Command get_device_context not allowed by ACL");
  }
  EXPECT_EQ(handled, 1);
}

TEST(Routing, UnknownNamesAreNotFound) {
  ShellBuilder builder;
  builder.set_command_handler([](CommandCall& call) {
    if (call.name() != "known") return false;
    reply_command(std::move(call), Json(true));
    return true;
  });
  auto built = start_app(std::move(builder));
  // Names are matched exactly: a case change or a trailing space gives not found, and the text
  // keeps the name as sent, hence the two spaces.
  EXPECT_EQ(rejection(built.headless.invoke("main", APP_PAGE, "Known", Json::object())), "Command Known not found");
  EXPECT_EQ(rejection(built.headless.invoke("main", APP_PAGE, "known ", Json::object())), "Command known  not found");

  // With no handler at all, an own command that passes the origin check still gets not found.
  auto without_handler = start_app();
  EXPECT_EQ(rejection(without_handler.headless.invoke("main", APP_PAGE, "known", Json::object())),
            "Command known not found");
}

TEST(Routing, PluginCommandsAreDeniedWithoutGrants) {
  bool ran = false;
  ShellBuilder builder;
  builder.add_plugin(Plugin{.name = "opener",
                            .commands = {{"open_url", [&](CommandCall call, const CommandScopes&) {
                                            ran = true;
                                            reply_command(std::move(call), Json(nullptr));
                                          }}}});
  auto built = start_app(std::move(builder));
  // No context was given, so every plug-in command is refused, whatever the page or plug-in.
  EXPECT_EQ(rejection(built.headless.invoke("main", APP_PAGE, "plugin:opener|open_url", Json::object())),
            "Command plugin:opener|open_url not allowed by ACL");
  EXPECT_EQ(rejection(built.headless.invoke("main", "https://evil.test/", "plugin:tray|new", Json::object())),
            "Command plugin:tray|new not allowed by ACL");
  EXPECT_FALSE(ran);
}

// Grants for the main window's local pages: opener's open_url, with the plug-in's global scope.
std::shared_ptr<const AppContext> opener_context() {
  auto context = std::make_shared<AppContext>();
  CommandGrant grant;
  // The grant is limited to windows labelled "main", which is why the "settings" window is refused
  // below.
  grant.window_labels.push_back(GlobPattern::compile("main").value());
  context->grants.granted_commands["plugin:opener|open_url"].push_back(grant);
  context->grants.granted_commands["plugin:tray|new"].push_back(grant);
  // The opener plug-in's global scope: one allow entry and no deny entries.
  context->grants.global_scopes["opener"] = ScopeGrant{{Json{{"url", "https://*"}}}, {}};
  return context;
}

TEST(Routing, GrantedPluginCommandsReachThePluginWithTheirScopes) {
  std::optional<CommandScopes> seen;
  ShellBuilder builder;
  builder.add_plugin(Plugin{.name = "opener",
                            .commands = {{"open_url", [&](CommandCall call, const CommandScopes& scopes) {
                                            seen = scopes;
                                            reply_command(std::move(call), Json(nullptr));
                                          }}}});
  auto built = start_app(std::move(builder), opener_context());

  auto reply = built.headless.invoke("main", APP_PAGE, "plugin:opener|open_url", Json{{"url", "https://a.test"}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(std::get<Json>(*reply), Json(nullptr));
  ASSERT_TRUE(seen.has_value());
  // The plug-in handler receives the global allow list taken from the context.
  EXPECT_EQ(seen->global_allow, (std::vector<Json>{Json{{"url", "https://*"}}}));

  // Another window, a foreign page, an ungranted command of the plug-in, an unregistered plug-in.
  EXPECT_EQ(rejection(built.headless.invoke("settings", APP_PAGE, "plugin:opener|open_url", Json::object())),
            "Command plugin:opener|open_url not allowed by ACL");
  EXPECT_EQ(rejection(built.headless.invoke("main", "https://evil.test/", "plugin:opener|open_url", Json::object())),
            "Command plugin:opener|open_url not allowed by ACL");
  EXPECT_EQ(rejection(built.headless.invoke("main", APP_PAGE, "plugin:opener|open_path", Json::object())),
            "Command plugin:opener|open_path not allowed by ACL");
  // tray is granted but not registered, so access passes and the lookup reports the plug-in as
  // missing.
  EXPECT_EQ(rejection(built.headless.invoke("main", APP_PAGE, "plugin:tray|new", Json::object())),
            "plugin tray not found");
}

TEST(Routing, PluginPrefixedNamesNeverReachTheApplicationsHandler) {
  bool handler_ran = false;
  ShellBuilder builder;
  builder.set_command_handler([&](CommandCall&) {
    handler_ran = true;
    return false;
  });
  auto built = start_app(std::move(builder), opener_context());
  // A name with the prefix but no command part still takes the plug-in path and is refused there,
  // so the application's handler never runs.
  EXPECT_EQ(rejection(built.headless.invoke("main", APP_PAGE, "plugin:opener", Json::object())),
            "Command plugin:opener not allowed by ACL");
  EXPECT_FALSE(handler_ran);
}

}  // namespace
}  // namespace shell
