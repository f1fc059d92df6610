/*
 * Implements the fs plug-in's open and write commands. open turns the page's path (a plain path or
 * a local file: URL) into a local path, resolves it, checks it against the application's fs scope,
 * and opens it with flags built from the page's options. The descriptor is kept as an OpenFile in
 * the application's resource table, and its id is the reply. write looks the id up again and
 * writes every given byte through that descriptor, which stays open until its resource is dropped
 * and OpenFile's destructor closes it.
 */
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include "shell/format.hpp"
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "plugins/fs_scope.hpp"
#include "plugins/plugin_support.hpp"
#include "plugins/resources.hpp"
#include "shell/plugins.hpp"
#include "shell/url.hpp"

namespace shell::plugins {
namespace {

// A refused path is reported as the page gave it, never in its resolved form, so the page learns
// nothing about where a path leads.
std::string forbidden(std::string_view path) { return shell::format("forbidden path: {}", path); }
// Turns an errno value into the standard library's message for it.
std::string system_text(int error) { return std::generic_category().message(error); }

// Owns one descriptor from ::open. Copying is deleted so that only one object closes it.
class OpenFile : public detail::Resource {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() override { ::close(fd_); }

  // Loops because ::write may write fewer bytes than asked. EINTR retries the same slice; any
  // other error returns its text, while bytes already written stay in the file. Empty data returns
  // 0 without a system call.
  std::expected<std::size_t, std::string> write(std::span<const std::uint8_t> data) {
    // Serialises writes on one resource so that two callers' partial writes cannot interleave.
    std::lock_guard lock(mutex_);
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t written = ::write(fd_, data.data() + done, data.size() - done);
      if (written < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(system_text(errno));
      }
      // Example: 17 bytes written as 10 and then 7 raise done to 10 and then 17, which ends the
      // loop.
      done += static_cast<std::size_t>(written);
    }
    return done;
  }

 private:
  std::mutex mutex_;
  int fd_;
};

// Gives the value of one hex digit in either case, or -1, for %XX decoding below.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path as the page gave it: a plain path, or a "file:" URL of this machine.
std::optional<std::string> local_path(const std::string& given) {
  // Anything not starting with file: or FILE: is taken as a path unchanged, relative paths
  // included; those are refused further on.
  if (!given.starts_with("file:") && !given.starts_with("FILE:")) return given;
  auto url = parse_url(given);
  // Only a file URL with no host, an empty host or localhost names this machine; any other host is
  // refused.
  if (!url || url->scheme != "file" || (url->host && !url->host->empty() && *url->host != "localhost"))
    return std::nullopt;
  auto encoded = url->pathname();
  std::string path;
  // Percent-decoding: a % followed by two hex digits becomes one byte, so %20 becomes a space; a %
  // without two hex digits after it is kept as it is.
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size() && hex_value(encoded[i + 1]) >= 0 &&
        hex_value(encoded[i + 2]) >= 0) {
      path += static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2]));
      i += 2;
    } else {
      path += encoded[i];
    }
  }
  return path;
}

// Each flag matches one page key. mode defaults to 0666, and ::open uses it only when it creates a
// file.
struct OpenOptions {
  bool read = false;
  bool write = false;
  bool append = false;
  bool truncate = false;
  bool create = false;
  bool create_new = false;
  mode_t mode = 0666;
};

// Null options mean read-only. Otherwise each flag is optional and counts as false when absent,
// and a value of the wrong type rejects with that field's error.
std::expected<OpenOptions, std::string> read_open_options(const Json& given) {
  OpenOptions options;
  if (given.is_null()) {
    options.read = true;
    return options;
  }
  if (!given.is_object()) return std::unexpected("invalid open options: expected an object");
  struct Flag {
    std::string_view key;
    bool OpenOptions::*field;
  };
  // A table of member pointers lets one loop read all six flags.
  static constexpr Flag flags[] = {{"read", &OpenOptions::read},         {"write", &OpenOptions::write},
                                   {"append", &OpenOptions::append},     {"truncate", &OpenOptions::truncate},
                                   {"create", &OpenOptions::create},     {"createNew", &OpenOptions::create_new}};
  for (const auto& flag : flags) {
    auto value = detail::read_optional_field<bool>(given, flag.key);
    if (!value) return std::unexpected("invalid open options: " + value.error());
    options.*flag.field = value->value_or(false);
  }
  auto mode = detail::read_optional_field<std::uint32_t>(given, "mode");
  if (!mode) return std::unexpected("invalid open options: " + mode.error());
  // The outer optional is the read result and the inner one is the value. Mode bits above 07777
  // (4095) are refused.
  if (*mode) {
    if (**mode > 07777) return std::unexpected("invalid open options: mode: not a file mode");
    options.mode = static_cast<mode_t>(**mode);
  }
  // Example: {create: true} alone turns read on here, and the next check then refuses it because
  // neither write nor append is set.
  if (!options.read && !options.write && !options.append) options.read = true;
  if ((options.truncate || options.create || options.create_new) && !options.write && !options.append)
    return std::unexpected("invalid open options: creating or truncating a file needs write or append access");
  // {append, truncate} is refused, but adding write makes it pass.
  if (options.truncate && options.append && !options.write)
    return std::unexpected("invalid open options: a file opened for appending cannot be truncated");
  return options;
}

// Read with write or append gives O_RDWR. O_NOFOLLOW fails the open when the last component is a
// link, and O_CLOEXEC keeps the descriptor out of child processes. createNew wins over create;
// write_options gives O_WRONLY, O_TRUNC and O_CREAT.
int open_flags(const OpenOptions& options) {
  bool writes = options.write || options.append;
  int flags = O_CLOEXEC | O_NOFOLLOW | (options.read && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY);
  if (options.append) flags |= O_APPEND;
  if (options.truncate) flags |= O_TRUNC;
  if (options.create_new)
    flags |= O_CREAT | O_EXCL;
  else if (options.create)
    flags |= O_CREAT;
  return flags;
}

// The order of checks decides which error a call gets: the arguments, then baseDir, then the
// option rules, then the path.
void open(CommandCall call, const CommandScopes&) {
  auto given = read_command_arg<std::string>(call, "path");
  if (!given) return detail::reject(std::move(call), given.error());
  auto options_arg = detail::read_optional_arg<Json>(call, "options");
  if (!options_arg) return detail::reject(std::move(call), options_arg.error());
  Json options_json = options_arg->value_or(Json(nullptr));
  // Paths relative to a base directory are never among the allowed ones: only absolute paths are.
  if (options_json.is_object() && options_json.contains("baseDir") && !options_json["baseDir"].is_null())
    return detail::reject(std::move(call), forbidden(*given));
  auto options = read_open_options(options_json);
  if (!options) return detail::reject(std::move(call), options.error());

  auto path = local_path(*given);
  if (!path) return detail::reject(std::move(call), forbidden(*given));
  // The scope check uses the resolved path, so dot segments and directory links that end at an
  // allowed file pass.
  auto resolved = detail::resolve_path(*path);
  if (!resolved || !detail::fs_scope(call.handle()).is_allowed(*resolved))
    return detail::reject(std::move(call), forbidden(*given));

  // The resolved path has no link left; should one appear in its place meanwhile, O_NOFOLLOW refuses it.
  int fd = ::open(resolved->c_str(), open_flags(*options), options->mode);
  if (fd < 0)
    return detail::reject(std::move(call), shell::format("failed to open file at path: {} with error: {}", *given,
                                                       system_text(errno)));
  // The reply is the new resource id, which a page passes as rid to write.
  auto id = detail::resources(call.handle()).add(std::make_shared<OpenFile>(fd));
  detail::reply_json(std::move(call), id);
}

void write(CommandCall call, const CommandScopes&) {
  auto id = read_command_arg<detail::ResourceId>(call, "rid");
  if (!id) return detail::reject(std::move(call), id.error());
  auto data = read_command_arg<std::vector<std::uint8_t>>(call, "data");
  if (!data) return detail::reject(std::move(call), data.error());
  // A closed or unknown id gives the invalid-resource text.
  auto file = detail::resources(call.handle()).get<OpenFile>(*id);
  if (!file) return detail::reject(std::move(call), shell::format("resource id {} is invalid", *id));
  auto written = file->write(*data);
  if (!written) return detail::reject(std::move(call), shell::format("failed to write to file: {}", written.error()));
  detail::reply_json(std::move(call), *written);
}

}  // namespace

// The commands are registered under the name fs, so pages call them as plugin:fs|open and
// plugin:fs|write.
Plugin fs() {
  Plugin plugin;
  plugin.name = "fs";
  plugin.commands["open"] = open;
  plugin.commands["write"] = write;
  return plugin;
}

}  // namespace shell::plugins
