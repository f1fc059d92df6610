/*
 * Decides whether a web page may call a command. glob_match and match_class implement the label
 * and URL patterns that GlobPattern wraps. grant_admits tests one grant against the caller's
 * origin and labels. check_plugin_command walks the refused and then the granted tables for a
 * "plugin:<name>|<command>" key, then gathers the scopes of the grants that let the call through.
 * check_own_command admits only callers on the app's own page, and opener_allows tests a URL
 * against a scope's deny and allow lists, with deny winning.
 */
#include "shell/acl.hpp"

#include <algorithm>

#include "shell/url.hpp"

namespace shell {
namespace {

constexpr std::string_view PLUGIN_PREFIX = "plugin:";

std::string not_allowed(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

// Matches a bracket class at pattern[p] ("[" already at p) against c; returns the index after "]".
std::size_t match_class(std::string_view pattern, std::size_t p, char c, bool& matched) {
  // Steps past "["; a "!" or "^" right after it inverts the class.
  ++p;
  bool negate = false;
  if (p < pattern.size() && (pattern[p] == '!' || pattern[p] == '^')) {
    negate = true;
    ++p;
  }
  bool hit = false;
  // The first member is taken even when it is "]", so "[]a]" holds both "]" and "a".
  bool first = true;
  while (p < pattern.size() && (first || pattern[p] != ']')) {
    first = false;
    const char lo = pattern[p];
    // A "-" between two characters makes an inclusive range by char value, so "[0-9]" admits "7";
    // a "-" just before the closing "]" is literal, as in "[a-]".
    if (p + 2 < pattern.size() && pattern[p + 1] == '-' && pattern[p + 2] != ']') {
      const char hi = pattern[p + 2];
      if (lo <= c && c <= hi) hit = true;
      p += 3;
    } else {
      if (lo == c) hit = true;
      ++p;
    }
  }
  // Negation flips the result: "[!m]" fails on "m" and matches "r".
  matched = hit != negate;
  return p + 1;
}

// Matches the whole text case-sensitively, remembering only the last "*" seen. On a mismatch that
// star swallows one more text character and matching resumes just after it. For "*b*c" against
// "abxbc", the second star sits at t=2, "x" and "b" fail against "c" and are swallowed, and "c"
// then ends both strings.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star_p = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // star_p is the pattern index after the star and star_t the text index where its match
      // currently ends, so a star first matches nothing.
      star_p = ++p;
      star_t = t;
      continue;
    }
    if (p < pattern.size()) {
      if (pattern[p] == '?') {
        ++p;
        ++t;
        continue;
      }
      // A class that does not match falls through to backtracking, never to a literal compare of
      // "[".
      if (pattern[p] == '[') {
        bool matched = false;
        const std::size_t next = match_class(pattern, p, text[t], matched);
        if (matched) {
          p = next;
          ++t;
          continue;
        }
      } else if (pattern[p] == text[t]) {
        ++p;
        ++t;
        continue;
      }
    }
    // Without an earlier star any mismatch fails, and so does text left over after the pattern
    // ends, so "main" does not match "main2".
    if (star_p == std::string_view::npos) return false;
    p = star_p;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// A local page is admitted only by Local grants. Any other page needs a Remote grant whose URL
// pattern matches the page's href, and a page that failed to parse is admitted by no grant. Past
// the origin, one matching webview or window label is enough, and an empty label list admits
// nothing on its side.
bool grant_admits(const CommandGrant& grant, bool local, const Url* page, const Caller& caller) {
  if (local) {
    if (grant.origin != OriginKind::Local) return false;
  } else {
    if (grant.origin != OriginKind::Remote || !grant.remote_url || !page) return false;
    if (!grant.remote_url->matches(page->href())) return false;
  }
  const auto any = [](const std::vector<GlobPattern>& patterns, const std::string& label) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const auto& g) { return g.matches(label); });
  };
  return any(grant.webview_labels, caller.webview_label) || any(grant.window_labels, caller.window_label);
}

// Entries that are not objects with a string "url" are skipped, as are patterns that fail to
// compile; the patterns are compiled again on every call.
bool any_url_pattern_matches(const std::vector<Json>& entries, const std::string& href) {
  for (const auto& entry : entries) {
    if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string()) continue;
    auto pattern = GlobPattern::compile(entry["url"].get<std::string>());
    if (pattern && pattern->matches(href)) return true;
  }
  return false;
}

}  // namespace

// Only checks that every "[" has a closing "]" after at least one member; the text is kept as
// given and read by glob_match at each match.
Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  for (std::size_t p = 0; p < pattern.size(); ++p) {
    if (pattern[p] != '[') continue;
    std::size_t q = p + 1;
    if (q < pattern.size() && (pattern[q] == '!' || pattern[q] == '^')) ++q;
    if (q < pattern.size()) ++q;  // a leading "]" is literal
    while (q < pattern.size() && pattern[q] != ']') ++q;
    // So "main[" and "[!" fail: nothing follows the "[" or its negation.
    if (q >= pattern.size()) return fail("invalid glob pattern (unclosed \"[\"): " + std::string(pattern));
    p = q;
  }
  return GlobPattern(std::string(pattern));
}

bool GlobPattern::matches(std::string_view text) const { return glob_match(pattern_, text); }

// The prefix is case-sensitive and the split is at the first "|", so the command part may itself
// hold "|" and either part may be empty.
std::optional<PluginCommandKey> split_plugin_key(std::string_view key) {
  if (!key.starts_with(PLUGIN_PREFIX)) return std::nullopt;
  const auto rest = key.substr(PLUGIN_PREFIX.size());
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return PluginCommandKey{rest.substr(0, bar), rest.substr(bar + 1)};
}

bool is_local_caller(const Caller& caller) { return is_app_page(caller.url); }

std::expected<AdmittedCall, std::string> check_plugin_command(
    const GrantTables& tables, std::string_view key, const Caller& caller,
    const std::function<bool(std::string_view plugin)>& plugin_registered) {
  // A key not in plug-in form gets the same message as an ungranted one.
  const auto parts = split_plugin_key(key);
  if (!parts) return std::unexpected(not_allowed(key));
  const auto page = parse_url(caller.url);
  // An unparseable URL is neither local nor matchable by a remote pattern, so every grant and
  // refusal skips it and the call is refused.
  const bool local = page && is_app_origin(*page);
  const Url* page_url = page ? &*page : nullptr;

  // Refusals are checked first; any one that admits the caller refuses the call, whatever the
  // granted table holds.
  if (auto refused = tables.refused_commands.find(key); refused != tables.refused_commands.end()) {
    for (const auto& grant : refused->second)
      if (grant_admits(grant, local, page_url, caller)) return std::unexpected(not_allowed(key));
  }
  // Every granted entry that admits the caller is kept, not just the first, so all their scopes
  // apply; these pointers point into tables, which must outlive the result unchanged.
  AdmittedCall admitted;
  if (auto granted = tables.granted_commands.find(key); granted != tables.granted_commands.end()) {
    for (const auto& grant : granted->second)
      if (grant_admits(grant, local, page_url, caller)) admitted.grants.push_back(&grant);
  }
  if (admitted.grants.empty()) return std::unexpected(not_allowed(key));
  // Registration is tested only after the grants, and a missing callback counts as an unregistered
  // plug-in.
  if (!plugin_registered || !plugin_registered(parts->plugin))
    return std::unexpected("plugin " + std::string(parts->plugin) + " not found");

  admitted.plugin = std::string(parts->plugin);
  admitted.command = std::string(parts->command);
  // Scope ids with no entry in command_scopes are skipped without failing the call.
  for (const auto* grant : admitted.grants) {
    if (!grant->scope) continue;
    if (auto scope = tables.command_scopes.find(*grant->scope); scope != tables.command_scopes.end())
      admitted.command_scopes.push_back(&scope->second);
  }
  if (auto global = tables.global_scopes.find(parts->plugin); global != tables.global_scopes.end())
    admitted.global_scope = &global->second;
  return admitted;
}

std::expected<void, std::string> check_own_command(std::string_view name, const Caller& caller) {
  // The shell's own commands need no grant, only a caller on the app's own page.
  if (!is_local_caller(caller)) return std::unexpected(not_allowed(name));
  return {};
}

bool opener_allows(const ScopeGrant& scope, std::string_view url) {
  const auto parsed = parse_url(url);
  // The patterns see the parsed URL's href, not the raw text, and a deny match wins over any allow
  // match.
  if (!parsed) return false;
  const std::string href = parsed->href();
  if (any_url_pattern_matches(scope.deny, href)) return false;
  return any_url_pattern_matches(scope.allow, href);
}

}  // namespace shell
