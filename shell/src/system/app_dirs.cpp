#include "system/app_dirs.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/format.hpp"

namespace shell::detail {
namespace {

// Why the folder cannot keep this user's private files, or nothing when it can: a folder of this user that nobody
// else may change (nor, with `forbidden` 077, read). `info` is what stat or lstat found.
std::optional<std::string> not_private(const struct stat& info, mode_t forbidden) {
  if (!S_ISDIR(info.st_mode)) return "is not a folder";
  if (info.st_uid != ::geteuid()) return "belongs to another user";
  if ((info.st_mode & forbidden) != 0) return (forbidden & 044) != 0 ? "is open to other users" : "is writable by other users";
  return std::nullopt;
}

std::optional<std::string> unreadable() { return shell::format("cannot be inspected ({})", std::strerror(errno)); }

// The user's cache folder, where GLib puts a missing runtime folder: $XDG_CACHE_HOME, or .cache in the home folder.
std::optional<std::filesystem::path> user_cache_dir() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    return std::filesystem::path(home) / ".cache";
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return std::filesystem::path(found->pw_dir) / ".cache";
  return std::nullopt;
}

// Creates the folder and its missing parents as GLib does, open to this user only.
void make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    (void)::mkdir(prefix.c_str(), 0700);  // what already exists stays as it is; the check follows
  }
}

}  // namespace

Result<std::filesystem::path> user_runtime_dir() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    // The session made it for this user alone (mode 0700). Not a link: one could be swapped after the check.
    struct stat info {};
    const auto why = ::lstat(xdg, &info) != 0 ? unreadable() : not_private(info, 077);
    if (!why) return std::filesystem::path(xdg);
    return fail(shell::format("the runtime folder {} (XDG_RUNTIME_DIR) {}. Set XDG_RUNTIME_DIR to a folder of your "
                              "own that only you can open (mode 0700) and start again.",
                              xdg, *why));
  }
  // Without a session's runtime folder, the cache folder: only its user can make it, unlike any name under /tmp.
  auto cache = user_cache_dir();
  if (!cache)
    return fail("there is no runtime folder: XDG_RUNTIME_DIR, XDG_CACHE_HOME and HOME are not set. Set "
                "XDG_RUNTIME_DIR to a folder of your own that only you can open (mode 0700) and start again.");
  make_private_dirs(*cache);
  // The user may have made the cache folder a link to another disk: what counts is the folder it leads to.
  struct stat info {};
  const auto why = ::stat(cache->c_str(), &info) != 0 ? unreadable()
                                                      : not_private(info, 022);
  if (!why) return *cache;
  return fail(shell::format("the runtime folder {} (the cache folder, as XDG_RUNTIME_DIR is not set) {}. Make it "
                            "a folder of your own that only you can change, or set XDG_RUNTIME_DIR to one, and "
                            "start again.",
                            cache->string(), *why));
}

}  // namespace shell::detail
