#include "system/app_dirs.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "shell/format.hpp"

namespace shell::detail {
namespace {

// A directory owned by this user, not a symbolic link, with no access for group or others.
Result<void> check_private_dir(const std::filesystem::path& dir) {
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0)
    return fail(shell::format("cannot inspect {}: {}", dir.string(), std::strerror(errno)));
  if (!S_ISDIR(info.st_mode)) return fail(shell::format("{} is not a directory", dir.string()));
  if (info.st_uid != ::geteuid()) return fail(shell::format("{} belongs to another user", dir.string()));
  if ((info.st_mode & 077) != 0) return fail(shell::format("{} is open to other users", dir.string()));
  return {};
}

}  // namespace

Result<std::filesystem::path> user_runtime_dir() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    if (check_private_dir(xdg)) return std::filesystem::path(xdg);
  }
  std::filesystem::path own = shell::format("/tmp/kestrelon-{}", ::geteuid());
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(shell::format("cannot create {}: {}", own.string(), std::strerror(errno)));
  if (auto checked = check_private_dir(own); !checked) return std::unexpected(checked.error());
  return own;
}

}  // namespace shell::detail
