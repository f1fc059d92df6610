/*
 * Replaces a file by writing a uniquely named temporary beside it, syncing it, renaming it over
 * the target, then syncing the folder. Once the temporary exists, each failed step unlinks it and
 * returns a message.
 */
#include "system/atomic_file.hpp"
#include "system/unique_fd.hpp"

#include <cerrno>
#include <cstring>
#include "shell/format.hpp"
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace shell::detail {
namespace {

std::string system_text(int error) { return std::generic_category().message(error); }

// Loops because write may take only part of the data, and retries when a signal interrupts it.
bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                                       mode_t mode) {
  // The temporary must share the target's folder so rename stays on one file system; a bare file
  // name uses the current folder.
  const auto directory = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return std::unexpected(shell::format("cannot create {}: {}", directory.string(), ec.message()));

  // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict on `"." + std::string + "..."`.
  std::string name = ".";
  name += path.filename().string();
  name += ".XXXXXX";
  // For /x/app.json the template is /x/.app.json.XXXXXX, which mkostemp fills in place.
  std::string temporary = (directory / name).string();
  UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(shell::format("cannot create a file in {}: {}", directory.string(),
                                                         system_text(errno)));
  auto discard = [&](std::string what) {
    // errno is saved first because unlink could overwrite it.
    int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(shell::format("{} {}: {}", what, path.string(), system_text(error)));
  };
  if (::fchmod(file.get(), mode) != 0) return discard("cannot set the mode of");
  if (!write_all(file.get(), content)) return discard("cannot write");
  if (::fsync(file.get()) != 0) return discard("cannot flush");
  // release() hands the descriptor over so UniqueFd does not close it a second time.
  if (::close(file.release()) != 0) return discard("cannot close");
  if (::rename(temporary.c_str(), path.c_str()) != 0) return discard("cannot replace");

  // Make the rename itself durable.
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened or synced does not fail the call.
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

}  // namespace shell::detail
