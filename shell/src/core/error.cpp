#include "shell/error.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include "shell/format.hpp"

#include "core/reporting_internal.hpp"

namespace shell {

std::vector<std::string> ShellError::chain() const {
  std::vector<std::string> messages;
  for (const ShellError* error = this; error != nullptr; error = error->source()) messages.push_back(error->message());
  return messages;
}

void fatal(std::string_view message, std::source_location where) {
  char name[64] = "unnamed";
  pthread_getname_np(pthread_self(), name, sizeof name);
  auto thread_id = static_cast<long>(::syscall(SYS_gettid));
  auto report = shell::format("fatal error in thread '{}' ({}) at {}:{}: {}\n", name, thread_id, where.file_name(),
                            where.line(), message);
  // One write, so the report is never interleaved with another thread's output.
  std::string_view rest = report;
  while (!rest.empty()) {
    ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  detail::capture_event(ReportLevel::Fatal, std::string(message), {});
  // Briefly: a service that cannot be reached must not hold the abort up.
  detail::flush_before_abort();
  std::abort();
}

}  // namespace shell
