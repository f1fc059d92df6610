#pragma once
// Signatures in the minisign format, checked with libsodium: Ed25519 over the file's bytes (legacy, "Ed") or over
// their BLAKE2b-512 hash (prehashed, "ED"), and a global signature that binds the trusted comment to it.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace shell::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The two lines of a public key file: "untrusted comment: …", then the key in base64.
std::expected<PublicKey, std::string> parse_public_key(std::string_view file);

// Checks a signature file (four lines: untrusted comment, signature, "trusted comment: …", global signature)
// over exactly `data`. Gives the trusted comment's text, which only a holder of the secret key can have written.
std::expected<std::string, std::string> verify(const PublicKey& key, std::string_view signature_file,
                                               std::string_view data);

// The value of the "name:value" field in a trusted comment whose fields are separated by blanks or tabs.
std::expected<std::string, std::string> trusted_field(std::string_view trusted_comment, std::string_view name);

// Standard base64 (RFC 4648), the whole text or nothing.
std::expected<std::string, std::string> decode_base64(std::string_view text);

}  // namespace shell::minisign
