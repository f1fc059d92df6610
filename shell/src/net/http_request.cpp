#include "net/http_request.hpp"

#include <algorithm>
#include <utility>

namespace shell::detail {
namespace {

bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_tchar); }

// Control characters other than the tab have no place in a field value.
bool is_field_value_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7f);
}

// Visible ASCII, less what no request target may hold: "#" would start a fragment, which browsers never send, and
// in an address rebuilt from the target it would move the query out of reach; '"', "<" and ">" are not URI
// characters, and browsers always escape them. Others that browsers send raw in a query ("|", "{", "^", "\\", a
// stray "%") are kept.
bool is_target_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && c != '#' && c != '"' && c != '<' && c != '>';
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The empty lines before the request line: where they end, and whether there are more than are skipped (then
// `end` is just past the first line too many).
struct LeadingLines {
  std::size_t end = 0;
  bool too_many = false;
};

LeadingLines leading_empty_lines(std::string_view received) {
  std::size_t at = 0;
  for (std::size_t lines = 0;; ++lines) {
    if (lines > MAX_LEADING_EMPTY_LINES) return {at, true};
    if (received.substr(at).starts_with("\r\n")) {
      at += 2;
    } else if (received.substr(at).starts_with("\n")) {
      at += 1;
    } else {
      return {at, false};
    }
  }
}

}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

int status_of(HeadError error) {
  switch (error) {
    case HeadError::Malformed:
      return 400;
    case HeadError::TooLarge:
      return 431;
    case HeadError::VersionUnsupported:
      return 505;
  }
  return 400;
}

std::size_t find_head_end(std::string_view received, std::size_t searched) {
  const auto leading = leading_empty_lines(received);
  // Too many empty lines end the head at once: it is refused.
  if (leading.too_many) return leading.end;
  std::size_t start = leading.end;
  // An end already searched for would have been found: its last byte lies at `searched` or after it.
  if (searched >= 2) start = std::max(start, searched - 2);
  for (std::size_t at = received.find('\n', start); at != std::string_view::npos; at = received.find('\n', at + 1)) {
    const std::string_view rest = received.substr(at + 1);
    if (rest.starts_with("\n")) return at + 2;
    if (rest.starts_with("\r\n")) return at + 3;
  }
  return std::string_view::npos;
}

std::expected<RequestHead, HeadError> parse_request_head(std::string_view head) {
  const auto malformed = std::unexpected(HeadError::Malformed);
  const auto leading = leading_empty_lines(head);
  if (leading.too_many) return malformed;
  head.remove_prefix(leading.end);

  // Lines end with "\n", optionally preceded by "\r"; a carriage return anywhere else is refused.
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const std::size_t end = head.find('\n');
    if (end == std::string_view::npos) return malformed;
    std::string_view line = head.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return malformed;
    lines.push_back(line);
    head.remove_prefix(end + 1);
  }
  // A request line, then headers, then the blank line, which ends the head.
  if (lines.size() < 2 || !lines.back().empty()) return malformed;
  lines.pop_back();

  RequestHead parsed;
  const std::string_view request_line = lines.front();
  const std::size_t first_space = request_line.find(' ');
  const std::size_t second_space =
      first_space == std::string_view::npos ? first_space : request_line.find(' ', first_space + 1);
  if (second_space == std::string_view::npos) return malformed;
  const std::string_view method = request_line.substr(0, first_space);
  const std::string_view target = request_line.substr(first_space + 1, second_space - first_space - 1);
  const std::string_view version = request_line.substr(second_space + 1);
  if (!is_token(method)) return malformed;
  if (target.empty() || !std::all_of(target.begin(), target.end(), is_target_byte)) return malformed;
  const bool version_shape = version.size() == 8 && version.starts_with("HTTP/") && version[5] >= '0' &&
                             version[5] <= '9' && version[6] == '.' && version[7] >= '0' && version[7] <= '9';
  if (!version_shape) return malformed;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::unexpected(HeadError::VersionUnsupported);
  parsed.method = method;
  parsed.target = target;
  parsed.version = version;

  std::size_t hosts = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // Folded continuation lines are obsolete and refused, as is whitespace before the colon.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return malformed;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_ows(line.substr(colon + 1));
    if (!is_token(name)) return malformed;
    if (!std::all_of(value.begin(), value.end(), is_field_value_byte)) return malformed;
    if (header_name_equals(name, "host")) ++hosts;
    parsed.headers.push_back(HttpHeader{std::string(name), std::string(value)});
  }
  // HTTP/1.1 requires exactly one Host; HTTP/1.0 allows at most one.
  if (hosts > 1 || (hosts == 0 && parsed.version == "HTTP/1.1")) return malformed;
  return parsed;
}

}  // namespace shell::detail
