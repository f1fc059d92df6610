#pragma once
// Reading an HTTP/1.x request head from bytes as they arrive. Pure functions: the server's thread and the fuzz
// target call them alike.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "shell/http_server.hpp"

namespace shell::detail {

struct RequestHead {
  std::string method;
  std::string target;
  std::string version;
  std::vector<HttpHeader> headers;
};

// Why a head is refused; each maps to the status the server answers with.
enum class HeadError {
  Malformed,           // 400
  TooLarge,            // 431
  VersionUnsupported,  // 505
};

int status_of(HeadError error);

// Header names compare without regard to ASCII letter case.
bool header_name_equals(std::string_view a, std::string_view b);

// Empty lines before the request line are skipped, as HTTP allows, up to this many; more make the head malformed.
inline constexpr std::size_t MAX_LEADING_EMPTY_LINES = 8;

// Where the head in `received` ends: the offset just past its blank line, or npos while it has not ended; after
// too many leading empty lines, just past the first line too many (a head that parse_request_head refuses).
// `searched`: the size of an earlier `received`, of which this one is the continuation, that had no end; the
// search resumes there, so a head that arrives a byte at a time costs no more than one that arrives at once.
std::size_t find_head_end(std::string_view received, std::size_t searched = 0);

// Parses a complete head, blank line included (what find_head_end delimits).
std::expected<RequestHead, HeadError> parse_request_head(std::string_view head);

}  // namespace shell::detail
