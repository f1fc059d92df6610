#pragma once
// Which files the web application may reach through the fs plug-in: only those allowed while the application
// runs (a path the user picked in the save dialog). Nothing is allowed at start.
#include <expected>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace shell {
class ShellHandle;
}

namespace shell::detail {

// An absolute path with its symbolic links resolved and no "." or ".." left, so two spellings of one file compare
// equal and a link cannot lead outside what was allowed. The last components need not exist yet.
std::expected<std::filesystem::path, std::string> resolve_path(std::string_view path);

class FsScope {
 public:
  // `path` as resolve_path gives it.
  void allow(const std::filesystem::path& path);
  bool is_allowed(const std::filesystem::path& path) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> allowed_;
};

// The application's scope, made on first use.
FsScope& fs_scope(const ShellHandle& app);

}  // namespace shell::detail
