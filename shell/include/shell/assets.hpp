#pragma once
// The compiled-in catalogue of the web application's files and the server of the custom scheme.
// File contents stay Brotli-compressed in the executable's read-only data; nothing is read from disk.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/csp.hpp"
#include "shell/error.hpp"

namespace shell {

struct AppContext;

// Pages may carry this text (e.g. in a script element's nonce attribute); each occurrence is replaced by a
// fresh nonce that the page's policy allows.
inline constexpr std::string_view CSP_NONCE_PLACEHOLDER = "__KESTRELON_CSP_NONCE__";

enum class CspHashKind { Script, Style };

// One content-security-policy source for a digest: "'sha256-" + 44 characters of base64 + "'".
struct CspHash {
  CspHashKind kind = CspHashKind::Script;
  std::string_view text;

  bool operator==(const CspHash&) const = default;
};

// Hash and displace: each key hashes once into a bucket, and the bucket's displacement places it in its own
// slot, so a lookup is one hash and one key comparison.
std::uint64_t asset_key_hash(std::string_view key, std::uint64_t seed) noexcept;

struct PerfectHashIndex {
  std::uint64_t seed = 0;
  std::span<const std::uint32_t> displacements;  // one per bucket
  std::size_t slot_count = 0;

  std::size_t slot_of(std::string_view key) const noexcept;
};

struct PerfectHashLayout {
  std::uint64_t seed = 0;
  std::vector<std::uint32_t> displacements;
  std::vector<std::size_t> slot_of_key;  // slot of keys[i]
};

// Build-time construction; the keys must be distinct.
Result<PerfectHashLayout> build_perfect_hash(const std::vector<std::string>& keys);

struct AssetEntry {
  std::string_view path;        // "/" + the file's path in the export
  std::string_view compressed;  // Brotli stream; identical streams share storage
  std::size_t size = 0;         // bytes after decompression
};

struct PageScriptHashes {
  std::string_view path;
  std::span<const CspHash> hashes;  // the page's inline scripts, in page order
};

// Views of the generated static tables; slots are in perfect-hash order.
struct AssetTables {
  PerfectHashIndex file_index;
  std::span<const AssetEntry> files;
  std::span<const CspHash> global_hashes;  // one per script file, sorted, distinct
  PerfectHashIndex page_index;
  std::span<const PageScriptHashes> pages;
};

class AssetCatalogue {
 public:
  AssetCatalogue() = default;
  explicit AssetCatalogue(AssetTables tables) : tables_(tables) {}

  // The stored entry of a path; allocates nothing.
  const AssetEntry* find(std::string_view path) const noexcept;
  // The file's bytes, decompressed anew; nothing when absent or when the stored stream is corrupt.
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;
  // Every path with its compressed bytes.
  std::span<const AssetEntry> entries() const noexcept { return tables_.files; }
  // The global script hashes followed by the page's own (none for a path without an entry).
  std::vector<CspHash> script_hashes(std::string_view path) const;
  std::span<const CspHash> global_script_hashes() const noexcept { return tables_.global_hashes; }
  std::span<const CspHash> page_script_hashes(std::string_view path) const noexcept;

 private:
  AssetTables tables_;
};

// Decompresses one Brotli stream that must yield exactly `expected_size` bytes.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::string_view compressed, std::size_t expected_size);

struct AssetResponse {
  std::string path;       // the catalogue path that was served
  std::string mime_type;
  std::vector<std::uint8_t> body;
  std::optional<std::string> content_security_policy;  // header value, pages only
};

// The policy settings that the server applies to pages.
struct PagePolicy {
  const ContentSecurityPolicy* policy = nullptr;  // none: pages are served without the header
  std::span<const std::string> exempt_directives;
};

// Serves request paths (the URL's path, without query or fragment) of the custom scheme. A page's policy work
// (checking its text, finding its nonce placeholders, writing its header) is done on its first request and
// kept, so a page then costs its decompression and its fresh nonces. Safe from any thread.
class AssetServer {
 public:
  AssetServer(AssetCatalogue catalogue, PagePolicy policy) : catalogue_(catalogue), policy_(policy) {}
  // Fails only when neither the path nor any fallback, the entry page included, is in the catalogue.
  Result<AssetResponse> serve(std::string_view request_path) const;

 private:
  struct PreparedPage;
  std::shared_ptr<const PreparedPage> prepared(const std::string& path, std::string_view text) const;

  AssetCatalogue catalogue_;
  PagePolicy policy_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::shared_ptr<const PreparedPage>, std::less<>> pages_;
};

// One request served without keeping anything.
Result<AssetResponse> serve_asset(const AssetCatalogue& catalogue, const PagePolicy& policy,
                                  std::string_view request_path);
Result<AssetResponse> serve_asset(const AppContext& context, std::string_view request_path);

// Step 1 of serving: trailing "/" dropped, percent-decoded (invalid UTF-8 replaced), empty → "index.html",
// one leading "/" dropped.
std::string decode_request_path(std::string_view request_path);
// Content type from the requested (decoded) path and the bytes found.
std::string asset_mime_type(std::string_view requested_path, std::span<const std::uint8_t> bytes);

}  // namespace shell
