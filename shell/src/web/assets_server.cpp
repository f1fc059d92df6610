/*
 * Serves compiled-in assets by request path. The path is percent-decoded into a catalogue key,
 * tried with its fallbacks, and typed by extension or leading bytes. HTML pages under a content
 * security policy also get fresh nonces: each nonce placeholder in a page is replaced by a random
 * decimal number, and the same number joins script-src as a nonce source next to the page's script
 * hashes. AssetServer keeps, for each served path, the repaired text, the placeholder offsets and
 * the header split where the nonces go, so each later request only draws numbers and splices them
 * in.
 */
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "assets_internal.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/log.hpp"

namespace shell {
namespace {

constexpr std::string_view LOG_TARGET = "shell::assets";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that passed is_hex. OR-ing with 0x20 lowers an ASCII letter, so 'B' and 'b'
// both give 11.
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Copies valid UTF-8 sequences, and puts the three-byte replacement sequence in place of each byte
// that does not start one.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The sequence length comes from the lead byte; a continuation byte or a byte above 0xf7 gets
    // 0 and is invalid.
    std::size_t len = b0 < 0x80 ? 1 : (b0 & 0xe0) == 0xc0 ? 2 : (b0 & 0xf0) == 0xe0 ? 3 : (b0 & 0xf8) == 0xf0 ? 4 : 0;
    bool valid = len > 0 && i + len <= s.size();
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      valid = (b & 0xc0) == 0x80;
      cp = (cp << 6) | (b & 0x3f);
    }
    if (valid) {
      // Rejects overlong forms, code points past 0x10ffff and surrogates. For example, 0xc0 0x80
      // decodes to 0, which is below the 0x80 minimum for two bytes.
      static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = cp >= min_for_len[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (valid) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      // Only the bad lead byte is replaced, so the bytes after it are read again. In the test page
      // that follows caf with a lone lead byte, that byte expects continuation bytes, meets a
      // space, and only it is replaced while the space is kept.
      ++i;
    }
  }
  return out;
}

// Lowers only ASCII letters and leaves every other byte as it is.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The length is checked before memcmp, so a file shorter than the offset plus the signature never
// matches.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic, std::size_t offset = 0) {
  return bytes.size() >= offset + magic.size() &&
         std::memcmp(bytes.data() + offset, magic.data(), magic.size()) == 0;
}

// The type that a file's leading bytes show, for binary formats only.
std::optional<std::string_view> sniff_type(std::span<const std::uint8_t> b) {
  using namespace std::literals;
  if (starts_with(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with(b, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts_with(b, "GIF87a"sv) || starts_with(b, "GIF89a"sv)) return "image/gif";
  // Both RIFF types also need their form name at offset 8.
  if (starts_with(b, "RIFF"sv) && starts_with(b, "WEBP"sv, 8)) return "image/webp";
  if (starts_with(b, "RIFF"sv) && starts_with(b, "WAVE"sv, 8)) return "audio/wav";
  if (starts_with(b, "\0asm"sv)) return "application/wasm";
  if (starts_with(b, "\0\0\1\0"sv)) return "image/vnd.microsoft.icon";
  // BM also needs at least 14 bytes.
  if (starts_with(b, "BM"sv) && b.size() >= 14) return "image/bmp";
  if (starts_with(b, "%PDF-"sv)) return "application/pdf";
  if (starts_with(b, "PK\3\4"sv)) return "application/zip";
  if (starts_with(b, "\x1f\x8b"sv)) return "application/gzip";
  if (starts_with(b, "wOFF"sv)) return "font/woff";
  if (starts_with(b, "wOF2"sv)) return "font/woff2";
  if (starts_with(b, "\0\1\0\0\0"sv)) return "font/ttf";
  if (starts_with(b, "OTTO"sv)) return "font/otf";
  // This signature is checked at offset 4, not at the start.
  if (starts_with(b, "ftyp"sv, 4)) return "video/mp4";
  if (starts_with(b, "\x1a\x45\xdf\xa3"sv)) return "video/webm";
  if (starts_with(b, "OggS"sv)) return "audio/ogg";
  if (starts_with(b, "fLaC"sv)) return "audio/flac";
  if (starts_with(b, "ID3"sv)) return "audio/mpeg";
  return std::nullopt;
}

// Eight random bytes are read as a little-endian integer and written in decimal, so bytes 1 to 8
// give 578437695752307201. The number has at most 20 digits, and a failing source ends the
// process.
std::string make_nonce(detail::EntropySource entropy) {
  std::uint8_t bytes[8];
  if (!entropy(std::span<std::uint8_t>(bytes))) fatal("failed to get random bytes");
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return std::to_string(value);
}

// An exact, case-sensitive match against the exempt list.
bool is_exempt(const PagePolicy& policy, std::string_view directive) {
  return std::find(policy.exempt_directives.begin(), policy.exempt_directives.end(), directive) !=
         policy.exempt_directives.end();
}

// Appends 'self' once, then the nonces, then the hashes, after the directive's own sources. With
// nothing to add the policy is left as it is, so no empty directive appears. A directive the
// policy lacks comes out holding only 'self' and the new sources.
void append_sources(ContentSecurityPolicy& csp, std::string_view name, const std::vector<std::string>& nonces,
                    const std::vector<std::string_view>& hashes) {
  if (nonces.empty() && hashes.empty()) return;
  auto& directive = csp.directive(name);
  if (std::find(directive.sources.begin(), directive.sources.end(), "'self'") == directive.sources.end())
    directive.sources.emplace_back("'self'");
  for (const auto& nonce : nonces) directive.sources.push_back("'nonce-" + nonce + "'");
  for (auto hash : hashes) directive.sources.emplace_back(hash);
}

}  // namespace

namespace detail {

// Loops because getrandom may fill less than asked. An interrupted call is retried, and any other
// error is a failure.
bool system_entropy(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

std::string page_policy_header(const PagePolicy& policy, const std::vector<std::string>& nonces,
                               std::span<const CspHash> hashes) {
  // Works on a copy, so the configured policy is never changed; policy.policy must be set.
  ContentSecurityPolicy csp = *policy.policy;
  if (!is_exempt(policy, "script-src")) {
    std::vector<std::string_view> script_hashes;
    for (const auto& h : hashes)
      if (h.kind == CspHashKind::Script) script_hashes.push_back(h.text);
    append_sources(csp, "script-src", nonces, script_hashes);
  }
  if (!is_exempt(policy, "style-src")) {
    std::vector<std::string_view> style_hashes;
    for (const auto& h : hashes)
      if (h.kind == CspHashKind::Style) style_hashes.push_back(h.text);
    // style-src only takes style hashes, because nonces go to script-src alone.
    append_sources(csp, "style-src", {}, style_hashes);
  }
  return csp.to_header();
}

std::string apply_page_policy(std::string& page_text, const PagePolicy& policy, std::span<const CspHash> hashes,
                              EntropySource entropy) {
  std::vector<std::string> nonces;
  // An exempt script-src keeps its placeholders and gets no nonces, so the entropy source is never
  // called.
  if (!is_exempt(policy, "script-src")) {
    std::string rewritten;
    std::size_t from = 0;
    // One nonce per placeholder, in page order, which matches the order of the nonce sources in
    // the header.
    for (std::size_t at; (at = page_text.find(CSP_NONCE_PLACEHOLDER, from)) != std::string::npos;
         from = at + CSP_NONCE_PLACEHOLDER.size()) {
      nonces.push_back(make_nonce(entropy));
      rewritten.append(page_text, from, at - from);
      rewritten += nonces.back();
    }
    // A page with no placeholder is left untouched rather than rebuilt.
    if (!nonces.empty()) {
      rewritten.append(page_text, from);
      page_text = std::move(rewritten);
    }
  }
  return page_policy_header(policy, nonces, hashes);
}

}  // namespace detail

std::string decode_request_path(std::string_view request_path) {
  // One trailing slash is dropped, so /docs/ looks up docs and its fallbacks.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string decoded;
  decoded.reserve(request_path.size());
  for (std::size_t i = 0; i < request_path.size(); ++i) {
    // Only a full %XX is decoded. A lone %, a bad digit or a cut-off escape is kept as text, as in
    // bad%zz%4. Decoding runs once, so %252e gives %2e.
    if (request_path[i] == '%' && i + 2 < request_path.size() && is_hex(request_path[i + 1]) &&
        is_hex(request_path[i + 2])) {
      decoded.push_back(static_cast<char>(hex_value(request_path[i + 1]) * 16 + hex_value(request_path[i + 2])));
      i += 2;
    } else {
      decoded.push_back(request_path[i]);
    }
  }
  // Decoded bytes may form invalid UTF-8, as %ff%fe does, and each bad byte becomes a replacement
  // sequence.
  std::string path = lossy_utf8(decoded);
  if (path.empty()) return "index.html";
  // Only one leading slash is removed: // becomes the empty key, and /%2F becomes /. Dot segments
  // are kept, so they only match a key stored with them.
  if (path.front() == '/') path.erase(0, 1);
  return path;
}

// Text types follow the extension alone, even over binary content. Next the leading bytes decide,
// then a few more extensions, and anything else is served as HTML. The extension is everything
// after the last dot anywhere in the path, so dir.v2/file compares v2/file and gets the HTML
// default. A path with no dot is compared whole.
std::string asset_mime_type(std::string_view requested_path, std::span<const std::uint8_t> bytes) {
  const auto dot = requested_path.rfind('.');
  const std::string ext = lower_ascii(dot == std::string_view::npos ? requested_path : requested_path.substr(dot + 1));
  if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
  if (ext == "csv") return "text/csv";
  if (ext == "html") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "json") return "application/json";
  if (ext == "jsonld") return "application/ld+json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "txt") return "text/plain";
  if (auto sniffed = sniff_type(bytes)) return std::string(*sniffed);
  if (ext == "bin") return "application/octet-stream";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "mp4") return "video/mp4";
  if (ext == "rtf") return "application/rtf";
  return "text/html";
}

// What a page needs on every request, worked out once: its text's repair, where its placeholders stand, and
// its header cut where the nonces go.
struct AssetServer::PreparedPage {
  bool repaired = false;                  // the page is not valid UTF-8: serve the repaired text
  std::string text;                       // the repaired text, when repaired
  std::vector<std::size_t> placeholders;  // offsets in the served text
  std::vector<std::string> header_parts;  // the header is parts[0] + nonce 1 + parts[1] + ...
};

// Looks up the kept work under the lock but does the work unlocked. If another thread stores the
// same path in the meantime, emplace keeps the first entry, and every caller gets that one.
std::shared_ptr<const AssetServer::PreparedPage> AssetServer::prepared(const std::string& path,
                                                                       std::string_view text) const {
  {
    std::lock_guard lock(mutex_);
    if (auto found = pages_.find(path); found != pages_.end()) return found->second;
  }
  auto page = std::make_shared<PreparedPage>();
  std::string repaired = lossy_utf8(text);
  // Valid text comes back unchanged, so equal strings mean no repair, and the catalogue bytes can
  // be served as they are.
  page->repaired = repaired != text;
  std::vector<std::string> marks;
  if (!is_exempt(policy_, "script-src")) {
    // Offsets are taken in the repaired text, which is the text served; repair can shift them away
    // from the stored bytes.
    for (std::size_t at = 0; (at = repaired.find(CSP_NONCE_PLACEHOLDER, at)) != std::string::npos;
         at += CSP_NONCE_PLACEHOLDER.size())
      page->placeholders.push_back(at);
  }
  // A character that no policy source holds stands for each fresh number; the header is cut there.
  constexpr char MARK = '\x01';
  // One mark per placeholder, so the header is cut into one more part than there are placeholders.
  marks.assign(page->placeholders.size(), std::string(1, MARK));
  // Keyed by the served path, so the hashes and the kept work match the file actually sent, not
  // the request.
  const auto header = detail::page_policy_header(policy_, marks, catalogue_.script_hashes(path));
  std::size_t from = 0;
  for (std::size_t at; (at = header.find(MARK, from)) != std::string::npos; from = at + 1)
    page->header_parts.push_back(header.substr(from, at - from));
  page->header_parts.push_back(header.substr(from));
  if (page->repaired) page->text = std::move(repaired);
  std::lock_guard lock(mutex_);
  return pages_.emplace(path, std::move(page)).first->second;
}

Result<AssetResponse> AssetServer::serve(std::string_view request_path) const {
  const std::string path = decode_request_path(request_path);
  // Tried in order: the exact file, the path plus .html, its folder's index.html, then the root
  // index.html. /about finds /about.html, and an unknown path gets the root page.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  std::optional<std::vector<std::uint8_t>> bytes;
  std::size_t found = 0;
  for (; found < std::size(candidates); ++found) {
    // A stored entry that fails to inflate counts as missing, so the next candidate is tried.
    bytes = catalogue_.get(candidates[found]);
    if (bytes) break;
    if (found + 1 < std::size(candidates)) {
      log_message(LogLevel::Debug, LOG_TARGET,
                  "asset " + candidates[found] + " not found, trying " + candidates[found + 1]);
    }
  }
  // Reached only when even /index.html is absent; the message carries the decoded path.
  if (!bytes) return fail("asset not found: /" + path);

  AssetResponse response;
  response.path = candidates[found];
  // Typed from the requested path, not from the candidate served, so /broken.js served as
  // /index.html still reports text/javascript.
  response.mime_type = asset_mime_type(path, *bytes);
  // Only an HTML response under a non-empty policy gets a header; everything else is sent as
  // stored, with no policy.
  if (!response.path.ends_with(".html") || !policy_.policy || policy_.policy->empty()) {
    response.body = std::move(*bytes);
    return response;
  }
  const auto page = prepared(response.path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  std::span<const std::uint8_t> text = *bytes;
  if (page->repaired) text = std::span(reinterpret_cast<const std::uint8_t*>(page->text.data()), page->text.size());
  std::vector<std::string> nonces;
  nonces.reserve(page->placeholders.size());
  // Fresh numbers are drawn on every request, even though the page work is kept.
  for (std::size_t i = 0; i < page->placeholders.size(); ++i) nonces.push_back(make_nonce(detail::system_entropy));
  // With neither nonces nor repair, the catalogue bytes are the body as they are.
  if (nonces.empty() && !page->repaired) {
    response.body = std::move(*bytes);
  } else {
    // Leaves room for up to 20 digits per nonce, the longest a 64-bit number can be in decimal.
    response.body.reserve(text.size() + nonces.size() * 20);
    std::size_t from = 0;
    for (std::size_t i = 0; i < nonces.size(); ++i) {
      response.body.insert(response.body.end(), text.begin() + static_cast<std::ptrdiff_t>(from),
                           text.begin() + static_cast<std::ptrdiff_t>(page->placeholders[i]));
      response.body.insert(response.body.end(), nonces[i].begin(), nonces[i].end());
      // Skips the placeholder, so copying resumes after it.
      from = page->placeholders[i] + CSP_NONCE_PLACEHOLDER.size();
    }
    response.body.insert(response.body.end(), text.begin() + static_cast<std::ptrdiff_t>(from), text.end());
  }
  // The header is parts[0] + nonce 1 + parts[1] and so on. There are exactly as many nonces as
  // cuts, because both come from the placeholder count.
  std::string header = page->header_parts.front();
  for (std::size_t i = 1; i < page->header_parts.size(); ++i) {
    header += nonces[i - 1];
    header += page->header_parts[i];
  }
  // Set for every HTML page under a policy, even one with no placeholder, so its hashes are still
  // sent.
  response.content_security_policy = std::move(header);
  return response;
}

Result<AssetResponse> serve_asset(const AssetCatalogue& catalogue, const PagePolicy& policy,
                                  std::string_view request_path) {
  // A server built for each call keeps no page work between calls.
  return AssetServer(catalogue, policy).serve(request_path);
}

Result<AssetResponse> serve_asset(const AppContext& context, std::string_view request_path) {
  const auto& security = context.config.security;
  // Takes the configured policy and the exempt directives from the context's security settings.
  return serve_asset(context.assets, PagePolicy{&security.csp, security.csp_modification_exempt}, request_path);
}

}  // namespace shell
