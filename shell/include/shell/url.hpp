#pragma once
// URL parsing after the WHATWG URL Standard: the special schemes (http, https, ws, wss, ftp, file)
// with their host rules, and every other scheme with an opaque host or an opaque path.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/error.hpp"

namespace shell {

// The custom scheme on which the embedded web application is served, and its one origin.
inline constexpr std::string_view APP_SCHEME = "kestrelon-app";
inline constexpr std::string_view APP_HOST = "localhost";
inline constexpr std::string_view APP_ORIGIN = "kestrelon-app://localhost";

// A tuple origin. Opaque origins are represented by the absence of an Origin.
struct Origin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;

  bool operator==(const Origin&) const = default;
  std::string serialize() const;
};

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised host; IPv6 in brackets; nullopt when the URL has none
  std::optional<std::uint16_t> port;  // nullopt when absent or the scheme's default
  std::vector<std::string> path;      // segments of a hierarchical path
  std::optional<std::string> opaque_path;  // set instead of `path` for "mailto:", "data:", ...
  std::optional<std::string> query;        // without "?"
  std::optional<std::string> fragment;     // without "#"

  bool is_special() const;
  std::string pathname() const;
  std::string href() const;
  // The URL Standard's origin, except that a non-special scheme with a non-empty host (our own
  // custom scheme) gets a tuple origin, as the web view treats registered schemes.
  std::optional<Origin> origin() const;
  // "null" for an opaque origin.
  std::string origin_text() const;
};

std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses an absolute URL. The error names why the text is not a URL.
Result<Url> parse_url(std::string_view input);

// The local path a "file" URL names: only without a host or with the local machine's ("localhost"), escapes
// decoded. None for any other URL, and for one whose path would change meaning once decoded (an encoded "/" or
// NUL inside a segment).
std::optional<std::filesystem::path> file_url_to_path(const Url& url);

// The "file" URL of an absolute local path, every byte that would change its meaning escaped.
std::string file_url_from_path(const std::filesystem::path& path);

// A page is the embedded application exactly when its URL's origin is APP_ORIGIN.
bool is_app_origin(const Url& url);
bool is_app_page(std::string_view page_url);

// A URL as diagnostics print it: the scheme, "://", the host and the path, then "?" and the redacted query when it
// has one; user, password, port and fragment never appear. None when the text does not parse.
std::optional<std::string> redact_url(std::string_view text);
// Each non-empty piece of the query as its key and "=<redacted>"; a piece without "=" is all value: "<redacted>".
std::string redact_query(std::string_view query);

}  // namespace shell
