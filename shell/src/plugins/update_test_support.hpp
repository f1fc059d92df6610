#pragma once
// For tests of updates: tar archives made in memory, throwaway minisign keys made with the Debian `minisign` tool,
// and a snapshot of a folder tree to compare before and after.
#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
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

// make_tar reads `link` only for links and `data` only for files, while make_raw_tar puts both
// into every header it writes.
struct TarEntry {
  enum class Kind { File, Folder, Symlink, Hardlink, CharDevice, Fifo };
  std::string name;
  Kind kind = Kind::File;
  std::string data{};
  std::string link{};  // a link's target
  unsigned mode = 0644;
  // Read only by make_raw_tar; make_tar always declares the data's real size.
  std::optional<std::uint64_t> declared_size{};  // what the header says, when it is not the data's size
};

// Writes the entries in the given order through libarchive in pax restricted format,
// gzip-compressed when asked.
inline std::string make_tar(const std::vector<TarEntry>& entries, bool gzip = false) {
  std::string out;
  archive* writer = archive_write_new();
  archive_write_set_format_pax_restricted(writer);
  if (gzip) archive_write_add_filter_gzip(writer);
  // One byte per last block means the output is not padded out to a full record, so the string
  // ends right after the end-of-archive blocks.
  archive_write_set_bytes_in_last_block(writer, 1);
  // The write callback appends each buffer to `out`, passed as the client data, and reports every
  // byte written; there are no open or close callbacks.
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
        // A device entry needs a device number; every CharDevice entry gets this same fixed one.
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
      case TarEntry::Kind::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    archive_write_header(writer, entry);
    // Only regular files get a body; a hardlink entry is also typed AE_IFREG but sends no data.
    if (e.kind == TarEntry::Kind::File) archive_write_data(writer, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing flushes the end-of-archive blocks, and the gzip trailer if any, into `out` before the
  // writer is freed.
  archive_write_close(writer);
  archive_write_free(writer);
  return out;
}

// A tar archive written header by header, for what the archive library will not write: a header that says
// another size than its data has (`declared_size`), and a hard link that carries data, which a pax archive may
// (an extended header marks the archive as one). Files, folders and links only.
inline std::string make_raw_tar(const std::vector<TarEntry>& entries) {
  // Builds one 512-byte ustar header with every number as zero-padded octal text. The fields sit
  // at these offsets: name at 0 (cut to 100 bytes), mode 100, owner and group 108 and 116, size
  // 124, time 136, checksum 148, type 156, link name 157, magic and version 257.
  auto header = [](const std::string& name, char type, std::uint64_t size, const std::string& link, unsigned mode) {
    std::string block(512, '\0');
    name.copy(block.data(), 100);
    link.copy(block.data() + 157, 100);
    std::snprintf(block.data() + 100, 8, "%07o", mode);
    std::snprintf(block.data() + 108, 8, "%07o", 0u);
    std::snprintf(block.data() + 116, 8, "%07o", 0u);
    std::snprintf(block.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
    std::snprintf(block.data() + 136, 12, "%011o", 0u);
    block[156] = type;
    std::string("ustar\0" "00").copy(block.data() + 257, 8);
    // The checksum is the byte sum of the header with its own eight bytes counted as spaces. It is
    // written as six octal digits, a NUL and a space.
    std::fill_n(block.data() + 148, 8, ' ');
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    std::snprintf(block.data() + 148, 8, "%06o", sum);
    block[155] = ' ';
    return block;
  };
  // Rounds up to whole 512-byte blocks with zeros: 5 bytes become 512, 512 stay 512, 0 stays 0.
  auto padded = [](std::string data) {
    data.resize((data.size() + 511) / 512 * 512, '\0');
    return data;
  };
  std::string out;
  for (const auto& e : entries) {
    char type = '0';
    if (e.kind == TarEntry::Kind::Folder) type = '5';
    if (e.kind == TarEntry::Kind::Symlink) type = '2';
    // The pax record's leading 16 is its own length, counting the digits, the space and the
    // newline: "16 comment=data\n" is 16 bytes.
    if (e.kind == TarEntry::Kind::Hardlink) {
      type = '1';
      const std::string record = "16 comment=data\n";
      out += header("PaxHeader/" + e.name, 'x', record.size(), "", 0644) + padded(record);
    }
    // The size field takes `declared_size` when it is set, but all of `data` always follows. A
    // header can therefore promise more or fewer bytes than are really there.
    out += header(e.name, type, e.declared_size.value_or(e.data.size()), e.link, e.mode) + padded(e.data);
  }
  // Two zero blocks mark the end of the archive.
  return out + std::string(1024, '\0');
}

class TempDir {
 public:
  // mkdtemp fills in the X's in place and makes the folder open to this user only. A failure
  // throws, so a constructed TempDir has a folder.
  TempDir() {
    char pattern[] = "/tmp/kestrelon-update-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  // Uses the non-throwing overload because a destructor must not throw; if removal fails,
  // leftovers stay behind.
  ~TempDir() {
    std::error_code ignored;
    update_fs::remove_all(path_, ignored);
  }
  // Not copyable, so no two objects remove the same folder.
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

// Creates missing parent folders, then replaces any existing file with `data` as raw bytes.
inline void write_file(const update_fs::path& file, std::string_view data) {
  update_fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << data;
}

// A key pair of the Debian `minisign` tool, without a password, made for one test.
class MinisignKey {
 public:
  // -W makes a key without a password, so signing needs no input. Both key files live in this
  // object's own folder and are removed with it.
  MinisignKey() {
    if (run("minisign -G -W -p " + pub() + " -s " + sec()) != 0) throw std::runtime_error("minisign -G failed");
  }
  std::string public_file() const { return read_file(dir_.path() / "key.pub"); }
  // The signature file over `data`, with that trusted comment; `legacy` signs the bytes, not their hash.
  std::string sign(std::string_view data, const std::string& trusted_comment, bool legacy = false) const {
    // Every call overwrites the same `data` file and its .minisig, so each signature is read back
    // before the next call.
    const auto file = dir_.path() / "data";
    write_file(file, data);
    std::string command = "minisign -S -W -s " + sec() + " -m " + file.string() + " -x " + file.string() +
                          ".minisig -t '" + trusted_comment + "'" + (legacy ? " -l" : "");
    if (run(command) != 0) throw std::runtime_error("minisign -S failed");
    return read_file(file.string() + ".minisig");
  }

 private:
  // Output is thrown away. The value is std::system's status, where zero means the command
  // succeeded.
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
    // symlink_status, not status, so a link is reported with its own bits rather than its
    // target's.
    auto status = update_fs::symlink_status(path);
    std::string line = path.lexically_relative(root).string() + " " +
                       std::to_string(static_cast<unsigned>(status.permissions())) + " ";
    if (update_fs::is_symlink(status))
      line += "-> " + update_fs::read_symlink(path).string();
    else if (update_fs::is_regular_file(status))
      line += "= " + read_file(path);
    else
      line += "/";
    lines.push_back(std::move(line));
  }
  // Sorting removes the iterator's unspecified order, so equal trees give equal strings.
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}

}  // namespace shell::testing

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace shell::testing {

// A release server of the test's own on 127.0.0.1: answers GET requests by path, one request per connection.
class ReleaseServer {
 public:
  // A canned response for one path. It is copied when a request arrives, so a later answer() call
  // does not change a request already being served.
  struct Answer {
    int status = 200;
    std::string body{};
    std::optional<std::size_t> cut_after{};  // send the full length but only this many bytes, then close
    bool hold = false;                       // wait for release() before answering
  };

  // On a port the system chooses, or on `port`.
  explicit ReleaseServer(std::uint16_t port = 0) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets a fixed port be bound again soon after an earlier server on it closed.
    const int reuse = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(port));
    ::listen(listener_, 16);
    // With port 0 the kernel chose the port, and getsockname reads it back so url() names the real
    // one.
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    accepter_ = std::thread([this] { accept_loop(); });
  }
  // Order matters. Setting stopping_ and clearing held_ wakes each held connection, which then
  // returns without answering. shutdown makes accept4 fail so accept_loop ends. Only after that
  // thread is joined is connections_ stable enough to join.
  ~ReleaseServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      held_ = false;
    }
    changed_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    accepter_.join();
    for (auto& connection : connections_) connection.join();
    ::close(listener_);
  }
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  // A held answer raises one shared flag, so held requests for any path all wait until release().
  void answer(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    if (answer.hold) held_ = true;
    answers_[path] = std::move(answer);
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  std::size_t requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return std::count(paths_.begin(), paths_.end(), path);
  }
  // Waits up to 20 seconds and also counts requests already seen; false means it timed out.
  bool wait_for_request(const std::string& path) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return std::count(paths_.begin(), paths_.end(), path) > 0; });
  }

 private:
  // Runs until accept4 fails, which the destructor causes. Each connection gets its own thread,
  // which closes the socket once serve returns.
  void accept_loop() {
    for (;;) {
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      connections_.emplace_back([this, connection] {
        serve(connection);
        ::close(connection);
      });
    }
  }

  void serve(int connection) {
    std::string request;
    char buffer[4096];
    // Reads up to the blank line that ends the headers and ignores any body. A closed or failed
    // socket ends the connection unanswered.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    // The path is the text between the first two spaces: `GET /a.tar HTTP/1.1` gives `/a.tar`.
    const auto start = request.find(' ') + 1;
    const std::string path = request.substr(start, request.find(' ', start) - start);
    Answer answer{404, "not here"};
    {
      std::unique_lock lock(mutex_);
      // The path is recorded and waiters are woken before any hold, so wait_for_request sees a
      // request that is still held.
      paths_.push_back(path);
      changed_.notify_all();
      if (auto found = answers_.find(path); found != answers_.end()) answer = found->second;
      if (answer.hold) changed_.wait(lock, [&] { return !held_; });
      if (stopping_) return;
    }
    // Content-Length always gives the full size. With a 100-byte body and cut_after 10, the client
    // is promised 100 bytes, gets 10, then sees the close.
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Length: " +
                      std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" +
                      answer.body.substr(0, answer.cut_after.value_or(answer.body.size()));
    std::string_view rest = out;
    while (!rest.empty()) {
      // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. Short sends
      // resume where they stopped.
      ssize_t sent = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    ::shutdown(connection, SHUT_WR);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread accepter_;
  // Changed only by the accepting thread, until the destructor has joined it.
  std::vector<std::thread> connections_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Answer> answers_;
  // Every requested path in arrival order, with duplicates kept.
  std::vector<std::string> paths_;
  bool held_ = false;
  bool stopping_ = false;
};

}  // namespace shell::testing
