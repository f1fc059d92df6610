/*
 * Parses URL strings into Url values with a one-character-at-a-time state machine modelled on the
 * WHATWG URL Standard, and serialises them back. parse_url trims and cleans the raw text, then
 * runs a Parser whose step method moves between State values, filling a Url with scheme,
 * credentials, host, port, path segments or an opaque path, query and fragment. Host text goes
 * through parse_host, which chooses IPv6, opaque, IPv4 or IDNA domain handling, the last through
 * ICU's UTS #46. The remaining functions derive origins, convert between file URLs and filesystem
 * paths, and hide query values.
 */
#include "shell/url.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include <unicode/uidna.h>

#include "shell/utf8.hpp"

namespace shell {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Assumes c already passed is_hex; A to F are folded to lowercase so both cases map to 10 to 15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return to_lower(c) - 'a' + 10;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return to_lower(x) == to_lower(y); });
}

// Each set names which printable bytes are escaped in one URL component; in_encode_set adds every
// control and non-ASCII byte to all of them.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_encode_set(unsigned char c, EncodeSet set) {
  // Bytes below 0x20 or above 0x7E, including all UTF-8 lead and continuation bytes, are escaped
  // whatever the set.
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      // The range '[' to '^' covers '[', '\\', ']' and '^'.
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
             c == '|';
  }
  return true;
}

// Writes ch unchanged or as %XY with uppercase hex; for example a space in the Path set becomes
// %20 and byte 0xC3 becomes %C3.
void append_encoded(std::string& out, char ch, EncodeSet set) {
  const auto c = static_cast<unsigned char>(ch);
  if (!in_encode_set(c, set)) {
    out.push_back(ch);
    return;
  }
  static constexpr char digits[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(digits[c >> 4]);
  out.push_back(digits[c & 0xf]);
}

std::string encode(std::string_view text, EncodeSet set) {
  std::string out;
  for (char c : text) append_encoded(out, c, set);
  return out;
}

// Decodes only well-formed %XY triples; a '%' not followed by two hex digits, as in "100%" or
// "%zz", is copied unchanged.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Characters rejected in any host; opaque hosts are checked against this set only.
bool is_forbidden_host_char(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Domains also reject all C0 controls, '%' and DEL. This runs after percent-decoding and IDNA,
  // so a '%' that survives decoding is rejected here.
  return is_forbidden_host_char(c) || u <= 0x1f || c == '%' || u == 0x7f;
}

Result<std::string> url_error(std::string why) { return std::unexpected(ShellError("invalid URL: " + std::move(why))); }

// One part of an IPv4 address; nullopt when it is not a number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  // A 0x or 0X prefix selects hex and a leading 0 followed by more digits selects octal; a lone
  // "0" stays decimal.
  if (text.empty()) return std::nullopt;
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  // A bare "0x" or "0X" is read as zero.
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    int d = 0;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      d = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    // Saturate: anything this large fails the range check anyway.
    value = value > (UINT64_MAX >> 5) ? (UINT64_MAX >> 4) : value * radix + d;
  }
  return value;
}

// Keeps empty parts: "a..b." gives "a", "", "b", "", and an empty string gives one empty part, so
// callers can always use back().
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

// Decides whether a domain must be parsed as IPv4: one empty label from a final dot is ignored,
// then the last label is tested. For example "example.com." tests "com" (no), while "a.0x7f" tests
// "0x7f" (yes) and parse_ipv4 then rejects it because "a" is not numeric.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    // A domain that is a single empty label does not end in a number.
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return url_error("IPv4 address with too many parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return url_error("IPv4 address with a non-numeric part");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return url_error("IPv4 address part out of range");
  std::uint64_t limit = 1;
  // With n parts the last one may use 5 - n bytes, so a single part may be as large as 2^32 - 1.
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return url_error("IPv4 address out of range");
  std::uint64_t ipv4 = numbers.back();
  // Part i, when not the last, lands in byte 3 - i counting from the least significant.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ipv4 >> shift) & 0xff);
    if (shift) out.push_back('.');
  }
  return out;
}

// Reads up to eight 16-bit pieces with at most one "::" compression and an optional dotted IPv4
// tail, then serialises the address in lowercase with the longest zero run compressed.
Result<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
  auto eof = [&](std::size_t i) { return i >= input.size(); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return url_error("IPv6 address starts with a single colon");
    p += 2;
    // A leading "::" records the compression point and must be two colons; a single leading colon
    // fails.
    compress = ++piece_index;
  }
  while (!eof(p)) {
    if (piece_index == 8) return url_error("IPv6 address with too many pieces");
    if (at(p) == ':') {
      if (compress != -1) return url_error("IPv6 address with two compressions");
      ++p;
      compress = ++piece_index;
      continue;
    }
    std::uint32_t value = 0;
    int length = 0;
    while (length < 4 && !eof(p) && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    // A dot after up to four digits means those digits began an IPv4 tail: the pointer moves back
    // over them and they are reread as decimal bytes.
    if (at(p) == '.' && !eof(p)) {
      if (length == 0) return url_error("IPv6 address with an empty IPv4 part");
      p -= length;
      // The dotted tail fills two pieces, so it may start no later than piece 6.
      if (piece_index > 6) return url_error("IPv6 address with a misplaced IPv4 part");
      int numbers_seen = 0;
      while (!eof(p)) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return url_error("invalid IPv4 part of an IPv6 address");
          }
        }
        if (eof(p) || !is_digit(at(p))) return url_error("invalid IPv4 part of an IPv6 address");
        while (!eof(p) && is_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return url_error("invalid IPv4 part of an IPv6 address");
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return url_error("IPv4 part of an IPv6 address out of range");
          ++p;
        }
        // Each decimal byte is shifted into the current piece; after the second and fourth bytes
        // that piece is complete.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return url_error("IPv4 part of an IPv6 address too short");
      break;
    }
    // A colon must be followed by another piece, so "1:" at the end fails, while "1::" reaches the
    // compression branch.
    if (at(p) == ':' && !eof(p)) {
      ++p;
      if (eof(p)) return url_error("IPv6 address ends with a colon");
    } else if (!eof(p)) {
      return url_error("invalid character in an IPv6 address");
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Moves the pieces read after the compression point to the end of the address, leaving zeros
  // between. For example "1::2" stores 2 in piece 2 with compress at 2; one swap moves it to piece
  // 7, giving 1:0:0:0:0:0:0:2.
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // Without compression all eight pieces must be present.
    return url_error("IPv6 address too short");
  }
  // Serialise: compress the first longest run of two or more zero pieces.
  int best_start = -1, best_len = 1;
  // best_len starts at 1, so a single zero piece is never compressed, and the strict > keeps the
  // first of equally long runs.
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  // For pieces 1,0,0,0,1,0,0,1 the run at pieces 1 to 3 beats the later run of two, giving
  // "1::1:0:0:1": the colon written at the run start and the one after the previous piece form the
  // "::".
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best_start == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    // to_chars in base 16 writes lowercase digits without leading zeros; a 16-bit value needs at
    // most four of the eight bytes.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, address[i], 16);
    (void)ec;
    out.append(buf, end);
    if (i != 7) out.push_back(':');
  }
  return out;
}

// UTS #46 processing with the URL Standard's flags: hyphens unchecked, bidi and joiners checked, the STD3
// rules and DNS lengths not applied, nontransitional. ICU's instance is immutable and shared by all threads;
// it is never closed, so threads still parsing while the process exits find it intact.
const UIDNA& uts46() {
  // The function-local static is initialised once even under concurrent first calls; a failed open
  // goes to fatal with ICU's error name instead of yielding a null instance.
  static const UIDNA* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    if (U_FAILURE(status) || idna == nullptr) fatal(std::string("ICU UTS #46 unavailable: ") + u_errorName(status));
    return idna;
  }();
  return *instance;
}

// The errors that the flags above switch off: ICU reports them whatever the options.
constexpr std::uint32_t IGNORED_IDNA_ERRORS = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                              UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                              UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Runs UTS #46 ToASCII on UTF-8 text. The size cap keeps the input and buffer lengths inside
// int32_t for ICU. The first attempt uses the input length plus 64 bytes; on
// U_BUFFER_OVERFLOW_ERROR ICU returns the needed length, the buffer is resized to it and the call
// is repeated once.
Result<std::string> domain_to_ascii(const std::string& domain) {
  if (domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return url_error("host too long");
  std::string out(domain.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(&uts46(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) return url_error("host cannot be encoded");
    // Any reported error outside the ignored set, such as a bidi or joiner error, rejects the
    // host; length and hyphen errors alone pass.
    if ((info.errors & ~IGNORED_IDNA_ERRORS) != 0) return url_error("host is not a valid domain");
    out.resize(static_cast<std::size_t>(length));
    // A zero-length result is rejected, so input that maps to nothing does not become an empty
    // host.
    if (out.empty()) return url_error("empty host");
    return out;
  }
  return url_error("host cannot be encoded");
}

Result<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" or text without a closing ']' fails before any IPv6 parsing.
    if (input.back() != ']' || input.size() < 2) return url_error("unclosed IPv6 address");
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return v6;
    return "[" + *v6 + "]";
  }
  if (is_opaque) {
    for (char c : input)
      if (is_forbidden_host_char(c)) return url_error("forbidden character in host");
    return encode(input, EncodeSet::C0Control);
  }
  auto ascii = domain_to_ascii(to_valid_utf8(percent_decode(input)));
  if (!ascii) return ascii;
  for (char c : *ascii)
    if (is_forbidden_domain_char(c)) return url_error("forbidden character in host");
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// A letter then ':' or, unless normalized_only is set, '|'; so "C|" qualifies only when
// normalized_only is false.
bool is_windows_drive_letter(std::string_view s, bool normalized_only) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// Dot segments are also recognised in their %2e escaped forms, in either letter case.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignore_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
         equals_ignore_case(s, "%2e%2e");
}

// Each state handles one character of the input. There is no base URL, so no state resolves
// relative references.
enum class State {
  SchemeStart, Scheme, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, PathOrAuthority, Authority, Host,
  Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment
};

// Holds the whole input and a cursor p_; run feeds one character per step, and a step that calls
// back() or rewinds p_ makes the next iteration see the same or an earlier character in the new
// state. buffer_ collects text for the component being read and is cleared when committed to url_.
class Parser {
 public:
  explicit Parser(std::string input) : input_(std::move(input)) {}

  // The end of input is delivered as a step with eof set. A step may back() off it, leaving p_
  // below size, so the loop delivers the end again in the new state; parsing stops only after a
  // step consumes the end without backing.
  Result<Url> run() {
    const auto size = static_cast<std::ptrdiff_t>(input_.size());
    for (p_ = 0;; ++p_) {
      const bool at_eof = p_ >= size;
      const char c = at_eof ? '\0' : input_[static_cast<std::size_t>(p_)];
      if (auto r = step(c, at_eof); !r) return std::unexpected(r.error());
      if (p_ >= size) break;
    }
    return std::move(url_);
  }

 private:
  bool special() const { return url_.is_special(); }
  // The text after the current character, used to look ahead without moving p_.
  std::string_view remaining() const {
    const auto next = static_cast<std::size_t>(p_ + 1);
    return next < input_.size() ? std::string_view(input_).substr(next) : std::string_view();
  }
  // Undoes the loop's next increment so the current character is handled again.
  void back() { --p_; }

  void shorten_path() {
    if (url_.scheme == "file" && url_.path.size() == 1 && is_windows_drive_letter(url_.path[0], true)) return;
    if (!url_.path.empty()) url_.path.pop_back();
  }

  Result<std::string> step(char c, bool eof) {
    // A backslash acts as a separator only for special schemes.
    const bool slash_like = c == '/' || (special() && c == '\\');
    switch (state_) {
      case State::SchemeStart:
        if (!eof && is_alpha(c)) {
          buffer_.push_back(to_lower(c));
          state_ = State::Scheme;
          return {};
        }
        return url_error("missing scheme");
      case State::Scheme:
        if (!eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer_.push_back(to_lower(c));
          return {};
        }
        if (!eof && c == ':') {
          url_.scheme = std::move(buffer_);
          buffer_.clear();
          // file has its own states, other special schemes go to their authority, a non-special
          // scheme followed by "/" may have an authority, and anything else, such as "mailto:x",
          // gets an opaque path.
          if (url_.scheme == "file") {
            state_ = State::File;
          } else if (special()) {
            state_ = State::SpecialAuthoritySlashes;
          } else if (remaining().starts_with("/")) {
            state_ = State::PathOrAuthority;
            // Skips the '/' that remaining() found, so PathOrAuthority starts on the character
            // after it.
            ++p_;
          } else {
            url_.opaque_path = std::string();
            state_ = State::OpaquePath;
          }
          return {};
        }
        return url_error("missing scheme");
      case State::SpecialAuthoritySlashes:
        state_ = State::SpecialAuthorityIgnoreSlashes;
        // Consumes "//" when present; otherwise the character is reread, and the next state skips
        // any run of slashes or backslashes, or none.
        if (c == '/' && !eof && remaining().starts_with("/")) {
          ++p_;
        } else {
          back();
        }
        return {};
      case State::SpecialAuthorityIgnoreSlashes:
        if (eof || (c != '/' && c != '\\')) {
          state_ = State::Authority;
          back();
        }
        return {};
      case State::PathOrAuthority:
        if (!eof && c == '/') {
          state_ = State::Authority;
        } else {
          state_ = State::Path;
          back();
        }
        return {};
      case State::Authority:
        if (!eof && c == '@') {
          // A second '@' means the earlier one belonged to the credentials: it is written back as
          // %40 in front of the new text, so "a@b@host" gives username "a%40b".
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (char b : buffer_) {
            // Only the first ':' separates username from password; later colons are escaped into
            // the password.
            if (b == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            append_encoded(password_token_seen_ ? url_.password : url_.username, b, EncodeSet::Userinfo);
          }
          buffer_.clear();
          return {};
        }
        if (eof || slash_like || c == '?' || c == '#') {
          if (at_sign_seen_ && buffer_.empty()) return url_error("missing host after credentials");
          // Rewinds to the first buffered character, so the text after the last '@', or the whole
          // authority when there was none, is read again by the Host state.
          p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::Host;
          return {};
        }
        buffer_.push_back(c);
        return {};
      case State::Host:
        // inside_brackets_ keeps the colons of an IPv6 literal from being taken as the port
        // separator.
        if (!eof && c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return url_error("missing host");
          auto host = parse_host(buffer_, !special());
          if (!host) return host;
          url_.host = std::move(*host);
          buffer_.clear();
          state_ = State::Port;
          return {};
        }
        if (eof || slash_like || c == '?' || c == '#') {
          back();
          if (special() && buffer_.empty()) return url_error("missing host");
          auto host = parse_host(buffer_, !special());
          if (!host) return host;
          url_.host = std::move(*host);
          buffer_.clear();
          state_ = State::PathStart;
          return {};
        }
        if (c == '[') inside_brackets_ = true;
        if (c == ']') inside_brackets_ = false;
        buffer_.push_back(c);
        return {};
      case State::Port:
        if (!eof && is_digit(c)) {
          buffer_.push_back(c);
          return {};
        }
        // The port is checked digit by digit, so an overlong value fails before it can overflow; a
        // port equal to the scheme's default, such as 443 for https, is dropped.
        if (eof || slash_like || c == '?' || c == '#') {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer_) {
              port = port * 10 + (d - '0');
              if (port > 65535) return url_error("port out of range");
            }
            const auto def = default_port(url_.scheme);
            if (def && *def == port) {
              url_.port.reset();
            } else {
              url_.port = static_cast<std::uint16_t>(port);
            }
            buffer_.clear();
          }
          state_ = State::PathStart;
          back();
          return {};
        }
        // Any other character after the host's ':', such as a letter, makes the URL invalid.
        return url_error("invalid port");
      case State::File:
        url_.host = std::string();
        if (!eof && (c == '/' || c == '\\')) {
          state_ = State::FileSlash;
        } else {
          state_ = State::Path;
          back();
        }
        return {};
      case State::FileSlash:
        if (!eof && (c == '/' || c == '\\')) {
          state_ = State::FileHost;
        } else {
          state_ = State::Path;
          back();
        }
        return {};
      case State::FileHost:
        if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          back();
          if (is_windows_drive_letter(buffer_, false)) {
            state_ = State::Path;
          } else if (buffer_.empty()) {
            url_.host = std::string();
            state_ = State::PathStart;
          } else {
            auto host = parse_host(buffer_, !special());
            if (!host) return host;
            // "localhost" is stored as an empty host.
            url_.host = *host == "localhost" ? std::string() : std::move(*host);
            buffer_.clear();
            state_ = State::PathStart;
          }
          return {};
        }
        buffer_.push_back(c);
        return {};
      // Special schemes consume one leading separator here and reread anything else in Path;
      // non-special URLs may start a query or fragment directly, and at the end of input they keep
      // an empty path.
      case State::PathStart:
        if (special()) {
          state_ = State::Path;
          if (eof || (c != '/' && c != '\\')) back();
        } else if (!eof && c == '?') {
          url_.query = std::string();
          state_ = State::Query;
        } else if (!eof && c == '#') {
          url_.fragment = std::string();
          state_ = State::Fragment;
        } else if (!eof) {
          state_ = State::Path;
          if (c != '/') back();
        }
        return {};
      case State::Path:
        // At each separator the buffered segment is committed: ".." removes the last segment and
        // "." adds nothing, but either one at the end of the path leaves an empty segment so the
        // result ends in '/'. For example "/a/b/.." gives segments "a" and "", shown as "/a/".
        if (eof || slash_like || c == '?' || c == '#') {
          if (is_double_dot(buffer_)) {
            shorten_path();
            if (!slash_like) url_.path.emplace_back();
          } else if (is_single_dot(buffer_) && !slash_like) {
            url_.path.emplace_back();
          } else if (!is_single_dot(buffer_)) {
            // Only as the first segment of a file URL is a drive letter normalised, so "C|"
            // becomes "C:".
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_, false))
              buffer_[1] = ':';
            url_.path.push_back(buffer_);
          }
          buffer_.clear();
          if (!eof && c == '?') {
            url_.query = std::string();
            state_ = State::Query;
          } else if (!eof && c == '#') {
            url_.fragment = std::string();
            state_ = State::Fragment;
          }
          return {};
        }
        // Path characters are escaped as they arrive, so the dot checks see escaped text, which is
        // why %2e forms are matched.
        append_encoded(buffer_, c, EncodeSet::Path);
        return {};
      case State::OpaquePath:
        if (eof) return {};
        if (c == '?') {
          url_.query = std::string();
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment = std::string();
          state_ = State::Fragment;
        } else {
          // Opaque paths escape only controls and non-ASCII bytes.
          append_encoded(*url_.opaque_path, c, EncodeSet::C0Control);
        }
        return {};
      case State::Query:
        // The query is escaped as a whole when it ends; special schemes also escape the
        // apostrophe.
        if (eof || c == '#') {
          *url_.query += encode(buffer_, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer_.clear();
          if (!eof) {
            url_.fragment = std::string();
            state_ = State::Fragment;
          }
          return {};
        }
        buffer_.push_back(c);
        return {};
      case State::Fragment:
        // Fragment characters are escaped one by one as they arrive.
        if (!eof) append_encoded(*url_.fragment, c, EncodeSet::Fragment);
        return {};
    }
    return {};
  }

  std::string input_;
  std::ptrdiff_t p_ = 0;
  State state_ = State::SchemeStart;
  std::string buffer_;
  Url url_;
  // These flags carry state across steps of the Authority and Host states; no shown code resets
  // them, as one Parser reads one input.
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

}  // namespace

// Schemes without a default get nullopt, so every port given for them is kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Whether a scheme is special decides backslash handling, host parsing and query escaping in the
// parser.
bool Url::is_special() const {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// An opaque path is returned unchanged; otherwise each segment gets a leading '/', so no segments
// give "" and segments "a" and "" give "/a/".
std::string Url::pathname() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  for (const auto& segment : path) out += "/" + segment;
  return out;
}

// Credentials are written only when a host is present.
std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// A blob URL takes the origin of the http or https URL in its opaque path; file URLs, URLs without
// a host and non-special URLs with an empty host have no origin, which origin_text writes as
// "null".
std::optional<Origin> Url::origin() const {
  if (scheme == "blob") {
    if (!opaque_path) return std::nullopt;
    auto inner = parse_url(*opaque_path);
    if (!inner || (inner->scheme != "http" && inner->scheme != "https")) return std::nullopt;
    return inner->origin();
  }
  if (scheme == "file" || !host) return std::nullopt;
  if (!is_special() && host->empty()) return std::nullopt;
  return Origin{scheme, *host, port};
}

std::string Url::origin_text() const {
  auto o = origin();
  return o ? o->serialize() : "null";
}

// For parsed URLs the port is present only when it differs from the scheme default, since the
// parser drops default ports.
std::string Origin::serialize() const {
  std::string out = scheme + "://" + host;
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  return out;
}

Result<Url> parse_url(std::string_view raw) {
  // Strip leading and trailing C0 controls and spaces, drop tabs and newlines, repair invalid UTF-8.
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!raw.empty() && is_c0_or_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && is_c0_or_space(raw.back())) raw.remove_suffix(1);
  std::string cleaned;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  auto parsed = Parser(to_valid_utf8(cleaned)).run();
  if (!parsed) return parsed;
  if (parsed->scheme.empty()) return std::unexpected(ShellError("invalid URL: missing scheme"));
  return parsed;
}

// Matches only the exact app scheme and host with no port.
bool is_app_origin(const Url& url) {
  return url.origin() == Origin{std::string(APP_SCHEME), std::string(APP_HOST), std::nullopt};
}

bool is_app_page(std::string_view page_url) {
  // Every call from a page asks about the same page: each thread keeps its last answer (for a page address of
  // ordinary length, so no huge one stays held).
  constexpr std::size_t KEPT_LENGTH = 4096;
  thread_local std::string last_page;
  thread_local bool last_answer = false;
  // An empty cached page never matches, so an empty address is parsed every time.
  if (!last_page.empty() && page_url == last_page) return last_answer;
  auto url = parse_url(page_url);
  const bool answer = url && is_app_origin(*url);
  // Longer addresses are answered but not cached, leaving the previous entry in place.
  if (page_url.size() <= KEPT_LENGTH) {
    last_page.assign(page_url);
    last_answer = answer;
  }
  return answer;
}

// Only file URLs without an opaque path and with no host, an empty host or "localhost" map to a
// path.
std::optional<std::filesystem::path> file_url_to_path(const Url& url) {
  if (url.scheme != "file" || url.opaque_path) return std::nullopt;
  if (url.host && !url.host->empty() && *url.host != "localhost") return std::nullopt;
  std::string path;
  for (const auto& segment : url.path) {
    auto decoded = percent_decode(segment);
    // A decoded '/' would merge segments and a NUL cannot appear in a path, so %2F or %00 inside a
    // segment gives nullopt.
    if (decoded.find('/') != std::string::npos || decoded.find('\0') != std::string::npos) return std::nullopt;
    path += '/';
    path += decoded;
  }
  // A URL with no segments maps to the root.
  if (path.empty()) path = "/";
  return std::filesystem::path(path);
}

std::string file_url_from_path(const std::filesystem::path& path) {
  std::string out = "file://";
  for (char c : path.string()) {
    // "%" would start an escape, "\\" separates segments in file URLs and "|" may end a drive letter.
    if (c == '%' || c == '\\' || c == '|') {
      static constexpr char digits[] = "0123456789ABCDEF";
      const auto u = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(digits[u >> 4]);
      out.push_back(digits[u & 0xf]);
    } else {
      append_encoded(out, c, EncodeSet::Path);
    }
  }
  return out;
}

}  // namespace shell

namespace shell {

// Splits on '&', skips empty pieces and keeps only each key; for example "a=1&&tok&b=" gives
// "a=<redacted>&<redacted>&b=<redacted>".
std::string redact_query(std::string_view query) {
  std::string out;
  while (true) {
    const auto end = query.find('&');
    const auto piece = query.substr(0, end);
    if (!piece.empty()) {
      if (!out.empty()) out += '&';
      // Without "=" the whole piece may be the secret (a bare token), so none of it is shown.
      const auto equals = piece.find('=');
      out += equals == std::string_view::npos ? std::string("<redacted>")
                                              : std::string(piece.substr(0, equals)) + "=<redacted>";
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return out;
}

// Rebuilds the text from scheme, host and path only, so credentials, port and fragment are not
// shown; an unparseable input gives nullopt and an empty query is left out.
std::optional<std::string> redact_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return std::nullopt;
  std::string out = url->scheme + "://" + url->host.value_or("") + url->pathname();
  if (url->query && !url->query->empty()) out += "?" + redact_query(*url->query);
  return out;
}

}  // namespace shell
