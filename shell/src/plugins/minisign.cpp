/*
 * Checks minisign signatures with libsodium functions bound at run time from a shared library.
 * verify splits the signature file into lines and decodes the signature line. It checks the
 * algorithm tag and the key id, then Ed25519 over the data or over its BLAKE2b hash. Last, it
 * checks the global signature over the signature bytes followed by the trusted comment. It returns
 * that comment only when both checks pass. parse_public_key reads a key file the same way, and
 * trusted_field picks one named value out of a returned comment. Failures come back as error
 * texts.
 */
#include "plugins/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "shell/format.hpp"
#include "system/loaded_library.hpp"

namespace shell::minisign {
namespace {

constexpr std::string_view UNTRUSTED = "untrusted comment:";
constexpr std::string_view TRUSTED = "trusted comment: ";
// In both the key line and the signature line, the key id follows the two-byte algorithm tag.
constexpr std::size_t KEY_ID_BYTES = 8;

// Lines without their line ends; a final line end is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // For "a\r\nb" the first line is "a" once the carriage return is dropped, and "b" is taken
    // even though no line end follows it.
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// libsodium is loaded by the first signature check rather than at start-up.
struct Sodium {
  decltype(::sodium_base642bin)* base642bin = nullptr;
  decltype(::crypto_generichash)* generichash = nullptr;
  decltype(::crypto_sign_verify_detached)* sign_verify_detached = nullptr;
};

std::expected<Sodium, std::string> load_sodium() {
  auto library = detail::LoadedLibrary::open(SHELL_SODIUM_LIBRARY);
  if (!library) return std::unexpected(library.error());
  Sodium api;
  decltype(::sodium_init)* init = nullptr;
  library->bind(init, "sodium_init");
  library->bind(api.base642bin, "sodium_base642bin");
  library->bind(api.generichash, "crypto_generichash");
  library->bind(api.sign_verify_detached, "crypto_sign_verify_detached");
  // A failed bind is reported here, before any bound function is called.
  if (auto bound = library->bound(); !bound) return std::unexpected(bound.error());
  // sodium_init returns a negative value on failure; 0 and 1 (already started) both pass.
  if (init() < 0) return std::unexpected("the crypto library cannot start");
  return api;
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  // Decoded base64 is never longer than its text, so text.size() bytes is enough room; length then
  // trims it.
  std::string decoded(text.size(), '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  auto api = detail::load_once<load_sodium>();
  if (!api) return std::unexpected(api.error());
  // end must reach the end of the text. Decoding stops at the first character it cannot take, and
  // no characters are ignored, so a partial decode is refused.
  if ((*api)->base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::unexpected("not standard base64");
  decoded.resize(length);
  return decoded;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view file) {
  auto lines = lines_of(file);
  if (lines.size() < 2 || !lines[0].starts_with(UNTRUSTED)) return std::unexpected("the key file has no comment line");
  // A single empty line after the key, as from "a\nb\n\n", is tolerated; any other third line is
  // refused.
  if (lines.size() > 2 && !(lines.size() == 3 && lines[2].empty()))
    return std::unexpected("the key file has more than two lines");
  auto decoded = decode_base64(lines[1]);
  if (!decoded) return std::unexpected(shell::format("the key line is {}", decoded.error()));
  PublicKey key;
  // 2 + 8 + 32 = 42 bytes: the tag "Ed", the key id and the Ed25519 public key.
  if (decoded->size() != 2 + key.key_id.size() + key.key.size() || !decoded->starts_with("Ed"))
    return std::unexpected("the key line is not an Ed25519 minisign key");
  std::memcpy(key.key_id.data(), decoded->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), decoded->data() + 2 + key.key_id.size(), key.key.size());
  return key;
}

std::expected<std::string, std::string> verify(const PublicKey& key, std::string_view signature_file,
                                               std::string_view data) {
  auto api = detail::load_once<load_sodium>();
  if (!api) return std::unexpected(api.error());
  auto lines = lines_of(signature_file);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED) || !lines[2].starts_with(TRUSTED))
    return std::unexpected("the signature is not in the minisign format");

  auto signature = decode_base64(lines[1]);
  // 2 + 8 + 64 = 74 bytes: the tag, the key id and the Ed25519 signature.
  if (!signature || signature->size() != 2 + KEY_ID_BYTES + crypto_sign_BYTES)
    return std::unexpected("the signature line is not a minisign signature");
  const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return std::unexpected("the signature's algorithm is unknown");
  // A matching id alone proves nothing, since it can be copied; the Ed25519 check below is what
  // ties the signature to key.key.
  if (std::memcmp(signature->data() + 2, key.key_id.data(), KEY_ID_BYTES) != 0)
    return std::unexpected("the signature was made with another key");
  const auto* ed25519 = bytes(*signature) + 2 + KEY_ID_BYTES;

  int checked = -1;
  if (algorithm == "ED") {
    // With "ED" the signed message is the unkeyed BLAKE2b hash of the data,
    // crypto_generichash_BYTES_MAX (64) bytes long, not the data itself.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    (*api)->generichash(hash, sizeof hash, bytes(data), data.size(), nullptr, 0);
    checked = (*api)->sign_verify_detached(ed25519, hash, sizeof hash, key.key.data());
  } else {
    checked = (*api)->sign_verify_detached(ed25519, bytes(data), data.size(), key.key.data());
  }
  if (checked != 0) return std::unexpected("the signature does not match the file");

  // The global signature covers the file's signature and the trusted comment together.
  const std::string_view trusted = lines[2].substr(TRUSTED.size());
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES)
    return std::unexpected("the trusted comment's signature is not a signature");
  // The message is the 64 raw signature bytes followed by the comment text, without the "trusted
  // comment: " prefix or a line end.
  std::string signed_part(reinterpret_cast<const char*>(ed25519), crypto_sign_BYTES);
  signed_part += trusted;
  if ((*api)->sign_verify_detached(bytes(*global), bytes(signed_part), signed_part.size(), key.key.data()) != 0)
    return std::unexpected("the trusted comment does not match its signature");
  return std::string(trusted);
}

std::expected<std::string, std::string> trusted_field(std::string_view trusted_comment, std::string_view name) {
  // The colon is part of the prefix, and a field must start with it, so neither "versions:1" nor
  // "myversion:1" matches "version".
  std::string prefix = std::string(name) + ":";
  std::optional<std::string> found;
  while (!trusted_comment.empty()) {
    auto start = trusted_comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    trusted_comment.remove_prefix(start);
    // Fields end at the next blank or tab; runs of them are skipped by the find_first_not_of
    // above.
    auto end = trusted_comment.find_first_of(" \t");
    auto field = trusted_comment.substr(0, end);
    if (field.starts_with(prefix)) {
      // A repeated name is an error rather than first-wins or last-wins, so an ambiguous comment
      // never yields a value.
      if (found) return std::unexpected(shell::format("the trusted comment names `{}` twice", name));
      found = std::string(field.substr(prefix.size()));
    }
    if (end == std::string_view::npos) break;
    trusted_comment.remove_prefix(end);
  }
  if (!found) return std::unexpected(shell::format("the trusted comment has no `{}`", name));
  return *found;
}

}  // namespace shell::minisign
