#pragma once
// For tests of updates: tar archives made in memory, throwaway minisign keys made with the Debian `minisign` tool,
// and a snapshot of a folder tree to compare before and after.
#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace shell::testing {

namespace update_fs = std::filesystem;

struct TarEntry {
  enum class Kind { File, Folder, Symlink, Hardlink, CharDevice, Fifo };
  std::string name;
  Kind kind = Kind::File;
  std::string data{};
  std::string link{};  // a link's target
  unsigned mode = 0644;
};

inline std::string make_tar(const std::vector<TarEntry>& entries, bool gzip = false) {
  std::string out;
  archive* writer = archive_write_new();
  archive_write_set_format_pax_restricted(writer);
  if (gzip) archive_write_add_filter_gzip(writer);
  archive_write_set_bytes_in_last_block(writer, 1);
  archive_write_open(
      writer, &out, nullptr,
      [](archive*, void* user, const void* buffer, std::size_t length) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Kind::Folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case TarEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
      case TarEntry::Kind::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
      case TarEntry::Kind::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    archive_write_header(writer, entry);
    if (e.kind == TarEntry::Kind::File) archive_write_data(writer, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  return out;
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/kestrelon-update-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    update_fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const update_fs::path& path() const { return path_; }

 private:
  update_fs::path path_;
};

inline std::string read_file(const update_fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const update_fs::path& file, std::string_view data) {
  update_fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << data;
}

// A key pair of the Debian `minisign` tool, without a password, made for one test.
class MinisignKey {
 public:
  MinisignKey() {
    if (run("minisign -G -W -p " + pub() + " -s " + sec()) != 0) throw std::runtime_error("minisign -G failed");
  }
  std::string public_file() const { return read_file(dir_.path() / "key.pub"); }
  // The signature file over `data`, with that trusted comment; `legacy` signs the bytes, not their hash.
  std::string sign(std::string_view data, const std::string& trusted_comment, bool legacy = false) const {
    const auto file = dir_.path() / "data";
    write_file(file, data);
    std::string command = "minisign -S -W -s " + sec() + " -m " + file.string() + " -x " + file.string() +
                          ".minisig -t '" + trusted_comment + "'" + (legacy ? " -l" : "");
    if (run(command) != 0) throw std::runtime_error("minisign -S failed");
    return read_file(file.string() + ".minisig");
  }

 private:
  static int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }
  std::string pub() const { return (dir_.path() / "key.pub").string(); }
  std::string sec() const { return (dir_.path() / "key.sec").string(); }
  TempDir dir_;
};

// Every path below `root` with its kind, its link target or its bytes and its permission bits, in order.
inline std::string snapshot(const update_fs::path& root) {
  std::vector<std::string> lines;
  for (auto it = update_fs::recursive_directory_iterator(root); it != update_fs::recursive_directory_iterator(); ++it) {
    const auto& path = it->path();
    auto status = update_fs::symlink_status(path);
    std::string line = update_fs::relative(path, root).string() + " " +
                       std::to_string(static_cast<unsigned>(status.permissions())) + " ";
    if (update_fs::is_symlink(status))
      line += "-> " + update_fs::read_symlink(path).string();
    else if (update_fs::is_regular_file(status))
      line += "= " + read_file(path);
    else
      line += "/";
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}

}  // namespace shell::testing
