/*
 * Checks the ACL helpers against tables built in place: whole-string glob matching, plug-in key
 * splitting, grant and refusal lookup with scopes, the app-origin test for the shell's own
 * commands, and the opener's URL filter. Each test loops over cases and puts the failing input in
 * the message.
 */
#include "shell/acl.hpp"

#include <gtest/gtest.h>

namespace {

TEST(GlobPattern, MatchesWholeText) {
  // Each case is pattern, text and expected result. Together they pin whole-text matching, case
  // sensitivity, "?" needing exactly one character, negated and ranged classes, "[*]" as a literal
  // star, and stars that must backtrack, as "*b*c" does over "abxbc".
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"main", "main", true},      {"main", "Main", false},     {"main", "main2", false},   {"main", "mai", false},
      {"main", "", false},         {"*", "", true},             {"*", "anything", true},    {"main-*", "main-2", true},
      {"main-*", "main", false},   {"m?in", "main", true},      {"m?in", "min", false},     {"[mn]ain", "nain", true},
      {"[!m]ain", "main", false},  {"[!m]ain", "rain", true},   {"w[0-9]", "w7", true},     {"w[0-9]", "wx", false},
      {"[*]", "*", true},          {"[*]", "a", false},         {"*b*c", "abxbc", true},    {"*b*c", "abxbd", false},
      {"https://*", "https://a.test/x?y", true},                {"https://*", "http://a.test/", false},
      {"mailto:*", "mailto:a@b", true},
  };
  for (const auto& [pattern, text, expected] : cases) {
    auto glob = shell::GlobPattern::compile(pattern);
    ASSERT_TRUE(glob) << pattern;
    EXPECT_EQ(glob->matches(text), expected) << pattern << " ~ " << text;
  }
  // Compilation fails only for an unclosed "["; both of these end before any "]".
  EXPECT_FALSE(shell::GlobPattern::compile("main["));
  EXPECT_FALSE(shell::GlobPattern::compile("[!"));
}

TEST(SplitPluginKey, NeedsPrefixAndBar) {
  auto key = shell::split_plugin_key("plugin:app|version");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->plugin, "app");
  EXPECT_EQ(key->command, "version");
  // A missing "|", a prefix in another case and a plain command name all give no key.
  EXPECT_FALSE(shell::split_plugin_key("plugin:app"));
  EXPECT_FALSE(shell::split_plugin_key("Plugin:app|version"));
  EXPECT_FALSE(shell::split_plugin_key("get_device_context"));
}

// Builds one grant; the patterns passed here must compile, since each result is dereferenced
// directly.
shell::CommandGrant grant(shell::OriginKind origin, std::vector<std::string> windows,
                          std::vector<std::string> webviews = {}, std::optional<std::string> url = {},
                          std::optional<std::uint64_t> scope = {}) {
  shell::CommandGrant g;
  g.origin = origin;
  for (auto& w : windows) g.window_labels.push_back(*shell::GlobPattern::compile(w));
  for (auto& w : webviews) g.webview_labels.push_back(*shell::GlobPattern::compile(w));
  if (url) g.remote_url = *shell::GlobPattern::compile(*url);
  g.scope = scope;
  return g;
}

// Caller fields are window label, webview label, then URL, as the label cases below show: "other"
// in the first place refuses a grant made for window "main".
const shell::Caller kMainLocal{"main", "main", "kestrelon-app://localhost/index.html"};
bool all_registered(std::string_view) { return true; }

TEST(CheckPluginCommand, OriginLabelsRefusalsAndScopes) {
  shell::GrantTables t;
  // The keys cover a window grant with scope 7, a webview-only grant, a remote grant limited to
  // one host, and a key that is both granted and refused.
  t.granted_commands["plugin:a|x"] = {grant(shell::OriginKind::Local, {"main"}, {}, {}, 7)};
  t.granted_commands["plugin:a|y"] = {grant(shell::OriginKind::Local, {}, {"panel-*"})};
  t.granted_commands["plugin:a|z"] = {grant(shell::OriginKind::Remote, {"main"}, {}, "https://docs.example.test/*")};
  t.granted_commands["plugin:a|both"] = {grant(shell::OriginKind::Local, {"main"})};
  t.refused_commands["plugin:a|both"] = {grant(shell::OriginKind::Local, {"main"})};
  t.command_scopes[7] = shell::ScopeGrant{{shell::Json{{"path", "$APP"}}}, {}};
  t.global_scopes["a"] = shell::ScopeGrant{{shell::Json{{"url", "https://*"}}}, {}};

  // Scope id 7 on the grant resolves to its command_scopes entry, and plug-in "a" picks up its
  // global scope.
  auto admitted = shell::check_plugin_command(t, "plugin:a|x", kMainLocal, all_registered);
  ASSERT_TRUE(admitted) << admitted.error();
  EXPECT_EQ(admitted->plugin, "a");
  EXPECT_EQ(admitted->command, "x");
  ASSERT_EQ(admitted->command_scopes.size(), 1u);
  EXPECT_EQ(admitted->command_scopes[0]->allow[0]["path"], "$APP");
  ASSERT_NE(admitted->global_scope, nullptr);

  const auto refusal = [&](std::string_view key, const shell::Caller& caller) {
    auto r = shell::check_plugin_command(t, key, caller, all_registered);
    return r ? std::string("admitted") : r.error();
  };
  EXPECT_EQ(refusal("plugin:a|x", {"other", "main", kMainLocal.url}), "Command plugin:a|x not allowed by ACL");
  // The webview-only grant admits a webview label matching "panel-*" whatever the window label,
  // and refuses when neither label matches.
  EXPECT_EQ(refusal("plugin:a|y", {"main", "panel-1", kMainLocal.url}), "admitted");
  EXPECT_EQ(refusal("plugin:a|y", {"main", "main", kMainLocal.url}), "Command plugin:a|y not allowed by ACL");
  EXPECT_EQ(refusal("plugin:a|z", {"main", "main", "https://docs.example.test/page"}), "admitted");
  // The longer host fails because the pattern needs "/" right after "test"; the local caller below
  // fails because the grant is Remote only.
  EXPECT_EQ(refusal("plugin:a|z", {"main", "main", "https://docs.example.test.evil/page"}),
            "Command plugin:a|z not allowed by ACL");
  EXPECT_EQ(refusal("plugin:a|z", kMainLocal), "Command plugin:a|z not allowed by ACL");
  // A refusal wins over a matching grant, and a key with no table entry or no "|" gets the same
  // message.
  EXPECT_EQ(refusal("plugin:a|both", kMainLocal), "Command plugin:a|both not allowed by ACL");
  EXPECT_EQ(refusal("plugin:a|nothing", kMainLocal), "Command plugin:a|nothing not allowed by ACL");
  EXPECT_EQ(refusal("plugin:a", kMainLocal), "Command plugin:a not allowed by ACL");

  // With the grant in place, an unregistered plug-in gets its own message.
  auto missing = shell::check_plugin_command(t, "plugin:a|x", kMainLocal, [](std::string_view) { return false; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "plugin a not found");
  // The grant check comes first: an ungranted command of a missing plug-in is an ACL refusal.
  EXPECT_EQ(shell::check_plugin_command(t, "plugin:b|x", kMainLocal, [](std::string_view) { return false; }).error(),
            "Command plugin:b|x not allowed by ACL");
}

TEST(CheckOwnCommand, OnlyFromTheAppOrigin) {
  EXPECT_TRUE(shell::check_own_command("get_device_context", kMainLocal));
  // Look-alike hosts, other schemes and ports, a blob URL wrapping the app origin, and empty or
  // unparseable text are all refused.
  for (const char* url : {"https://app.evil.test/", "http://localhost/", "http://localhost:1420/",
                          "kestrelon-app://localhost.evil/", "kestrelon-app://localhost:1/", "data:text/html,x",
                          "blob:kestrelon-app://localhost/1", "about:blank", "", "localhost.evil"}) {
    auto r = shell::check_own_command("get_device_context", {"main", "main", url});
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), "Command get_device_context not allowed by ACL");
  }
}

TEST(OpenerAllows, ParsedUrlAgainstThePatterns) {
  shell::ScopeGrant scope;
  // Allows only these four schemes, each as a "url" entry, the way scopes store them.
  for (const char* p : {"mailto:*", "tel:*", "http://*", "https://*"}) scope.allow.push_back(shell::Json{{"url", p}});
  // Upper case and surrounding spaces pass, since the URL is parsed and the patterns see its href.
  for (const char* ok : {"https://example.com/", "HTTPS://EXAMPLE.com", "http://localhost:8080/x", "mailto:a@b.c",
                         "tel:+15551234", " https://example.com/ "})
    EXPECT_TRUE(shell::opener_allows(scope, ok)) << ok;
  // Other schemes, a scheme that only appears later in the text, and text that does not parse stay
  // refused, since each pattern must match from the start of the href.
  for (const char* no : {"file:///etc/passwd", "javascript:alert(1)//http://x", "data:text/html,x", "ftp://h/",
                         "webcal://h/a.ics", "kestrelon://settings", "https:", "not a url", "", "smb://h/share",
                         "httpx://h/"})
    EXPECT_FALSE(shell::opener_allows(scope, no)) << no;
  // A deny entry blocks its host, while a longer host that only begins the same way still passes
  // the allow list.
  scope.deny.push_back(shell::Json{{"url", "https://blocked.test/*"}});
  EXPECT_FALSE(shell::opener_allows(scope, "https://blocked.test/x"));
  EXPECT_TRUE(shell::opener_allows(scope, "https://blocked.test.other/x"));
}

}  // namespace
