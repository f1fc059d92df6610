/*
 * Checks and repairs UTF-8 text. Both public functions walk the text with next_code_point, which
 * either returns one code point or rejects and moves on by one byte. is_valid_utf8 stops at the
 * first rejection; to_valid_utf8 re-encodes each accepted code point and writes U+FFFD for each
 * rejected byte.
 */
#include "shell/utf8.hpp"

#include <optional>

namespace shell {
namespace {

// Decodes one UTF-8 sequence at `i`; returns the code point and advances `i`, or nullopt for an invalid one
// (then `i` advances by one byte).
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // min is the smallest code point that needs len bytes; anything below it is an overlong form.
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return std::nullopt;
  }
  // A sequence cut off by the end of the text drops only its lead byte, so "x\xe2\x82" repairs to
  // "x" and two replacements.
  if (i + len > s.size()) {
    ++i;
    return std::nullopt;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is consumed, so the byte that broke the sequence is examined again as a
    // possible start.
    if ((b & 0xc0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  // Rejects overlong forms, values past U+10FFFF and surrogates: "\xc0\xaf" decodes to 0x2f, which
  // is below min 0x80.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    ++i;
    return std::nullopt;
  }
  i += len;
  return cp;
}

// cp must be at most U+10FFFF; here it only ever receives decoded values or U+FFFD.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (!next_code_point(text, i)) return false;
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The reserve is only a lower bound, since each rejected byte grows to the three bytes of
  // U+FFFD.
  for (std::size_t i = 0; i < text.size();) append_utf8(out, next_code_point(text, i).value_or(U'\xfffd'));
  return out;
}

}  // namespace shell
