#include "deep_link.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "shell/deep_link.hpp"
#include "shell/plugins.hpp"
#include "shell_headless/headless.hpp"
#include "test_app.hpp"
#include "window.hpp"

namespace kestrelon_desktop_lib::deep_link {
namespace {

using Lines = std::vector<std::string>;

// ---- printing ---------------------------------------------------------------------------------------------------

struct RedactCase {
  const char* name;
  std::string input;
  std::string printed;
};

class RedactQuery : public ::testing::TestWithParam<RedactCase> {};

TEST_P(RedactQuery, ShowsKeysOnly) { EXPECT_EQ(redact_query(GetParam().input), GetParam().printed); }

INSTANTIATE_TEST_SUITE_P(
    Table, RedactQuery,
    ::testing::Values(RedactCase{"Empty", "", ""}, RedactCase{"OnePair", "code=abc", "code=<redacted>"},
                      RedactCase{"TwoPairsInOrder", "state=s&code=c", "state=<redacted>&code=<redacted>"},
                      RedactCase{"EmptyPiecesDropped", "a=1&&b=2&", "a=<redacted>&b=<redacted>"},
                      RedactCase{"OnlyAmpersands", "&&&", ""},
                      // A piece without "=" may be a bare token: nothing of it is shown.
                      RedactCase{"PieceWithoutEquals", "s3cr3t", "<redacted>"},
                      RedactCase{"MixedWithBarePiece", "a=1&&s3cr3t", "a=<redacted>&<redacted>"},
                      RedactCase{"EncodedEqualsIsNoSplit", "s3cr3t%3Dx", "<redacted>"},
                      RedactCase{"EncodedEqualsInValue", "a=x%3Ds3cr3t", "a=<redacted>"},
                      RedactCase{"EncodedAmpersandInValue", "a=x%26s3cr3t=y", "a=<redacted>"},
                      RedactCase{"KeyWithEncodedEquals", "a%3Db=s3cr3t", "a%3Db=<redacted>"},
                      RedactCase{"EmptyKey", "=s3cr3t", "=<redacted>"},
                      RedactCase{"SecondEquals", "a==s3cr3t", "a=<redacted>"}),
    [](const auto& info) { return std::string(info.param.name); });

class RedactDeepLink : public ::testing::TestWithParam<RedactCase> {};

TEST_P(RedactDeepLink, ShowsSchemeHostPathAndKeys) {
  EXPECT_EQ(redact_deep_link(GetParam().input), GetParam().printed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RedactDeepLink,
    ::testing::Values(
        RedactCase{"Connect", "kestrelon://connect?a=1&&b", "kestrelon://connect?a=<redacted>&<redacted>"},
        RedactCase{"BareQuestionMark", "kestrelon://settings/x?", "kestrelon://settings/x"},
        RedactCase{"NoQuery", "kestrelon://payment-complete", "kestrelon://payment-complete"},
        RedactCase{"Unparseable", "not a url", "<unparseable deep link>"},
        RedactCase{"Empty", "", "<unparseable deep link>"},
        RedactCase{"CredentialsPortFragmentDropped", "kestrelon://user:s3cr3t@connect:99/p?q=1#s3cr3t",
                   "kestrelon://connect/p?q=<redacted>"},
        RedactCase{"NoSlashes", "kestrelon:connect?x=s3cr3t", "kestrelon://connect?x=<redacted>"},
        RedactCase{"WebLinkAsParsed", "HTTPS://Example.COM/a/../b?s3cr3t", "https://example.com/b?<redacted>"},
        RedactCase{"PathKeptAsParsed", "kestrelon://settings/a%20b/c", "kestrelon://settings/a%20b/c"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the queue --------------------------------------------------------------------------------------------------

std::deque<std::string> queued(std::initializer_list<const char*> texts) { return {texts.begin(), texts.end()}; }

TEST(PendingDeepLinksQueue, HoldsTheNewestEightDistinctCallbacks) {
  PendingDeepLinks pending;
  for (int i = 1; i <= 9; ++i) pending.queue_oauth_callback("/connect?n=" + std::to_string(i));
  EXPECT_EQ(pending.oauth_callbacks().size(), MAX_QUEUED_OAUTH_CALLBACKS);
  EXPECT_EQ(pending.peek_oauth_callback(), "/connect?n=2");
  EXPECT_EQ(pending.oauth_callbacks().back(), "/connect?n=9");

  // A duplicate of any entry changes nothing, even with the queue full.
  pending.queue_oauth_callback("/connect?n=5");
  pending.queue_oauth_callback("/connect?n=2");
  EXPECT_EQ(pending.peek_oauth_callback(), "/connect?n=2");
  EXPECT_EQ(pending.oauth_callbacks().size(), MAX_QUEUED_OAUTH_CALLBACKS);
}

TEST(PendingDeepLinksQueue, AcknowledgingRemovesOneEntryWhereverItStands) {
  PendingDeepLinks pending;
  for (const char* text : {"/connect?a", "/connect?b", "/connect?c"}) pending.queue_oauth_callback(text);
  EXPECT_TRUE(pending.ack_oauth_callback("/connect?b"));
  EXPECT_EQ(pending.oauth_callbacks(), queued({"/connect?a", "/connect?c"}));
  // Absent, a near miss, and the one already acknowledged: false, nothing changes.
  EXPECT_FALSE(pending.ack_oauth_callback("/connect?b"));
  EXPECT_FALSE(pending.ack_oauth_callback("/connect?A"));
  EXPECT_FALSE(pending.ack_oauth_callback("/connect?a "));
  EXPECT_EQ(pending.oauth_callbacks(), queued({"/connect?a", "/connect?c"}));
  EXPECT_TRUE(pending.ack_oauth_callback("/connect?a"));
  EXPECT_TRUE(pending.ack_oauth_callback("/connect?c"));
  EXPECT_EQ(pending.peek_oauth_callback(), std::nullopt);
  EXPECT_FALSE(pending.ack_oauth_callback("/connect?c"));
}

TEST(PendingDeepLinksQueue, AnAcknowledgedCallbackCanBeQueuedAgain) {
  PendingDeepLinks pending;
  pending.queue_oauth_callback("/connect?x");
  EXPECT_TRUE(pending.ack_oauth_callback("/connect?x"));
  pending.queue_oauth_callback("/connect?x");
  EXPECT_EQ(pending.oauth_callbacks(), queued({"/connect?x"}));
}

TEST(PendingDeepLinksSettings, TheLastLinkWinsAndTakingClearsIt) {
  PendingDeepLinks pending;
  EXPECT_EQ(pending.take_settings_link(), std::nullopt);
  pending.hold_settings_link("kestrelon://settings/a");
  pending.hold_settings_link("kestrelon://settings/b");
  EXPECT_EQ(pending.take_settings_link(), "kestrelon://settings/b");
  EXPECT_EQ(pending.take_settings_link(), std::nullopt);
}

// ---- routing ----------------------------------------------------------------------------------------------------

// An application with the pending links registered and a window of the test's own that records every event,
// so emission can be seen without the main window.
class Routing : public ::testing::Test {
 protected:
  static shell::Application start() {
    auto builder = testing::builder_with_window_flags();
    builder.add_plugin(shell::plugins::deep_link());
    builder.register_managed_state<PendingDeepLinks>();
    return testing::start_app(std::move(builder));
  }
  void SetUp() override { testing::open_probe_window(handle()); }

  const shell::ShellHandle& handle() const { return app_.handle(); }
  shell::headless::Headless& headless() { return shell::headless::of(handle()); }
  PendingDeepLinks& pending() { return *shell::managed_state<PendingDeepLinks>(handle()); }
  void finish_startup() { testing::finish_startup(handle()); }
  Lines events() { return testing::probe_events(handle()); }
  bool main_window_shown() {
    auto main = headless().window(window::MAIN_WINDOW_LABEL);
    return main && main->geometry.visible;
  }

  shell::Application app_ = start();
};

struct RouteCase {
  const char* name;
  std::string url;
  Lines events;
  Lines stdout_lines;
  Lines stderr_lines = {};
  std::deque<std::string> queue = {};
  std::optional<std::string> settings = std::nullopt;
};

class Routes : public Routing, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(Routes, AreDecidedByTheHostAlone) {
  const auto& c = GetParam();
  handle_deep_link_url(handle(), c.url, "test-source");
  EXPECT_EQ(events(), c.events);
  EXPECT_EQ(headless().stdout_lines(), c.stdout_lines);
  EXPECT_EQ(headless().stderr_lines(), c.stderr_lines);
  EXPECT_EQ(pending().oauth_callbacks(), c.queue);
  EXPECT_EQ(pending().take_settings_link(), c.settings);
  // Start-up has not finished: nothing opens the main window.
  EXPECT_EQ(headless().window(window::MAIN_WINDOW_LABEL), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Routes,
    ::testing::Values(
        RouteCase{"ConnectWithQuery",
                  "kestrelon://connect?code=abc&state=xyz",
                  {R"(oauth-callback "/connect?code=abc&state=xyz")"},
                  {"Processing deep link via test-source: kestrelon://connect?code=<redacted>&state=<redacted>",
                   "OAuth callback with query: code=<redacted>&state=<redacted>"},
                  {},
                  {"/connect?code=abc&state=xyz"}},
        RouteCase{"ConnectWithoutQuestionMark",
                  "kestrelon://connect",
                  {},
                  {"Processing deep link via test-source: kestrelon://connect"}},
        RouteCase{"ConnectWithBareQuestionMark",
                  "kestrelon://connect?",
                  {R"(oauth-callback "/connect?")"},
                  {"Processing deep link via test-source: kestrelon://connect", "OAuth callback with query: "},
                  {},
                  {"/connect?"}},
        RouteCase{"ConnectKeepsPercentEncoding",
                  "kestrelon://connect?code=a%20b&x=%26",
                  {R"(oauth-callback "/connect?code=a%20b&x=%26")"},
                  {"Processing deep link via test-source: kestrelon://connect?code=<redacted>&x=<redacted>",
                   "OAuth callback with query: code=<redacted>&x=<redacted>"},
                  {},
                  {"/connect?code=a%20b&x=%26"}},
        RouteCase{"ConnectWithPathAndFragment",
                  "kestrelon://connect/extra?code=1#frag",
                  {R"(oauth-callback "/connect?code=1")"},
                  {"Processing deep link via test-source: kestrelon://connect/extra?code=<redacted>",
                   "OAuth callback with query: code=<redacted>"},
                  {},
                  {"/connect?code=1"}},
        RouteCase{"HostLetterCaseCounts",
                  "kestrelon://Connect?code=1",
                  {},
                  {"Processing deep link via test-source: kestrelon://Connect?code=<redacted>",
                   "Unknown deep link host: Connect"}},
        RouteCase{"SchemePlaysNoPart",
                  "https://connect/?code=1",
                  {R"(oauth-callback "/connect?code=1")"},
                  {"Processing deep link via test-source: https://connect/?code=<redacted>",
                   "OAuth callback with query: code=<redacted>"},
                  {},
                  {"/connect?code=1"}},
        RouteCase{"SettingsKeptByteForByte",
                  "KESTRELON://settings/calendars/../a%2fb?tab=1&x#top",
                  {R"(settings-link "KESTRELON://settings/calendars/../a%2fb?tab=1&x#top")"},
                  {"Processing deep link via test-source: kestrelon://settings/a%2fb?tab=<redacted>&<redacted>"},
                  {},
                  {},
                  "KESTRELON://settings/calendars/../a%2fb?tab=1&x#top"},
        RouteCase{"PaymentCompleteWithoutQuery",
                  "kestrelon://payment-complete",
                  {R"(payment-complete "")"},
                  {"Processing deep link via test-source: kestrelon://payment-complete",
                   "Payment complete callback received"}},
        RouteCase{"PaymentCompleteWithQuery",
                  "kestrelon://payment-complete?session=42",
                  {R"(payment-complete "session=42")"},
                  {"Processing deep link via test-source: kestrelon://payment-complete?session=<redacted>",
                   "Payment complete callback received"}},
        RouteCase{"UnknownHost",
                  "kestrelon://elsewhere/x",
                  {},
                  {"Processing deep link via test-source: kestrelon://elsewhere/x", "Unknown deep link host: elsewhere"}},
        RouteCase{"NoHost",
                  "kestrelon:connect?code=1",
                  {},
                  {"Processing deep link via test-source: kestrelon://connect?code=<redacted>",
                   "Unknown deep link host: "}},
        RouteCase{"Unparseable",
                  "kestrelon://conn ect?code=1",
                  {},
                  {"Processing deep link via test-source: <unparseable deep link>"},
                  {"Failed to parse deep link URL: <unparseable deep link>"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Routing, ACallbackSeenTwiceIsQueuedOnceAndAnnouncedTwice) {
  handle_deep_link_url(handle(), "kestrelon://connect?code=1", "t");
  handle_deep_link_url(handle(), "kestrelon://connect?code=1", "t");
  EXPECT_EQ(events(), (Lines{R"(oauth-callback "/connect?code=1")", R"(oauth-callback "/connect?code=1")"}));
  EXPECT_EQ(pending().oauth_callbacks(), queued({"/connect?code=1"}));
}

TEST_F(Routing, NineCallbacksAreNineEventsAndTheFirstIsGone) {
  for (int i = 1; i <= 9; ++i) handle_deep_link_url(handle(), "kestrelon://connect?n=" + std::to_string(i), "t");
  EXPECT_EQ(events().size(), 9u);
  EXPECT_EQ(peek_pending_oauth_callback(handle()), "/connect?n=2");
  EXPECT_FALSE(ack_pending_oauth_callback(handle(), "/connect?n=1"));
  EXPECT_TRUE(ack_pending_oauth_callback(handle(), "/connect?n=5"));
  EXPECT_EQ(pending().oauth_callbacks().size(), 7u);
}

TEST_F(Routing, ASettingsLinkOpensTheMainWindowOnlyOnceStartUpHasFinished) {
  handle_deep_link_url(handle(), "kestrelon://settings/a", "t");
  EXPECT_FALSE(main_window_shown());
  finish_startup();
  handle_deep_link_url(handle(), "kestrelon://settings/b", "t");
  EXPECT_TRUE(main_window_shown());
  EXPECT_EQ(take_pending_settings_link(handle()), "kestrelon://settings/b");
  EXPECT_EQ(take_pending_settings_link(handle()), nullptr);
}

TEST_F(Routing, ConnectAndPaymentLinksNeverOpenTheWindow) {
  finish_startup();
  handle_deep_link_url(handle(), "kestrelon://connect?code=1", "t");
  handle_deep_link_url(handle(), "kestrelon://payment-complete?x=1", "t");
  EXPECT_EQ(headless().window(window::MAIN_WINDOW_LABEL), nullptr);
}

TEST_F(Routing, AFailedEmissionIsPrintedAndTheValueStaysStored) {
  headless().set_failure(shell::headless::Operation::Emit, "no page");
  handle_deep_link_url(handle(), "kestrelon://connect?code=1", "t");
  handle_deep_link_url(handle(), "kestrelon://settings/x", "t");
  handle_deep_link_url(handle(), "kestrelon://payment-complete", "t");
  EXPECT_EQ(headless().stderr_lines(),
            (Lines{"Failed to emit oauth-callback event: no page", "Failed to emit settings-link event: no page",
                   "Failed to emit payment-complete event: no page"}));
  EXPECT_EQ(peek_pending_oauth_callback(handle()), "/connect?code=1");
  EXPECT_EQ(take_pending_settings_link(handle()), "kestrelon://settings/x");
}

TEST_F(Routing, TheValueIsStoredBeforeTheEventIsEmitted) {
  // From another thread the emission waits for the main thread, which the test does not pump yet.
  std::thread caller([&] {
    handle_deep_link_url(handle(), "kestrelon://connect?code=1", "t");
    handle_deep_link_url(handle(), "kestrelon://settings/x", "t");
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pending().peek_oauth_callback() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(pending().peek_oauth_callback(), "/connect?code=1");
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(headless().pump_until([&] { return events().size() == 2; }));
  caller.join();
  EXPECT_EQ(pending().take_settings_link(), "kestrelon://settings/x");
}

TEST_F(Routing, AHugeLinkIsHandledByItsHost) {
  const std::string long_path(1 << 20, 'p');
  handle_deep_link_url(handle(), "kestrelon://elsewhere/" + long_path, "t");
  handle_deep_link_url(handle(), "kestrelon://connect /" + long_path, "t");
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(pending().oauth_callbacks().empty());
  ASSERT_EQ(headless().stdout_lines().size(), 3u);
  EXPECT_EQ(headless().stdout_lines()[1], "Unknown deep link host: elsewhere");
  EXPECT_EQ(headless().stderr_lines(), Lines{"Failed to parse deep link URL: <unparseable deep link>"});
}

// ---- the listener -----------------------------------------------------------------------------------------------

TEST_F(Routing, TheListenerHandlesOnlyLinksThatAreNeitherFilesNorCalendarLinks) {
  handle_opened_urls(handle(), R"(["file:///tmp/a.ics","webcal://example.test/c.ics","kestrelon://connect?code=1"])");
  EXPECT_EQ(events(), Lines{R"(oauth-callback "/connect?code=1")"});
  EXPECT_EQ(headless().stdout_lines(),
            (Lines{"Received deep link: kestrelon://connect?code=<redacted>",
                   "Processing deep link via open-url: kestrelon://connect?code=<redacted>",
                   "OAuth callback with query: code=<redacted>"}));
}

TEST_F(Routing, TheListenerHandsOnTheSerialisedText) {
  handle_opened_urls(handle(), R"(["KESTRELON://settings/a/../b"])");
  EXPECT_EQ(events(), Lines{R"(settings-link "kestrelon://settings/b")"});
}

TEST_F(Routing, TheListenerDropsAMalformedDeliveryWhole) {
  for (const char* delivery :
       {R"(["kestrelon://connect?code=1","not a url"])", R"(["kestrelon://connect?code=1",7])",
        R"({"url":"kestrelon://connect?code=1"})", R"("kestrelon://connect?code=1")", "[", ""})
    handle_opened_urls(handle(), delivery);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(headless().stdout_lines().empty());
  EXPECT_TRUE(headless().stderr_lines().empty());
  EXPECT_TRUE(pending().oauth_callbacks().empty());
}

TEST_F(Routing, TheRegisteredListenerReceivesWhatThePluginDelivers) {
  // Delivered before anybody listens: kept for the listener.
  ASSERT_TRUE(shell::deliver_opened_urls(handle(), {"kestrelon://connect?code=early"}));
  setup_deep_link_handler(handle());
  EXPECT_EQ(pending().oauth_callbacks(), queued({"/connect?code=early"}));
  headless().simulate_run_event(shell::OpenedEvent{{"kestrelon://payment-complete", "file:///tmp/x.ics"}});
  EXPECT_EQ(events().back(), R"(payment-complete "")");
}

// ---- the commands -----------------------------------------------------------------------------------------------

class TriggerTargets : public ::testing::TestWithParam<RedactCase> {};

TEST_P(TriggerTargets, RewriteOnlyTheThreeWebPaths) { EXPECT_EQ(trigger_target(GetParam().input), GetParam().printed); }

INSTANTIATE_TEST_SUITE_P(
    Table, TriggerTargets,
    ::testing::Values(
        RedactCase{"Payment", "https://app.example/payment/confirm?session=1", "kestrelon://payment-complete?session=1"},
        RedactCase{"Connect", "https://app.example/connect?a=1", "kestrelon://connect?a=1"},
        RedactCase{"ConnectBareQuestionMark", "https://app.example/connect?", "kestrelon://connect"},
        RedactCase{"ConnectOverHttp", "http://x:8080/connect?a=1#f", "kestrelon://connect?a=1"},
        RedactCase{"SettingsPage", "https://app.example/settings/calendars", "kestrelon://settings/calendars"},
        RedactCase{"SettingsDeeper", "https://app.example/settings/a/b?x=1", "kestrelon://settings/a/b?x=1"},
        RedactCase{"SettingsNormalised", "https://app.example/x/../settings/a", "kestrelon://settings/a"},
        RedactCase{"SettingsWithoutSlash", "https://app.example/settings", "https://app.example/settings"},
        RedactCase{"SettingsSlashOnly", "https://app.example/settings/", "kestrelon://settings/"},
        RedactCase{"ConnectWithSlash", "https://app.example/connect/", "https://app.example/connect/"},
        RedactCase{"PaymentLetterCase", "https://app.example/Payment/confirm", "https://app.example/Payment/confirm"},
        RedactCase{"OtherPath", "https://settings/other?x=1", "https://settings/other?x=1"},
        RedactCase{"OtherScheme", "ftp://app.example/connect?a=1", "ftp://app.example/connect?a=1"},
        RedactCase{"OwnScheme", "kestrelon://connect?a=1", "kestrelon://connect?a=1"},
        RedactCase{"Unparseable", "no url at all", "no url at all"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Routing, TriggerDeepLinkPrintsRewritesAndHandsOn) {
  EXPECT_EQ(trigger_deep_link(handle(), "https://app.example/connect?code=1"), nullptr);
  EXPECT_EQ(headless().stdout_lines(),
            (Lines{"Manual deep link trigger: https://app.example/connect?code=<redacted>",
                   "Processing as deep link: kestrelon://connect?code=<redacted>",
                   "Processing deep link via manual-trigger: kestrelon://connect?code=<redacted>",
                   "OAuth callback with query: code=<redacted>"}));
  EXPECT_EQ(peek_pending_oauth_callback(handle()), "/connect?code=1");
}

TEST_F(Routing, TriggerDeepLinkWithAWebHostNamedSettingsIsASettingsLink) {
  EXPECT_EQ(trigger_deep_link(handle(), "http://settings/other"), nullptr);
  EXPECT_EQ(take_pending_settings_link(handle()), "http://settings/other");
  EXPECT_EQ(trigger_deep_link(handle(), "https://app.example/connect?"), nullptr);
  EXPECT_EQ(peek_pending_oauth_callback(handle()), nullptr);
  EXPECT_EQ(trigger_deep_link(handle(), "garbage"), nullptr);
}

// Nothing of a query value reaches standard output or standard error, whatever road the link takes.
TEST_F(Routing, NoQueryValueIsEverPrinted) {
  const Lines links{"kestrelon://connect?code=s3cr3t",
                    "kestrelon://connect?s3cr3t",
                    "kestrelon://connect?a=1&&s3cr3t&b",
                    "kestrelon://connect?x%3Ds3cr3t",
                    "kestrelon://settings/x?token=s3cr3t",
                    "kestrelon://payment-complete?s3cr3t",
                    "kestrelon://elsewhere?k=s3cr3t",
                    "kestrelon://user:s3cr3t@connect?code=1#s3cr3t",
                    "kestrelon://con nect?code=s3cr3t",
                    "https://app.example/connect?s3cr3t",
                    "https://app.example/settings/a?k=s3cr3t",
                    "https://app.example/payment/confirm?s3cr3t"};
  headless().set_failure(shell::headless::Operation::Emit, "no page");
  for (const auto& link : links) {
    handle_deep_link_url(handle(), link, "t");
    trigger_deep_link(handle(), link);
    handle_opened_urls(handle(), shell::Json(Lines{link}).dump());
  }
  for (const auto& line : headless().stdout_lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  for (const auto& line : headless().stderr_lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  EXPECT_FALSE(headless().stdout_lines().empty());
}

}  // namespace
}  // namespace kestrelon_desktop_lib::deep_link
