#pragma once
// The user defaults: a small JSON object in one file, replaced atomically on every write.
#include <expected>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/json.hpp"

namespace shell::detail {

class UserDefaultsFile {
 public:
  // Starts reading the file on the async run time; the first read or write takes what it found. Only a small regular
  // file is read (shell/src/system/stored_file.hpp): anything else there reads as no values, and the first write
  // replaces it.
  explicit UserDefaultsFile(std::filesystem::path path);

  // The stored value, or none when the key, the file or a readable file is absent.
  std::optional<Json> read(std::string_view key) const;
  std::expected<void, std::string> write(std::string_view key, Json value);
  const std::filesystem::path& path() const { return path_; }

 private:
  // Called with the lock held.
  Json& values() const;

  mutable std::mutex mutex_;
  std::filesystem::path path_;
  mutable std::future<Json> reading_;
  mutable std::optional<Json> values_;
};

}  // namespace shell::detail
