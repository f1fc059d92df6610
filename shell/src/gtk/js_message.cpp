/*
 * Converts the bridge channel's texts to and from structured values. read_bridge_message splits an
 * incoming text by its first character into a key request, a call-secret request or a command
 * call. For a call it decodes the percent-encoded name with decode_command_name and reads the
 * payload either as JSON or, through bytes_of_text, as one character per byte. Each reply builder
 * puts one letter in front of its payload, and bytes_reply_text writes bytes in the same
 * one-character-per-byte form that bytes_of_text reads back.
 */
#include "gtk/js_message.hpp"

#include "shell/format.hpp"

namespace shell::gtk {
namespace {

// Returns the value of one hexadecimal digit in either case, or -1 for any other character, which
// decode_command_name treats as a failure.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The engine hands the message over as UTF-8; each character stands for one byte, so only U+0000 to U+00FF
// may appear.
std::optional<Bytes> bytes_of_text(std::string_view text) {
  Bytes bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      bytes.push_back(lead);
      continue;
    }
    // Only lead bytes 0xC2 and 0xC3 encode U+0080 to U+00FF; any other lead, or a lead at the very
    // end, rejects the whole text. Example: "é" arrives as C3 A9 and becomes ((0xC3 & 0x03) << 6)
    // | (0xA9 & 0x3F) = 0xC0 | 0x29 = 0xE9.
    if ((lead != 0xC2 && lead != 0xC3) || i + 1 >= text.size()) return std::nullopt;
    const auto next = static_cast<unsigned char>(text[++i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(((lead & 0x03) << 6) | (next & 0x3F)));
  }
  return bytes;
}

}  // namespace

std::optional<std::string> decode_command_name(std::string_view encoded) {
  std::string name;
  name.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      name.push_back(encoded[i]);
      continue;
    }
    // A "%" needs two more characters: for "%4" (size 2), i + 2 is 2, which is not below the size,
    // so decoding fails; "%41" gives 4 * 16 + 1 = 65, the character "A".
    if (i + 2 >= encoded.size()) return std::nullopt;
    const int high = hex_digit(encoded[i + 1]);
    const int low = hex_digit(encoded[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    name.push_back(static_cast<char>(high * 16 + low));
    // Skips the two digits just read; the loop's ++i then steps past the second one.
    i += 2;
  }
  return name;
}

std::expected<BridgeMessage, std::string> read_bridge_message(std::string_view text) {
  // The key and secret requests match only as whole one-letter texts; "k" followed by anything
  // else falls through and is rejected below as not a command call.
  if (text == "k") return BridgeMessage{BridgeMessage::Kind::Key, {}, Json::object()};
  if (text == "s") return BridgeMessage{BridgeMessage::Kind::CallSecret, {}, Json::object()};
  const auto newline = text.find('\n');
  if (text.empty() || (text[0] != 'j' && text[0] != 'b') || newline == std::string_view::npos)
    return std::unexpected("the message is not a command call");
  // The name is everything between the prefix letter and the first newline, so it may be empty;
  // any later newlines belong to the payload.
  auto name = decode_command_name(text.substr(1, newline - 1));
  if (!name) return std::unexpected("the command name is not a string");
  const auto payload = text.substr(newline + 1);
  if (text[0] == 'b') {
    auto bytes = bytes_of_text(payload);
    if (!bytes) return std::unexpected("the command's bytes are malformed");
    return BridgeMessage{BridgeMessage::Kind::Call, std::move(*name), std::move(*bytes)};
  }
  // Arguments travel as JSON text, which keeps the order of their keys.
  auto parsed = parse_json(payload);
  if (!parsed) return std::unexpected("the command arguments are not JSON: " + parsed.error());
  // A JSON null payload counts as no arguments and becomes an empty object; arrays, strings and
  // numbers are refused.
  if (parsed->is_null()) *parsed = Json::object();
  if (!parsed->is_object()) return std::unexpected("the command arguments must be an object or bytes");
  return BridgeMessage{BridgeMessage::Kind::Call, std::move(*name), std::move(*parsed)};
}

std::string json_reply_text(const Json& value) {
  std::string reply = "v";
  // Compact output without ASCII escaping; invalid UTF-8 in strings is replaced instead of raising
  // an error.
  reply += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return reply;
}

std::string rejection_reply_text(std::string_view text) {
  std::string reply = "e";
  reply.append(text);
  return reply;
}

std::string bytes_reply_text(const Bytes& bytes) {
  std::string reply;
  // In the worst case every byte is 0x80 or above and takes two characters, plus one character for
  // the prefix.
  reply.reserve(1 + bytes.size() * 2);
  reply.push_back('b');
  for (const auto byte : bytes) {
    if (byte < 0x80) {
      reply.push_back(static_cast<char>(byte));
    } else {
      // Mirrors bytes_of_text: 0xE9 becomes 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9, the UTF-8 form
      // of U+00E9.
      reply.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      reply.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return reply;
}

std::string ticket_reply_text(std::string_view ticket) {
  std::string reply = "t";
  reply.append(ticket);
  return reply;
}

std::string key_reply_text(std::string_view key) {
  std::string reply = "k";
  reply.append(key);
  return reply;
}

std::string call_secret_reply_text(std::string_view secret) {
  std::string reply = "s";
  reply.append(secret);
  return reply;
}

std::string body_too_large_text() {
  return shell::format("the command body is larger than the limit of {} bytes", MAX_BODY_BYTES);
}

std::string reply_too_large_text(std::size_t size) {
  // Reports the refused reply's size together with the limit that calls and replies share.
  return shell::format("the reply of {} bytes is larger than the limit of {} bytes", size, MAX_BODY_BYTES);
}

}  // namespace shell::gtk
