/*
 * Turns path texts into one resolved spelling and keeps the allowed ones in a set behind a mutex.
 * allow and is_allowed compare exact resolved paths, so allowing a directory does not allow
 * anything under it.
 */
#include "plugins/fs_scope.hpp"

#include <system_error>

#include "shell/app.hpp"

namespace shell::detail {

std::expected<std::filesystem::path, std::string> resolve_path(std::string_view path) {
  if (path.empty()) return std::unexpected("the path is empty");
  if (path.find('\0') != std::string_view::npos) return std::unexpected("the path holds a NUL character");
  std::filesystem::path given(path);
  if (!given.is_absolute()) return std::unexpected("the path is not absolute");
  std::error_code error;
  // weakly_canonical resolves links through the part of the path that exists and appends the rest
  // unresolved. lexically_normal then clears any dots left in that rest.
  auto resolved = std::filesystem::weakly_canonical(given, error);
  if (error) return std::unexpected(error.message());
  return resolved.lexically_normal();
}

void FsScope::allow(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  allowed_.insert(path);
}

bool FsScope::is_allowed(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  return allowed_.contains(path);
}

FsScope& fs_scope(const ShellHandle& app) {
  if (auto scope = managed_state<FsScope>(app)) return *scope;
  register_managed_state<FsScope>(app);
  return *managed_state<FsScope>(app);
}

}  // namespace shell::detail
