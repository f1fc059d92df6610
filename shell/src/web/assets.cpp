/*
 * Locates compiled-in assets by path through a minimal perfect hash and inflates their
 * Brotli-compressed bytes. build_perfect_hash turns a key list into a seed, one displacement per
 * bucket and the slot of each key. slot_of recomputes the same hash and displacement to land on a
 * single slot, and the catalogue confirms a hit by comparing the stored path there. Page script
 * hashes are found through a second index of the same kind.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <numeric>

namespace shell {

// The seed alters the starting value, so seed 0 gives plain FNV-1a before the finaliser.
// build_perfect_hash tries seeds in turn until one spreads the keys.
std::uint64_t asset_key_hash(std::string_view key, std::uint64_t seed) noexcept {
  // FNV-1a over the bytes, then a 64-bit finaliser so that every output bit depends on every input bit.
  std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

namespace {

// The three values that a key's hash gives an index: its bucket, and two offsets that place
// combines with the bucket's displacement.
struct HashParts {
  std::size_t bucket;
  std::uint32_t f1;
  std::uint32_t f2;
};

// The bucket comes from the top 24 bits, f1 from the low 20 bits and f2 from the 20 bits above
// those, each reduced to its range, so the three draw on separate bits.
HashParts hash_parts(std::uint64_t h, std::size_t buckets, std::size_t slots) {
  return HashParts{static_cast<std::size_t>((h >> 40) % buckets), static_cast<std::uint32_t>((h & 0xfffff) % slots),
                   static_cast<std::uint32_t>(((h >> 20) & 0xfffff) % slots)};
}

// Splits the displacement into a multiplier of f2 and an added step. For 7 slots, displacement 10
// gives d0 = 1 and d1 = 3; with f1 = 2 and f2 = 5 the slot is (2 + 5 + 3) % 7 = 3. Displacements
// below slots squared reach every pair.
std::size_t place(const HashParts& parts, std::uint32_t displacement, std::size_t slots) {
  const std::uint64_t d0 = displacement / slots;
  const std::uint64_t d1 = displacement % slots;
  return static_cast<std::size_t>((parts.f1 + d0 * parts.f2 + d1) % slots);
}

// About four keys per bucket and at least one bucket: 7 keys give (7 + 3) / 4 = 2 buckets, and 0
// keys give 1.
std::size_t bucket_count(std::size_t keys) { return std::max<std::size_t>(1, (keys + 3) / 4); }

}  // namespace

// An empty index answers slot 0, and callers still check the stored path at that slot.
std::size_t PerfectHashIndex::slot_of(std::string_view key) const noexcept {
  if (slot_count == 0 || displacements.empty()) return 0;
  const auto parts = hash_parts(asset_key_hash(key, seed), displacements.size(), slot_count);
  return place(parts, displacements[parts.bucket], slot_count);
}

Result<PerfectHashLayout> build_perfect_hash(const std::vector<std::string>& keys) {
  const std::size_t n = keys.size();
  // Capping keys at 0xffff keeps n * n, the bound on displacements tried, within the uint32_t they
  // are stored in.
  if (n > 0xffff) return fail("too many keys for the perfect-hash map");
  {
    // Equal keys always hash alike and could never take different slots, so they are rejected
    // before the search.
    std::vector<std::string_view> sorted(keys.begin(), keys.end());
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return fail("duplicate key in perfect-hash map");
  }
  PerfectHashLayout layout;
  // No keys gives a default layout with no displacements, which slot_of treats as empty.
  if (n == 0) return layout;
  const std::size_t buckets = bucket_count(n);
  // Up to 1000 seeds are tried, and each one starts the placement over from nothing.
  for (std::uint64_t seed = 0; seed < 1000; ++seed) {
    std::vector<HashParts> parts(n);
    std::vector<std::vector<std::size_t>> members(buckets);
    for (std::size_t i = 0; i < n; ++i) {
      parts[i] = hash_parts(asset_key_hash(keys[i], seed), buckets, n);
      members[parts[i].bucket].push_back(i);
    }
    std::vector<std::size_t> order(buckets);
    std::iota(order.begin(), order.end(), 0);
    // The largest buckets go first, while many slots are still free. The stable sort keeps ties in
    // index order, so the same keys always give the same layout.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });
    std::vector<bool> taken(n, false);
    std::vector<std::uint32_t> displacements(buckets, 0);
    std::vector<std::size_t> slot_of_key(n);
    bool ok = true;
    for (std::size_t b : order) {
      // Buckets are sorted by size, so the first empty bucket means all later ones are empty too;
      // their displacement stays 0.
      if (members[b].empty()) break;
      bool placed = false;
      // Every displacement below n * n is tried, so every (d0, d1) pair that place can form is
      // tried.
      for (std::uint64_t d = 0; d < static_cast<std::uint64_t>(n) * n && !placed; ++d) {
        std::vector<std::size_t> slots;
        bool clash = false;
        for (std::size_t key : members[b]) {
          const std::size_t slot = place(parts[key], static_cast<std::uint32_t>(d), n);
          // A slot clashes if an earlier bucket holds it or another key of this bucket has just
          // claimed it.
          if (taken[slot] || std::find(slots.begin(), slots.end(), slot) != slots.end()) {
            clash = true;
            break;
          }
          slots.push_back(slot);
        }
        if (clash) continue;
        // Slots are marked only once the whole bucket fits, so a failed displacement leaves
        // nothing behind.
        for (std::size_t k = 0; k < slots.size(); ++k) {
          taken[slots[k]] = true;
          slot_of_key[members[b][k]] = slots[k];
        }
        displacements[b] = static_cast<std::uint32_t>(d);
        placed = true;
      }
      // One bucket with no free placement fails the seed, and the next seed rehashes every key.
      if (!placed) {
        ok = false;
        break;
      }
    }
    if (ok) {
      layout.seed = seed;
      layout.displacements = std::move(displacements);
      // slot_of_key[i] is the slot of keys[i]. With n keys in n slots, it is a permutation of 0 to
      // n - 1.
      layout.slot_of_key = std::move(slot_of_key);
      return layout;
    }
  }
  return fail("no perfect-hash layout found");
}

const AssetEntry* AssetCatalogue::find(std::string_view path) const noexcept {
  if (tables_.files.empty()) return nullptr;
  const std::size_t slot = tables_.file_index.slot_of(path);
  // Guards an index whose slot count exceeds the table.
  if (slot >= tables_.files.size()) return nullptr;
  const AssetEntry& entry = tables_.files[slot];
  // Every string maps to some slot, so only the stored path tells a hit from a miss.
  return entry.path == path ? &entry : nullptr;
}

std::optional<std::vector<std::uint8_t>> AssetCatalogue::get(std::string_view path) const {
  const AssetEntry* entry = find(path);
  if (!entry) return std::nullopt;
  // A stream that fails to inflate to exactly its stored size reads as absent, just like a missing
  // path.
  return brotli_decompress(entry->compressed, entry->size);
}

std::span<const CspHash> AssetCatalogue::page_script_hashes(std::string_view path) const noexcept {
  if (tables_.pages.empty()) return {};
  const std::size_t slot = tables_.page_index.slot_of(path);
  if (slot >= tables_.pages.size() || tables_.pages[slot].path != path) return {};
  return tables_.pages[slot].hashes;
}

// Global hashes come first, then the page's own, and the header keeps this order.
std::vector<CspHash> AssetCatalogue::script_hashes(std::string_view path) const {
  std::vector<CspHash> out(tables_.global_hashes.begin(), tables_.global_hashes.end());
  const auto page = page_script_hashes(path);
  out.insert(out.end(), page.begin(), page.end());
  return out;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::string_view compressed, std::size_t expected_size) {
  // The stored size fixes the buffer, so the stream is decoded in one call into exactly that many
  // bytes.
  std::vector<std::uint8_t> out(expected_size);
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::size_t available_in = compressed.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::size_t available_out = out.size();
  std::uint8_t* next_out = out.data();
  BrotliDecoderResult result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                                             &next_out, nullptr);
  // A full buffer with the decoder still asking for room is ambiguous: the stream may end right
  // there, or it may go on.
  if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && available_out == 0) {
    // More output than the stored size means the stream is not the stored file.
    std::uint8_t probe = 0;
    std::uint8_t* probe_out = &probe;
    std::size_t probe_available = 1;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &probe_available, &probe_out, nullptr);
    // A byte written to the probe means the stream is longer than stored. Otherwise the probe
    // call's own result stands, and it is success only if the stream has ended.
    if (probe_available == 0) result = BROTLI_DECODER_RESULT_ERROR;
  }
  BrotliDecoderDestroyInstance(state);
  // Success also needs the buffer exactly filled and every input byte used, so a short stream and
  // trailing bytes both fail.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_out != 0 || available_in != 0) return std::nullopt;
  return out;
}

}  // namespace shell
