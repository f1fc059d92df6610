#include "plugins/update_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "plugins/update_feed.hpp"
#include "shell/context.hpp"
#include "shell/format.hpp"
#include "shell/log.hpp"
#include "system/loaded_library.hpp"
#include "system/unique_fd.hpp"

namespace shell::update {
namespace fs = std::filesystem;
namespace {

using Failure = std::unexpected<std::string>;

constexpr std::string_view LOG_TARGET = "shell::updater";
constexpr std::string_view BUSY = "another update is being installed";
// Names of our own inside the installed copy's root: work folders and links of an install, and its lock.
constexpr std::string_view STAGING_PREFIX = ".staging-";
constexpr std::string_view ASIDE_PREFIX = ".old-";
constexpr std::string_view NEW_LINK_PREFIX = ".current-";
constexpr std::string_view LOCK_FILE = ".update.lock";
// As many links as the kernel follows in one path before it gives up.
constexpr int MAX_LINK_HOPS = 40;

// libarchive and what it brings along are loaded by the first install rather than at start-up.
struct Archive {
  decltype(::archive_read_new)* read_new = nullptr;
  decltype(::archive_write_disk_new)* write_disk_new = nullptr;
  decltype(::archive_read_free)* read_free = nullptr;
  decltype(::archive_write_free)* write_free = nullptr;
  decltype(::archive_read_support_format_tar)* read_support_format_tar = nullptr;
  decltype(::archive_read_support_filter_gzip)* read_support_filter_gzip = nullptr;
  decltype(::archive_write_disk_set_options)* write_disk_set_options = nullptr;
  decltype(::archive_read_open_memory)* read_open_memory = nullptr;
  decltype(::archive_error_string)* error_string = nullptr;
  decltype(::archive_read_next_header)* read_next_header = nullptr;
  decltype(::archive_read_data_block)* read_data_block = nullptr;
  decltype(::archive_write_header)* write_header = nullptr;
  decltype(::archive_write_data_block)* write_data_block = nullptr;
  decltype(::archive_write_finish_entry)* write_finish_entry = nullptr;
  decltype(::archive_write_close)* write_close = nullptr;
  decltype(::archive_entry_pathname)* entry_pathname = nullptr;
  decltype(::archive_entry_filetype)* entry_filetype = nullptr;
  decltype(::archive_entry_hardlink)* entry_hardlink = nullptr;
  decltype(::archive_entry_set_hardlink)* entry_set_hardlink = nullptr;
  decltype(::archive_entry_size)* entry_size = nullptr;
  decltype(::archive_entry_size_is_set)* entry_size_is_set = nullptr;
  decltype(::archive_entry_set_pathname)* entry_set_pathname = nullptr;
  decltype(::archive_entry_perm)* entry_perm = nullptr;
  decltype(::archive_entry_set_perm)* entry_set_perm = nullptr;
  decltype(::archive_entry_set_uid)* entry_set_uid = nullptr;
  decltype(::archive_entry_set_gid)* entry_set_gid = nullptr;
};

std::expected<Archive, std::string> load_archive() {
  auto library = detail::LoadedLibrary::open(SHELL_ARCHIVE_LIBRARY);
  if (!library) return std::unexpected(library.error());
  Archive api;
  library->bind(api.read_new, "archive_read_new");
  library->bind(api.write_disk_new, "archive_write_disk_new");
  library->bind(api.read_free, "archive_read_free");
  library->bind(api.write_free, "archive_write_free");
  library->bind(api.read_support_format_tar, "archive_read_support_format_tar");
  library->bind(api.read_support_filter_gzip, "archive_read_support_filter_gzip");
  library->bind(api.write_disk_set_options, "archive_write_disk_set_options");
  library->bind(api.read_open_memory, "archive_read_open_memory");
  library->bind(api.error_string, "archive_error_string");
  library->bind(api.read_next_header, "archive_read_next_header");
  library->bind(api.read_data_block, "archive_read_data_block");
  library->bind(api.write_header, "archive_write_header");
  library->bind(api.write_data_block, "archive_write_data_block");
  library->bind(api.write_finish_entry, "archive_write_finish_entry");
  library->bind(api.write_close, "archive_write_close");
  library->bind(api.entry_pathname, "archive_entry_pathname");
  library->bind(api.entry_filetype, "archive_entry_filetype");
  library->bind(api.entry_hardlink, "archive_entry_hardlink");
  library->bind(api.entry_set_hardlink, "archive_entry_set_hardlink");
  library->bind(api.entry_size, "archive_entry_size");
  library->bind(api.entry_size_is_set, "archive_entry_size_is_set");
  library->bind(api.entry_set_pathname, "archive_entry_set_pathname");
  library->bind(api.entry_perm, "archive_entry_perm");
  library->bind(api.entry_set_perm, "archive_entry_set_perm");
  library->bind(api.entry_set_uid, "archive_entry_set_uid");
  library->bind(api.entry_set_gid, "archive_entry_set_gid");
  if (auto bound = library->bound(); !bound) return std::unexpected(bound.error());
  return api;
}

// The components of a path written with "/", empty ones and "." left out.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    auto end = path.find('/');
    auto part = path.substr(0, end);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) path += '/';
    path += parts[i];
  }
  return path;
}

// An archive name as a relative path of plain components: no absolute name, no "..", no empty name. "./" and
// empty components fall away. Gives "" for the tree's own root.
std::expected<std::string, std::string> clean_name(std::string_view name) {
  if (name.starts_with('/')) return Failure(shell::format("the archive holds an absolute name: {}", name));
  auto parts = components(name);
  for (const auto& part : parts)
    if (part == "..") return Failure(shell::format("the archive holds a name with \"..\": {}", name));
  return joined(parts, parts.size());
}

// Whether the symbolic link `name` inside `root` stays inside when it is followed the way the kernel follows it:
// every component of its target that is itself a link is replaced by that link's target, however chained.
// The folders that hold the link are real folders (no name of the archive lies below a link). A component that
// does not exist is taken as named: nothing more is written into the tree once it is checked.
bool link_stays_inside(const fs::path& root, const std::string& name) {
  std::error_code error;
  auto place = components(name);
  place.pop_back();
  const auto first = fs::read_symlink(root / name, error);
  if (error) return false;
  std::deque<std::string> ahead;
  int hops = 0;
  for (auto target = first.string();;) {
    if (target.empty() || target.starts_with('/')) return false;
    auto parts = components(target);
    ahead.insert(ahead.begin(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
    for (;;) {
      if (ahead.empty()) return true;
      auto part = std::move(ahead.front());
      ahead.pop_front();
      if (part == "..") {
        if (place.empty()) return false;
        place.pop_back();
        continue;
      }
      place.push_back(std::move(part));
      const fs::path here = root / joined(place, place.size());
      if (fs::is_symlink(fs::symlink_status(here, error))) break;
    }
    if (++hops > MAX_LINK_HOPS) return false;
    target = fs::read_symlink(root / joined(place, place.size()), error).string();
    if (error) return false;
    place.pop_back();
  }
}

// A new version's modes, whatever the umask: folders 0755, files 0644, or 0755 where the archive marked them
// executable. Links keep their own.
std::expected<void, std::string> fix_modes(const fs::path& root) {
  std::error_code error;
  fs::permissions(root, fs::perms(0755), error);
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const auto status = it->symlink_status(error);
    if (error) break;
    if (fs::is_directory(status)) {
      fs::permissions(it->path(), fs::perms(0755), error);
    } else if (fs::is_regular_file(status)) {
      const bool executable = (status.permissions() & fs::perms(0111)) != fs::perms::none;
      fs::permissions(it->path(), fs::perms(executable ? 0755 : 0644), error);
    }
    if (error) break;
  }
  if (error) return Failure(shell::format("cannot set the modes of the update: {}", error.message()));
  return {};
}

std::string error_of(const Archive& api, archive* a) {
  const char* text = api.error_string(a);
  return text != nullptr ? text : "unknown error";
}

std::string random_suffix() {
  static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix;
  unsigned char noise[8];
  arc4random_buf(noise, sizeof noise);
  for (unsigned char c : noise) suffix += ALPHABET[c % (sizeof ALPHABET - 1)];
  return suffix;
}

void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

// Removes a folder by moving it aside first: whatever is not removed then is under a name that the next start
// removes. False when it could not even be moved.
bool remove_folder(const fs::path& root, const fs::path& folder) {
  std::error_code error;
  const fs::path aside = root / (std::string(ASIDE_PREFIX) + random_suffix());
  fs::rename(folder, aside, error);
  if (error) return false;
  fs::remove_all(aside, error);
  return true;
}

// The installed copy's lock, held exclusively: by one install of the copy at a time, across processes.
std::optional<detail::UniqueFd> try_lock(const fs::path& root, std::string* why = nullptr) {
  // Read-only is enough to lock: anyone who may install into the copy can take it.
  detail::UniqueFd fd(::open((root / LOCK_FILE).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) {
    if (why != nullptr) *why = shell::format("cannot open the lock of {}: {}", root.string(), std::strerror(errno));
    return std::nullopt;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (why != nullptr)
      *why = errno == EWOULDBLOCK ? std::string(BUSY)
                                  : shell::format("cannot lock {}: {}", root.string(), std::strerror(errno));
    return std::nullopt;
  }
  return fd;
}

// Removes the work folders and links of installs that ended before they were done; only with the lock held, so
// that none of them belongs to a running install.
void remove_leftovers(const fs::path& root) {
  std::error_code error;
  std::vector<fs::path> leftovers;
  for (const auto& entry : fs::directory_iterator(root, error)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(STAGING_PREFIX) || name.starts_with(ASIDE_PREFIX) || name.starts_with(NEW_LINK_PREFIX))
      leftovers.push_back(entry.path());
  }
  for (const auto& path : leftovers) {
    fs::remove_all(path, error);
    if (error)
      log_message(LogLevel::Warn, LOG_TARGET,
                  shell::format("cannot remove {}, left by an update that did not finish: {}", path.string(),
                                error.message()));
    else
      log_message(LogLevel::Warn, LOG_TARGET,
                  shell::format("removed {}, left by an update that did not finish", path.string()));
  }
}

// The version a folder name stands for, when the name is exactly one.
std::optional<SemVer> version_of(const std::string& name) {
  auto version = SemVer::parse(name);
  if (!version || version->to_string() != name) return std::nullopt;
  return std::move(*version);
}

}  // namespace

std::expected<void, std::string> extract_archive(std::string_view data, const fs::path& destination,
                                                 const ExtractLimits& limits) {
  std::error_code error;
  const fs::path root = fs::canonical(destination, error);
  if (error) return Failure(shell::format("cannot open {}: {}", destination.string(), error.message()));

  auto library = detail::load_once<load_archive>();
  if (!library) return Failure(library.error());
  const Archive& api = **library;
  std::unique_ptr<archive, decltype(api.read_free)> reader(api.read_new(), api.read_free);
  std::unique_ptr<archive, decltype(api.write_free)> writer(api.write_disk_new(), api.write_free);
  if (!reader || !writer) return Failure("the archive library cannot start");
  api.read_support_format_tar(reader.get());
  api.read_support_filter_gzip(reader.get());
  // No owners, no set-id bits, nothing written through a link, nothing replaced.
  api.write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                               ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (api.read_open_memory(reader.get(), data.data(), data.size()) != ARCHIVE_OK)
    return Failure(shell::format("the update is not an archive: {}", error_of(api, reader.get())));

  // Every name so far with its kind; the folders that hold a name count as folders.
  std::map<std::string, mode_t, std::less<>> kinds;
  std::vector<std::string> links;
  std::uint64_t total = 0;
  std::size_t entries = 0;
  const auto over_bound = [&] {
    return Failure(shell::format("the archive unpacks to more than {} bytes", limits.max_total_bytes));
  };
  for (;;) {
    archive_entry* entry = nullptr;
    int status = api.read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return Failure(shell::format("the archive is damaged: {}", error_of(api, reader.get())));
    if (++entries > limits.max_entries)
      return Failure(shell::format("the archive holds more than {} entries", limits.max_entries));

    const char* raw_name = api.entry_pathname(entry);
    if (raw_name == nullptr) return Failure("the archive holds an entry without a name");
    auto name = clean_name(raw_name);
    if (!name) return Failure(name.error());
    const auto type = api.entry_filetype(entry);
    if (name->empty()) {
      if (type != AE_IFDIR) return Failure("the archive's root is not a folder");
      continue;
    }
    // A name below a link, a file or a device would be written elsewhere or not at all; a name given again
    // would replace what was checked before. Only a folder may be named twice.
    const auto parts = components(*name);
    for (std::size_t i = 1; i < parts.size(); ++i) {
      auto [known, fresh] = kinds.emplace(joined(parts, i), AE_IFDIR);
      if (!fresh && known->second != AE_IFDIR)
        return Failure(shell::format("the archive holds {} below {}, which is not a folder", *name, known->first));
    }
    if (auto [known, fresh] = kinds.emplace(*name, type); !fresh && !(type == AE_IFDIR && known->second == AE_IFDIR))
      return Failure(shell::format("the archive holds {} twice", *name));

    if (const char* hardlink = api.entry_hardlink(entry)) {
      auto target = clean_name(hardlink);
      auto known = target ? kinds.find(*target) : kinds.end();
      if (known == kinds.end() || known->second != AE_IFREG || *target == *name)
        return Failure(shell::format("the archive holds a hard link out of the tree: {} -> {}", *name, hardlink));
      api.entry_set_hardlink(entry, (root / *target).c_str());
    } else if (type == AE_IFLNK) {
      links.push_back(*name);
    } else if (type == AE_IFREG) {
      if (api.entry_size(entry) < 0 || !api.entry_size_is_set(entry))
        return Failure(shell::format("the archive gives {} no size", *name));
    } else if (type != AE_IFDIR) {
      return Failure(shell::format("the archive holds a device, FIFO or socket: {}", *name));
    }
    // What the header announces is refused before anything is written; what is written counts below.
    const auto size = static_cast<std::uint64_t>(std::max<la_int64_t>(api.entry_size(entry), 0));
    if (size > limits.max_total_bytes - total) return over_bound();

    api.entry_set_pathname(entry, (root / *name).c_str());
    const bool executable = (api.entry_perm(entry) & 0111) != 0;
    api.entry_set_perm(entry, type == AE_IFDIR || executable ? 0755 : 0644);
    api.entry_set_uid(entry, ::getuid());
    api.entry_set_gid(entry, ::getgid());
    if (api.write_header(writer.get(), entry) != ARCHIVE_OK)
      return Failure(shell::format("cannot unpack {}: {}", *name, error_of(api, writer.get())));

    // Every byte any entry writes counts against the bound, a hard link's with the rest, as it is written.
    const void* block = nullptr;
    std::size_t length = 0;
    la_int64_t offset = 0;
    std::uint64_t extent = 0;
    while ((status = api.read_data_block(reader.get(), &block, &length, &offset)) == ARCHIVE_OK) {
      const auto end = static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0)) + length;
      if (end > size) return Failure(shell::format("the archive's data for {} is longer than its size", *name));
      if (end > extent) {
        if (end - extent > limits.max_total_bytes - total) return over_bound();
        total += end - extent;
        extent = end;
      }
      if (api.write_data_block(writer.get(), block, length, offset) != ARCHIVE_OK)
        return Failure(shell::format("cannot write {}: {}", *name, error_of(api, writer.get())));
    }
    if (status != ARCHIVE_EOF) return Failure(shell::format("the archive is damaged: {}", error_of(api, reader.get())));
    if (api.write_finish_entry(writer.get()) != ARCHIVE_OK)
      return Failure(shell::format("cannot finish {}: {}", *name, error_of(api, writer.get())));
  }
  if (api.write_close(writer.get()) != ARCHIVE_OK)
    return Failure(shell::format("cannot finish unpacking: {}", error_of(api, writer.get())));

  // Links are followed in the finished tree, where no later entry can change what they lead to.
  for (const auto& link : links) {
    if (!link_stays_inside(root, link)) {
      const auto target = fs::read_symlink(root / link, error);
      return Failure(shell::format("the archive holds a link out of the tree: {} -> {}", link, target.string()));
    }
  }
  return fix_modes(root);
}

std::expected<InstalledCopy, std::string> find_installed_copy(const fs::path& program) {
  std::error_code error;
  const fs::path resolved = fs::canonical(program, error);
  if (error) return Failure(shell::format("cannot find the running program: {}", error.message()));
  // The program sits a few folders below its version folder, which is one of those the link may name.
  fs::path relative = resolved.filename();
  fs::path tree = resolved.parent_path();
  for (int depth = 0; depth < 3 && tree.has_relative_path(); ++depth) {
    const fs::path link = tree.parent_path() / "current";
    if (fs::is_symlink(fs::symlink_status(link, error))) {
      auto target = fs::canonical(link, error);
      if (!error && target.parent_path() == tree.parent_path()) return InstalledCopy{tree.parent_path(), tree, relative};
    }
    relative = tree.filename() / relative;
    tree = tree.parent_path();
  }
  return Failure(shell::format("{} is not an installed copy of the application, so it cannot update itself",
                               resolved.string()));
}

std::expected<void, std::string> install_archive(const InstalledCopy& copy, std::string_view version,
                                                 std::string_view archive, const ExtractLimits& limits) {
  auto parsed = SemVer::parse(version);
  if (!parsed || parsed->to_string() != version || version == "current")
    return Failure(shell::format("cannot install a version named `{}`", version));
  std::string why;
  const auto lock = try_lock(copy.root, &why);
  if (!lock) return Failure(why);
  remove_leftovers(copy.root);

  std::error_code error;
  const fs::path target = copy.root / std::string(version);
  if (fs::canonical(copy.link(), error) != copy.running_tree || error)
    return Failure("an update is already installed; it runs after a restart");
  if (target == copy.running_tree) return Failure(shell::format("version {} is already running", version));

  const fs::path staging = copy.root / (std::string(STAGING_PREFIX) + random_suffix());
  if (!fs::create_directory(staging, error) || error)
    return Failure(shell::format("cannot create {}: {}", staging.string(), error.message()));
  auto discard = [&](const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  };
  auto fail_and_discard = [&](std::string why) {
    discard(staging);
    return Failure(std::move(why));
  };

  if (auto unpacked = extract_archive(archive, staging, limits); !unpacked) return fail_and_discard(unpacked.error());
  const auto program = fs::symlink_status(staging / copy.program, error);
  if (error || !fs::is_regular_file(program) || (program.permissions() & fs::perms::owner_exec) == fs::perms::none)
    return fail_and_discard(shell::format("the update holds no program at {}", copy.program.string()));

  // A folder of that version left by an earlier attempt is not in use: the link names the running one.
  if (fs::exists(fs::symlink_status(target, error)) && !remove_folder(copy.root, target))
    return fail_and_discard(shell::format("cannot move {} aside", target.string()));
  fs::rename(staging, target, error);
  if (error) return fail_and_discard(shell::format("cannot move the update into place: {}", error.message()));

  const fs::path new_link = copy.root / (std::string(NEW_LINK_PREFIX) + random_suffix());
  fs::create_symlink(std::string(version), new_link, error);
  if (!error) fs::rename(new_link, copy.link(), error);
  if (error) {
    std::error_code ignored;
    fs::remove(new_link, ignored);
    discard(target);
    return Failure(shell::format("cannot switch to the update: {}", error.message()));
  }
  sync_folder(copy.root);
  return {};
}

void tidy_installed_copy(const InstalledCopy& copy) {
  // A copy this user may not change (a system-wide install) is left alone; while an install runs, its work is
  // its own, and the next start looks again.
  if (::access(copy.root.c_str(), W_OK) != 0) return;
  const auto lock = try_lock(copy.root);
  if (!lock) return;
  remove_leftovers(copy.root);

  std::error_code error;
  const auto current_name = fs::read_symlink(copy.link(), error).string();
  const auto current = version_of(current_name);
  if (error || !current) return;
  std::vector<std::pair<SemVer, fs::path>> older;
  for (const auto& entry : fs::directory_iterator(copy.root, error)) {
    std::error_code unreadable;
    if (!entry.is_directory(unreadable) || entry.is_symlink(unreadable)) continue;
    auto version = version_of(entry.path().filename().string());
    if (version && compare_versions(*version, *current) == std::strong_ordering::less)
      older.emplace_back(std::move(*version), entry.path());
  }
  if (error || older.size() < 2) return;
  // The newest of the older ones is the way back; anything older than that goes.
  std::sort(older.begin(), older.end(), [](const auto& a, const auto& b) {
    return compare_versions(a.first, b.first) == std::strong_ordering::greater;
  });
  for (std::size_t i = 1; i < older.size(); ++i) {
    const auto& [version, folder] = older[i];
    if (folder == copy.running_tree) continue;
    if (remove_folder(copy.root, folder))
      log_message(LogLevel::Info, LOG_TARGET,
                  shell::format("removed the old version {} ({}); {} is current and {} stays to go back to",
                                version.to_string(), folder.string(), current_name,
                                older.front().second.filename().string()));
    else
      log_message(LogLevel::Warn, LOG_TARGET,
                  shell::format("cannot remove the old version folder {}", folder.string()));
  }
}

}  // namespace shell::update
