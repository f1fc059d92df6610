#pragma once
// A minidump of a crashed process, written from outside it: the format error-reporting services and Breakpad's
// tools read to name frames on the server from the release's debug files.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace shell::detail {

// What the crashed thread's signal handler tells about the crash. The process waits in that handler while
// the dump is taken.
struct CrashSite {
  pid_t pid = 0;
  pid_t thread_id = 0;
  int signal = 0;
  int code = 0;  // si_code
  std::uint64_t fault_address = 0;
  // The handler's ucontext_t, in the crashed process: the registers at the moment of the crash.
  std::uint64_t context_address = 0;
};

// A minidump as written, and what was left out of it to keep it within its bound.
struct Minidump {
  std::string bytes;
  std::size_t whole_bytes = 0;        // the dump with nothing left out
  std::vector<std::string> left_out;  // in the order they went
};

// What a minidump is made of, read from the crashed process while it waits: its threads' registers and stacks,
// its modules with their build ids and its /proc files. Taking it stops every thread of the process (ptrace) and
// lets them go on after; it needs the right to trace the process: a child that its parent allowed with
// PR_SET_PTRACER, or the user's own process where tracing is not restricted. x86-64 only.
class CrashSnapshot {
 public:
  static std::expected<CrashSnapshot, std::string> take(const CrashSite& crash);
  CrashSnapshot(CrashSnapshot&&) noexcept;
  CrashSnapshot& operator=(CrashSnapshot&&) noexcept;
  ~CrashSnapshot();

  // The dump, at most `max_bytes` long. Where the whole dump is longer, parts go in this order until it fits: the
  // /proc maps text, the memory region list (the module list still says where each file lies), then every thread
  // but the crashed one, with its stack. An error when even that is too long.
  std::expected<Minidump, std::string> write(std::size_t max_bytes) const;

 private:
  struct Content;
  explicit CrashSnapshot(std::unique_ptr<Content> content);
  std::unique_ptr<Content> content_;
};

// A file of /proc (or any file), at most `limit` bytes; empty when it cannot be read.
std::string read_small_file(const std::string& path, std::size_t limit = 1024 * 1024);

}  // namespace shell::detail
