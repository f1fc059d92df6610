#pragma once
// The texts of the bridge's message channel: what the bridge world sends and what it gets back.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "shell/command.hpp"

namespace shell::gtk {

// Byte bodies above this size travel on the scheme: below it a text message with its reply is quicker than
// a request with its response, above it the scheme's raw bytes are (the bridge benchmark's crossover: about
// even at 4 KiB, the scheme ahead from 16 KiB on).
inline constexpr std::size_t SCHEME_BODY_THRESHOLD = 8 * 1024;
// The largest byte body a call or a reply may carry, either way.
inline constexpr std::size_t MAX_BODY_BYTES = 16 * 1024 * 1024;

// The length of the page's call secret, which starts every call's text.
inline constexpr std::size_t CALL_SECRET_LENGTH = 64;

struct BridgeMessage {
  enum class Kind { Call, Key, CallSecret };
  Kind kind = Kind::Call;
  std::string name;
  CommandBody body;
};

// A message is one text: a call is "j" + the percent-encoded command name + "\n" + the JSON text of the
// arguments, or "b" + the name + "\n" + the bytes (one character per byte); the bridge world asks for the
// page's key with "k" and for its call secret with "s". The error says what is wrong.
std::expected<BridgeMessage, std::string> read_bridge_message(std::string_view text);

// The reply text: "v" + JSON text, "e" + a rejection's text, "b" + bytes (one character per byte),
// "t" + a ticket for bytes that wait on the scheme, "k" + the page's key, "s" + its call secret.
std::string json_reply_text(const Json& value);
std::string rejection_reply_text(std::string_view text);
std::string bytes_reply_text(const Bytes& bytes);
std::string ticket_reply_text(std::string_view ticket);
std::string key_reply_text(std::string_view key);
std::string call_secret_reply_text(std::string_view secret);

// The command name of a scheme path's last part (percent-encoded); nothing when it does not decode.
std::optional<std::string> decode_command_name(std::string_view encoded);

std::string body_too_large_text();
std::string reply_too_large_text(std::size_t size);

}  // namespace shell::gtk
