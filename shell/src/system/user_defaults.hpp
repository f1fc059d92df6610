#pragma once
// The user defaults: a small JSON object in one file, replaced atomically on every write.
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/json.hpp"

namespace shell::detail {

class UserDefaultsFile {
 public:
  explicit UserDefaultsFile(std::filesystem::path path) : path_(std::move(path)) {}

  // The stored value, or none when the key, the file or a readable file is absent.
  std::optional<Json> read(std::string_view key) const;
  std::expected<void, std::string> write(std::string_view key, Json value);
  const std::filesystem::path& path() const { return path_; }

 private:
  Json load() const;

  mutable std::mutex mutex_;
  std::filesystem::path path_;
};

}  // namespace shell::detail
