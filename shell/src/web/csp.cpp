/*
 * Holds a content security policy as an ordered list of named directives, each with its source
 * tokens, and converts it to and from header text. parse splits header text on ';' and whitespace
 * to build a policy, directive looks up a directive or appends an empty one for editing, and
 * to_header writes the directives back in their stored order.
 */
#include "shell/csp.hpp"

#include <algorithm>
#include <utility>

namespace shell {
namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Splits on runs of ASCII whitespace and drops empty tokens, so "  a\tb " gives "a" and "b".
std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

// Lowercases ASCII letters only; every other byte is copied unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

}  // namespace

ContentSecurityPolicy::ContentSecurityPolicy(std::vector<CspDirective> directives)
    : directives_(std::move(directives)) {}

const CspDirective* ContentSecurityPolicy::find(std::string_view name) const {
  auto it = std::find_if(directives_.begin(), directives_.end(), [&](const auto& d) { return d.name == name; });
  return it == directives_.end() ? nullptr : &*it;
}

CspDirective* ContentSecurityPolicy::find(std::string_view name) {
  return const_cast<CspDirective*>(std::as_const(*this).find(name));
}

// Returns the existing directive or appends an empty one at the end. Directives live in a vector,
// so an append can invalidate references returned by earlier calls.
CspDirective& ContentSecurityPolicy::directive(std::string_view name) {
  if (auto* d = find(name)) return *d;
  directives_.push_back(CspDirective{std::string(name), {}});
  return directives_.back();
}

std::string ContentSecurityPolicy::to_header() const {
  std::string out;
  for (const auto& d : directives_) {
    // Directives are joined by "; " and each name is always followed by a space, so a directive
    // without sources ends in a space, as in "block-all-mixed-content ; ...".
    if (!out.empty()) out += "; ";
    out += d.name;
    out += ' ';
    for (std::size_t i = 0; i < d.sources.size(); ++i) {
      if (i) out += ' ';
      out += d.sources[i];
    }
  }
  return out;
}

Result<ContentSecurityPolicy> ContentSecurityPolicy::parse(std::string_view header) {
  std::vector<CspDirective> directives;
  std::size_t start = 0;
  // Using <= also processes the text after the last ';' (or the whole header when there is none);
  // start = end + 1 then passes the end and stops the loop.
  while (start <= header.size()) {
    std::size_t end = header.find(';', start);
    if (end == std::string_view::npos) end = header.size();
    const auto tokens = split_spaces(header.substr(start, end - start));
    start = end + 1;
    if (tokens.empty()) continue;
    const std::string name = lower(tokens.front());
    auto name_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
    if (!std::all_of(name.begin(), name.end(), name_char))
      return fail("invalid directive name in content-security policy: " + name);
    // Names are lowercased before the check and later duplicates are skipped, so only the first
    // occurrence of a directive counts.
    if (std::any_of(directives.begin(), directives.end(), [&](const auto& d) { return d.name == name; })) continue;
    CspDirective directive{name, {}};
    for (std::size_t i = 1; i < tokens.size(); ++i) directive.sources.emplace_back(tokens[i]);
    directives.push_back(std::move(directive));
  }
  return ContentSecurityPolicy(std::move(directives));
}

}  // namespace shell
