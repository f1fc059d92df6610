#pragma once
// The update feed: one JSON document that announces the newest version and, per platform, where its archive lies
// and the archive's minisign signature:
//   {"version": "2.0.33", "notes": "…", "pub_date": "2026-12-16T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…/kestrelon.tar.gz", "signature": "<base64 of the .minisig>"}}}
#include <compare>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/context.hpp"
#include "shell/json.hpp"

namespace shell::update {

// Semantic-version precedence: build metadata does not count; a pre-release comes before its release.
std::strong_ordering compare_versions(const SemVer& a, const SemVer& b);

// The feed's key for this build's platform, e.g. "linux-x86_64".
std::string_view platform_target();

struct FeedEntry {
  std::string version;  // as written, without a leading "v"
  SemVer semver;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // the minisign signature file
  Json raw;
};

// Reads the feed for `target`; the error says what is missing or malformed.
std::expected<FeedEntry, std::string> parse_feed(std::string_view body, std::string_view target);

}  // namespace shell::update
