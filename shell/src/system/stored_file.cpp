/*
 * Reads small files the application keeps, refusing anything that is not a regular file within a
 * size limit, and turns such a file into a JSON object with warnings for anything unusable.
 * OpenFile closes the descriptor on every return path. read_stored_object builds on
 * read_stored_file and maps each of its outcomes to an object.
 */
#include "system/stored_file.hpp"

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/format.hpp"
#include "shell/log.hpp"

namespace shell::detail {
namespace {

std::string system_text(int error) { return std::generic_category().message(error); }

class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    // A failed open leaves -1, which is not closed.
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<std::optional<std::string>, std::string> read_stored_file(const std::filesystem::path& path,
                                                                       std::size_t max_bytes) {
  OpenFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) {
    // A missing file is an empty answer, not an error; O_NOFOLLOW makes a link in the last path
    // component fail with ELOOP.
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) return std::unexpected("it is a symbolic link");
    return std::unexpected(system_text(errno));
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(system_text(errno));
  // The type is checked on the open descriptor, so swapping the path after opening cannot change
  // what is read; O_NONBLOCK already kept a FIFO from stalling the open.
  if (!S_ISREG(info.st_mode)) return std::unexpected("it is not a regular file");
  const auto too_large = shell::format("it is larger than {} bytes", max_bytes);
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return std::unexpected(too_large);
  std::string content;
  content.reserve(static_cast<std::size_t>(info.st_size));  // read once, never grown and copied
  char chunk[16384];
  while (true) {
    const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    if (got == 0) return content;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text(errno));
    }
    // The file may have grown since it was measured.
    if (content.size() + static_cast<std::size_t>(got) > max_bytes) return std::unexpected(too_large);
    content.append(chunk, static_cast<std::size_t>(got));
  }
}

Json read_stored_object(const std::filesystem::path& path, std::size_t max_bytes, std::string_view log_target,
                        std::string_view kind) {
  auto content = read_stored_file(path, max_bytes);
  std::string why;
  if (!content) {
    why = content.error();
  } else if (!*content) {
    return Json::object();  // a first run
  } else if (auto parsed = parse_json(**content); parsed && parsed->is_object()) {
    return std::move(*parsed);
  } else {
    why = "it is corrupt";
  }
  log_message(LogLevel::Warn, log_target, shell::format("ignoring the {} {}: {}", kind, path.string(), why));
  return Json::object();
}

}  // namespace shell::detail
