/*
 * Tests the error-reporting bridge plugin against a memory client. The first test checks that
 * breadcrumbs and envelopes reach the client and that the scope reflects the client's options. The
 * second test checks that malformed input is refused and stored nowhere. The third shows that
 * building an application with no client fails at plugin initialization with the plugin's error
 * text in the chain.
 */
#include <gtest/gtest.h>

#include "plugins/plugin_test_support.hpp"
#include "shell/plugins.hpp"

namespace shell {
namespace {

using test_support::json_of;
using test_support::PluginApp;
using test_support::rejection_of;

// The release and environment set here are what the scope command is expected to return.
std::shared_ptr<MemoryReportingClient> client() {
  ErrorReportingOptions options;
  options.release = "kestrelon-desktop@2.0.32";
  options.environment = "staging";
  return std::make_shared<MemoryReportingClient>(options);
}

// A header line holding a JSON object, then two more lines, each ending in a newline.
const std::string ENVELOPE = "{\"event_id\":\"9ec79c33ec9942ab8353589fcb2e04dc\"}\n{\"type\":\"event\"}\n{}\n";

TEST(SentryPluginTest, ThePagesReportsReachTheNativeClient) {
  auto native = client();
  PluginApp app({plugins::sentry(native)});
  Json breadcrumb{{"category", "navigation"}, {"message", "/settings"}};
  EXPECT_EQ(json_of(app.invoke("plugin:sentry|breadcrumb", Json{{"breadcrumb", breadcrumb}})), Json(nullptr));
  EXPECT_EQ(native->breadcrumbs(), std::vector<Json>{breadcrumb});

  // The same envelope is sent three ways: as a string, as a JSON byte array, and as the raw call
  // body. The client must store identical bytes each time.
  Bytes bytes(ENVELOPE.begin(), ENVELOPE.end());
  EXPECT_EQ(json_of(app.invoke("plugin:sentry|envelope", Json{{"envelope", ENVELOPE}})), Json(nullptr));
  EXPECT_EQ(json_of(app.invoke("plugin:sentry|envelope", Json{{"envelope", bytes}})), Json(nullptr));
  EXPECT_EQ(json_of(app.invoke("plugin:sentry|envelope", bytes)), Json(nullptr));
  EXPECT_EQ(native->envelopes(), (std::vector<Bytes>{bytes, bytes, bytes}));

  // The scope holds exactly the two options and nothing else.
  EXPECT_EQ(json_of(app.invoke("plugin:sentry|scope")),
            (Json{{"release", "kestrelon-desktop@2.0.32"}, {"environment", "staging"}}));
}

TEST(SentryPluginTest, WhatIsNotAReportIsRefused) {
  auto native = client();
  PluginApp app({plugins::sentry(native)});
  EXPECT_EQ(rejection_of(app.invoke("plugin:sentry|breadcrumb", Json{{"breadcrumb", "text"}})),
            "invalid breadcrumb: expected an object");
  // The header check reads only up to the first newline, and "not json" is not an object.
  EXPECT_EQ(rejection_of(app.invoke("plugin:sentry|envelope", Json{{"envelope", "not json\n{}"}})),
            "invalid envelope: the first line is not a JSON object");
  // A number is neither text nor an array of bytes.
  EXPECT_EQ(rejection_of(app.invoke("plugin:sentry|envelope", Json{{"envelope", 5}})),
            "invalid envelope: expected text or bytes");
  // Refused calls must leave nothing stored in the client.
  EXPECT_TRUE(native->breadcrumbs().empty());
  EXPECT_TRUE(native->envelopes().empty());
}

TEST(SentryPluginTest, RegistrationNeedsARunningClient) {
  ShellBuilder builder;
  builder.add_plugin(plugins::sentry(nullptr));
  // The null client makes the plugin's initialize fail, so the build fails.
  auto built = build_application(std::move(builder), nullptr);
  ASSERT_FALSE(built);
  auto chain = built.error().chain();
  EXPECT_NE(std::ranges::find(chain, "the error-reporting bridge needs a running error-reporting client"),
            chain.end());
}

}  // namespace
}  // namespace shell
