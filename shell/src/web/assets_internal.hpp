#pragma once
// Pieces of the asset server that tests drive directly.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "shell/assets.hpp"

namespace shell::detail {

// Fills the buffer from an entropy source; false when the source fails.
using EntropySource = bool (*)(std::span<std::uint8_t> out);
bool system_entropy(std::span<std::uint8_t> out);

// The page's policy header with the given nonces (in page order) and the page's script hashes.
std::string page_policy_header(const PagePolicy& policy, const std::vector<std::string>& nonces,
                               std::span<const CspHash> hashes);

// Replaces each nonce placeholder in the page by a fresh nonce and returns the page's policy header.
std::string apply_page_policy(std::string& page_text, const PagePolicy& policy, std::span<const CspHash> hashes,
                              EntropySource entropy);

}  // namespace shell::detail
