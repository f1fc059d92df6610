#include <string>

#include <sodium.h>

#include "shell/format.hpp"
#include "shell/plugins.hpp"
#include "shell/url.hpp"

namespace shell {
namespace {

constexpr std::string_view PLUGIN_NAME = "updater";
// A minisign public key: the algorithm "Ed", an 8-byte key id and a 32-byte Ed25519 key.
constexpr std::size_t MINISIGN_KEY_BYTES = 2 + 8 + 32;

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  std::string decoded(text.size(), '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::unexpected("not standard base64");
  decoded.resize(length);
  return decoded;
}

// The two lines of a minisign public key file: a comment, then the key in base64.
std::expected<void, std::string> check_minisign_public_key(std::string_view file) {
  auto newline = file.find('\n');
  if (newline == std::string_view::npos) return std::unexpected("the key file has no key line");
  auto comment = file.substr(0, newline);
  if (!comment.starts_with("untrusted comment:")) return std::unexpected("the key file has no comment line");
  auto key_line = file.substr(newline + 1);
  while (!key_line.empty() && (key_line.back() == '\n' || key_line.back() == '\r')) key_line.remove_suffix(1);
  auto key = decode_base64(key_line);
  if (!key) return std::unexpected(shell::format("the key line is {}", key.error()));
  if (key->size() != MINISIGN_KEY_BYTES || !key->starts_with("Ed"))
    return std::unexpected("the key line is not an Ed25519 minisign key");
  return {};
}

}  // namespace

namespace plugins {

Result<UpdaterSettings> read_updater_config(const Json& entry) {
  auto invalid = [](std::string why) { return fail(shell::format("invalid updater configuration: {}", why)); };
  if (!entry.is_object()) return invalid("not an object");
  auto endpoints = entry.find("endpoints");
  if (endpoints == entry.end() || !endpoints->is_array() || endpoints->size() != 1 ||
      !endpoints->front().is_string())
    return invalid("\"endpoints\" must hold exactly one URL");
  auto endpoint = endpoints->front().get<std::string>();
  auto url = parse_url(endpoint);
  if (!url) return invalid(shell::format("the endpoint is not a URL: {}", url.error().to_string()));
  if (url->scheme != "https" || !url->host || url->host->empty())
    return invalid("the endpoint must be an https URL");

  auto pubkey = entry.find("pubkey");
  if (pubkey == entry.end() || !pubkey->is_string()) return invalid("\"pubkey\" must be a text");
  auto key_file = decode_base64(pubkey->get<std::string>());
  if (!key_file) return invalid(shell::format("\"pubkey\" is {}", key_file.error()));
  if (auto checked = check_minisign_public_key(*key_file); !checked)
    return invalid(shell::format("\"pubkey\": {}", checked.error()));
  return UpdaterSettings{std::move(endpoint), std::move(*key_file)};
}

Plugin updater(Json config) {
  Plugin plugin;
  plugin.name = std::string(PLUGIN_NAME);
  plugin.initialize = [config = std::move(config)](const ShellHandle& app) -> Result<void> {
    auto settings = read_updater_config(config);
    if (!settings) return std::unexpected(settings.error());
    register_managed_state<UpdaterSettings>(app, std::move(*settings));
    return {};
  };
  return plugin;
}

}  // namespace plugins
}  // namespace shell
