/*
 * Orders semantic versions and reads the update feed. parse_feed checks the JSON step by step and
 * returns the first problem as text. It strips a leading "v" from the version, takes the entry for
 * the given platform target, and turns a base64 signature into the signature file's text.
 * compare_versions compares pre-release tags identifier by identifier, using split_dots and
 * numeric.
 */
#include "plugins/update_feed.hpp"

#include <charconv>
#include <vector>

#include "plugins/minisign.hpp"
#include "shell/format.hpp"

namespace shell::update {
namespace {

using Failure = std::unexpected<std::string>;

// Always gives at least one part, and empty parts are kept. For example, "alpha.1" gives "alpha"
// and "1", and "" gives one empty part.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

// Only a string made entirely of digits is numeric. "1a" and a number too large for 64 bits fail
// here, so they are compared as text.
std::optional<std::uint64_t> numeric(std::string_view identifier) {
  if (identifier.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(identifier.data(), identifier.data() + identifier.size(), value);
  if (error != std::errc() || end != identifier.data() + identifier.size()) return std::nullopt;
  return value;
}

std::optional<std::string> optional_text(const Json& feed, const char* key) {
  auto found = feed.find(key);
  // A missing key and a value that is not a string are treated alike, so a numeric version is
  // reported as missing.
  if (found == feed.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

std::strong_ordering compare_versions(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // When either side has no pre-release, the one without it is greater. For example, 2.0.0
  // compares as true <=> false against 2.0.0-rc.1, giving greater. Two releases are equal.
  if (a.pre_release.empty() || b.pre_release.empty()) return a.pre_release.empty() <=> b.pre_release.empty();
  auto left = split_dots(a.pre_release);
  auto right = split_dots(b.pre_release);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    auto x = numeric(left[i]);
    auto y = numeric(right[i]);
    if (x && y) {
      // Numeric identifiers compare as numbers, so beta.2 comes before beta.11.
      if (auto c = *x <=> *y; c != 0) return c;
    } else if (x || y) {
      return x ? std::strong_ordering::less : std::strong_ordering::greater;  // numbers come first
    } else if (auto c = left[i].compare(right[i]) <=> 0; c != 0) {
      return c;
    }
  }
  // When all shared identifiers are equal, the longer list is greater, so alpha comes before
  // alpha.1.
  return left.size() <=> right.size();
}

std::string_view platform_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

std::expected<FeedEntry, std::string> parse_feed(std::string_view body, std::string_view target) {
  auto parsed = parse_json(body);
  if (!parsed) return Failure(shell::format("the update feed is not valid JSON: {}", parsed.error()));
  Json feed = std::move(*parsed);
  if (!feed.is_object()) return Failure("the update feed is not a JSON object");
  auto version = optional_text(feed, "version");
  if (!version) return Failure("the update feed has no version");
  std::string_view text = *version;
  // The error below quotes the version as written, with its "v".
  if (text.starts_with('v')) text.remove_prefix(1);
  auto semver = SemVer::parse(text);
  if (!semver) return Failure(shell::format("the update feed's version is not a version: {}", *version));

  auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object()) return Failure("the update feed has no platforms");
  auto platform = platforms->find(target);
  if (platform == platforms->end() || !platform->is_object())
    return Failure(shell::format("the update feed has no entry for {}", target));
  auto url = optional_text(*platform, "url");
  auto signature = optional_text(*platform, "signature");
  // An empty url or signature counts as missing.
  if (!url || url->empty()) return Failure(shell::format("the update feed gives {} no url", target));
  if (!signature || signature->empty()) return Failure(shell::format("the update feed gives {} no signature", target));
  // The signature file travels in base64; its plain text is taken as well.
  if (!signature->starts_with("untrusted comment:")) {
    auto decoded = minisign::decode_base64(*signature);
    if (!decoded) return Failure(shell::format("the update feed's signature for {} is {}", target, decoded.error()));
    *signature = std::move(*decoded);
  }

  FeedEntry entry;
  // Stored without the "v" that was stripped.
  entry.version = std::string(text);
  entry.semver = std::move(*semver);
  entry.date = optional_text(feed, "pub_date");
  entry.notes = optional_text(feed, "notes");
  entry.url = std::move(*url);
  entry.signature = std::move(*signature);
  // Keeps the whole feed, including keys not read here.
  entry.raw = std::move(feed);
  return entry;
}

}  // namespace shell::update
