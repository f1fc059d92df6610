/*
 * Builds an AssetCatalogue for tests from a map of paths to contents. The paths get a perfect-hash
 * layout, each file is Brotli-compressed into the slot the layout gives its path, and the page
 * index is the layout of an empty key set.
 */
#include "gtk/test_catalogue.hpp"

#include <brotli/encode.h>

#include <stdexcept>

namespace shell::gtk::testing {
namespace {

std::string compress(const std::string& bytes) {
  // The buffer starts at the worst-case size Brotli reports; size goes in as that room and comes
  // back as the number of bytes written, and the string is cut down to it.
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

}  // namespace

TestCatalogue::TestCatalogue(const std::map<std::string, std::string>& files) {
  std::vector<std::string> keys;
  for (const auto& [path, bytes] : files) keys.push_back(path);
  auto layout = build_perfect_hash(keys);
  if (!layout) throw std::runtime_error(layout.error().to_string());
  layout_ = *layout;
  entries_.resize(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& bytes = files.at(keys[i]);
    // The i-th key's entry goes to its hash slot, not to position i. The stored strings sit in a
    // deque, whose elements keep their address as more are added.
    entries_[layout_.slot_of_key[i]] = AssetEntry{store(keys[i]), store(compress(bytes)), bytes.size()};
  }
  auto pages = build_perfect_hash({});
  if (!pages) throw std::runtime_error(pages.error().to_string());
  page_layout_ = *pages;
}

AssetCatalogue TestCatalogue::catalogue() const {
  AssetTables tables;
  tables.file_index = {layout_.seed, layout_.displacements, entries_.size()};
  tables.files = entries_;
  tables.page_index = {page_layout_.seed, page_layout_.displacements, 0};
  return AssetCatalogue(tables);
}

}  // namespace shell::gtk::testing
