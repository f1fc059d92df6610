/*
 * Parses semantic version strings into numeric and text parts, prints them back, and looks up a
 * plug-in's configuration entry. Parsing takes the build suffix after the first '+', then the
 * pre-release after the first '-', then needs exactly three dot-separated decimal numbers. Both
 * suffixes must be dot-separated lists of letters, digits and hyphens. Printing leaves out empty
 * suffixes.
 */
#include "shell/context.hpp"

#include <algorithm>

namespace shell {
namespace {

std::optional<std::uint64_t> parse_number(std::string_view text) {
  // Leading zeros are refused ("0" passes, "01" fails), and so is anything over 19 digits: 19
  // nines still fit in 64 bits, so the sum never overflows.
  if (text.empty() || (text.size() > 1 && text[0] == '0') || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    // The last part has no dot, so find gives npos, clamped to the end: "rc..1" yields an empty
    // middle part and fails.
    const auto end = std::min(text.find('.', start), text.size());
    const auto part = text.substr(start, end - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    if (end == text.size()) return true;
    start = end + 1;
  }
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // The '+' is split off first, so in "1.0.0-a+b-c" the build is "b-c" and the pre-release only
  // "a".
  const auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build)) return fail("invalid semantic version: " + std::string(text));
    text = text.substr(0, plus);
  }
  // Only the first hyphen splits: "1.0.0-rc-1" has pre-release "rc-1".
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre_release)) return fail("invalid semantic version: " + std::string(text));
    text = text.substr(0, dash);
  }
  const auto dot1 = text.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return fail("invalid semantic version: " + std::string(text));
  auto major = parse_number(text.substr(0, dot1));
  auto minor = parse_number(text.substr(dot1 + 1, dot2 - dot1 - 1));
  // A third dot stays in the patch text and fails as a non-digit.
  auto patch = parse_number(text.substr(dot2 + 1));
  if (!major || !minor || !patch) return fail("invalid semantic version: " + std::string(text));
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

const Json* ShellConfig::plugin_config(std::string_view name) const {
  auto it = plugins.find(name);
  return it == plugins.end() ? nullptr : &it->second;
}

}  // namespace shell
