// The program built for tests only: its error reports go to the DSN in KESTRELON_TEST_DSN, which may name a
// server of the test's own over plain HTTP on 127.0.0.1. The shipped program reads nothing of the kind.
//
// For the crash tests, KESTRELON_TEST_CRASH names a crash that SIGUSR1 sets off once the program runs, after
// it has reported KESTRELON_TEST_ERRORS errors: "segv" on the main thread, "abort" through a fatal error,
// "overflow", a stack overflow on a thread of the program's own, or "named", a fault on a thread of the program's
// own whose name is not UTF-8 (NAMED_THREAD).
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "dock_menu.hpp"
#include "lib.hpp"
#include "shell/app.hpp"
#include "shell/error.hpp"
#include "shell/reporting.hpp"
#include "shell/threads.hpp"

namespace {

// Not null, which the undefined-behaviour checker would stop first; never mapped all the same.
volatile std::uintptr_t unmapped = 16;
volatile int never = -1;
// Thread names are bytes: this one is not UTF-8.
constexpr const char* NAMED_THREAD = "crash\xff\xfe";

[[gnu::noinline]] void write_to_unmapped() { *reinterpret_cast<volatile int*>(unmapped) = 1; }

[[gnu::noinline]] int overflow_stack(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth == never) return 0;
  return overflow_stack(depth + 1) + frame[0];
}

[[gnu::noinline]] void fail_fatally() { shell::fatal("the crash test asked for a fatal error"); }

void crash_on_request(std::string kind, int errors) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  int signal = 0;
  while (sigwait(&usr1, &signal) != 0) {
  }
  std::optional<shell::ShellHandle> app;
  while (!(app = kestrelon_desktop_lib::dock_menu::APP_HANDLE.get())) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int i = 0; i < errors; ++i) shell::report_message("an error before the crash", shell::ReportLevel::Error);
  if (kind == "segv") {
    (void)shell::post_to_main_thread(*app, [] { write_to_unmapped(); });
  } else if (kind == "abort") {
    (void)shell::post_to_main_thread(*app, [] { fail_fatally(); });
  } else if (kind == "overflow") {
    auto thread = shell::start_thread("overflow", 256 * 1024, [] { return overflow_stack(0); });
    if (thread) (void)thread->join();
  } else if (kind == "named") {
    auto thread = shell::start_thread(NAMED_THREAD, 256 * 1024, [] { write_to_unmapped(); });
    if (thread) (void)thread->join();
  }
}

void start_waiting_for_the_request() {
  const char* errors = std::getenv("KESTRELON_TEST_ERRORS");
  std::thread(crash_on_request, std::string(std::getenv("KESTRELON_TEST_CRASH")),
              errors != nullptr ? std::atoi(errors) : 0)
      .detach();
}

}  // namespace

int main() {
  // Not in the crash-reporter companion, which is this program too.
  if (std::getenv("KESTRELON_TEST_CRASH") != nullptr &&
      std::getenv(std::string(shell::CRASH_REPORTER_ENV).c_str()) == nullptr) {
    // Blocked before any other thread starts, so that only the waiting thread takes it.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
#if defined(__SANITIZE_THREAD__)
    start_waiting_for_the_request();  // the thread checker's own thread runs anyway: no fork to wait for
#else
    // The program forks its companion only while no thread of its own runs: the waiting thread starts after.
    (void)pthread_atfork(nullptr, [] {
      static std::once_flag once;
      std::call_once(once, start_waiting_for_the_request);
    }, nullptr);
#endif
  }
  const char* dsn = std::getenv("KESTRELON_TEST_DSN");
  kestrelon_desktop_lib::run({dsn != nullptr ? dsn : "", true});
}
