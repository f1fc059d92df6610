#pragma once
// A minidump of a crashed process, written from outside it: the format error-reporting services and Breakpad's
// tools read to name frames on the server from the release's debug files.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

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

// Stops every thread of the process (ptrace), reads what the dump needs and lets them go on. Needs the right to
// trace the process: a child that its parent allowed with PR_SET_PTRACER, or the user's own process where
// tracing is not restricted. x86-64 only.
std::expected<std::string, std::string> write_minidump(const CrashSite& crash);

// A file of /proc (or any file), at most `limit` bytes; empty when it cannot be read.
std::string read_small_file(const std::string& path, std::size_t limit = 1024 * 1024);

}  // namespace shell::detail
