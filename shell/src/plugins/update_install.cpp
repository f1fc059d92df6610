#include "plugins/update_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <vector>

#include "shell/context.hpp"
#include "shell/format.hpp"

namespace shell::update {
namespace fs = std::filesystem;
namespace {

using Failure = std::unexpected<std::string>;

struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// An archive name as a relative path of plain components: no absolute name, no "..", no empty name. "./" and
// empty components fall away. Gives "" for the tree's own root.
std::expected<std::string, std::string> clean_name(std::string_view name) {
  if (name.starts_with('/')) return Failure(shell::format("the archive holds an absolute name: {}", name));
  std::string clean;
  while (!name.empty()) {
    auto end = name.find('/');
    auto part = name.substr(0, end);
    if (part == "..") return Failure(shell::format("the archive holds a name with \"..\": {}", name));
    if (!part.empty() && part != ".") {
      if (!clean.empty()) clean += '/';
      clean += part;
    }
    if (end == std::string_view::npos) break;
    name.remove_prefix(end + 1);
  }
  return clean;
}

// Whether a symbolic link at `entry` with `target` stays inside the tree at every step of its target.
bool link_stays_inside(std::string_view entry, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  std::vector<std::string_view> parts;
  // The link's own folder is where its target starts.
  std::string_view folder = entry.substr(0, entry.rfind('/') == std::string_view::npos ? 0 : entry.rfind('/'));
  while (!folder.empty()) {
    auto end = folder.find('/');
    parts.push_back(folder.substr(0, end));
    if (end == std::string_view::npos) break;
    folder.remove_prefix(end + 1);
  }
  while (!target.empty()) {
    auto end = target.find('/');
    auto part = target.substr(0, end);
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (end == std::string_view::npos) break;
    target.remove_prefix(end + 1);
  }
  return true;
}

std::string error_of(archive* a) {
  const char* text = archive_error_string(a);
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

}  // namespace

std::expected<void, std::string> extract_archive(std::string_view data, const fs::path& destination,
                                                 const ExtractLimits& limits) {
  std::error_code error;
  const fs::path root = fs::canonical(destination, error);
  if (error) return Failure(shell::format("cannot open {}: {}", destination.string(), error.message()));

  std::unique_ptr<archive, ReaderFree> reader(archive_read_new());
  std::unique_ptr<archive, WriterFree> writer(archive_write_disk_new());
  if (!reader || !writer) return Failure("the archive library cannot start");
  archive_read_support_format_tar(reader.get());
  archive_read_support_filter_gzip(reader.get());
  // No owners, no set-id bits, nothing written through a link, nothing replaced.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_memory(reader.get(), data.data(), data.size()) != ARCHIVE_OK)
    return Failure(shell::format("the update is not an archive: {}", error_of(reader.get())));

  std::set<std::string> files;  // regular files so far: the only things a hard link may name
  std::set<std::string> names;
  std::uint64_t total = 0;
  std::size_t entries = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return Failure(shell::format("the archive is damaged: {}", error_of(reader.get())));
    if (++entries > limits.max_entries)
      return Failure(shell::format("the archive holds more than {} entries", limits.max_entries));

    const char* raw_name = archive_entry_pathname(entry);
    if (raw_name == nullptr) return Failure("the archive holds an entry without a name");
    auto name = clean_name(raw_name);
    if (!name) return Failure(name.error());
    const auto type = archive_entry_filetype(entry);
    if (name->empty()) {
      if (type != AE_IFDIR) return Failure("the archive's root is not a folder");
      continue;
    }
    if (!names.insert(*name).second && type != AE_IFDIR)
      return Failure(shell::format("the archive holds {} twice", *name));

    if (const char* hardlink = archive_entry_hardlink(entry)) {
      auto target = clean_name(hardlink);
      if (!target || !files.contains(*target))
        return Failure(shell::format("the archive holds a hard link out of the tree: {} -> {}", *name, hardlink));
      archive_entry_set_hardlink(entry, (root / *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_stays_inside(*name, target))
        return Failure(shell::format("the archive holds a link out of the tree: {} -> {}", *name,
                                     target != nullptr ? target : ""));
    } else if (type == AE_IFREG) {
      const auto size = archive_entry_size(entry);
      if (size < 0) return Failure(shell::format("the archive gives {} no size", *name));
      total += static_cast<std::uint64_t>(size);
      if (total > limits.max_total_bytes)
        return Failure(shell::format("the archive unpacks to more than {} bytes", limits.max_total_bytes));
      files.insert(*name);
    } else if (type != AE_IFDIR) {
      return Failure(shell::format("the archive holds a device, FIFO or socket: {}", *name));
    }

    archive_entry_set_pathname(entry, (root / *name).c_str());
    // Readable by all, writable by the owner only, executable where the archive says so.
    archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0755) | (type == AE_IFDIR ? 0700 : 0600));
    archive_entry_set_uid(entry, ::getuid());
    archive_entry_set_gid(entry, ::getgid());
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
      return Failure(shell::format("cannot unpack {}: {}", *name, error_of(writer.get())));

    const void* block = nullptr;
    std::size_t length = 0;
    la_int64_t offset = 0;
    std::uint64_t written = 0;
    while ((status = archive_read_data_block(reader.get(), &block, &length, &offset)) == ARCHIVE_OK) {
      written += length;
      if (written > static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0)))
        return Failure(shell::format("the archive's data for {} is longer than its size", *name));
      if (archive_write_data_block(writer.get(), block, length, offset) != ARCHIVE_OK)
        return Failure(shell::format("cannot write {}: {}", *name, error_of(writer.get())));
    }
    if (status != ARCHIVE_EOF) return Failure(shell::format("the archive is damaged: {}", error_of(reader.get())));
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
      return Failure(shell::format("cannot finish {}: {}", *name, error_of(writer.get())));
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK)
    return Failure(shell::format("cannot finish unpacking: {}", error_of(writer.get())));
  return {};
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
  std::error_code error;
  const fs::path target = copy.root / std::string(version);
  if (fs::canonical(copy.link(), error) != copy.running_tree || error)
    return Failure("an update is already installed; it runs after a restart");
  if (target == copy.running_tree) return Failure(shell::format("version {} is already running", version));

  const fs::path staging = copy.root / (".staging-" + random_suffix());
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
  if (fs::exists(fs::symlink_status(target, error))) {
    const fs::path aside = copy.root / (".old-" + random_suffix());
    fs::rename(target, aside, error);
    if (error) return fail_and_discard(shell::format("cannot move {} aside: {}", target.string(), error.message()));
    discard(aside);
  }
  fs::rename(staging, target, error);
  if (error) return fail_and_discard(shell::format("cannot move the update into place: {}", error.message()));

  const fs::path new_link = copy.root / (".current-" + random_suffix());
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

}  // namespace shell::update
