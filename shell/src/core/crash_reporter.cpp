#include "core/crash_reporter.hpp"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "system/atomic_file.hpp"
#include "core/reporting_service.hpp"
#include "net/http_client.hpp"
#include "shell/format.hpp"

extern char** environ;

namespace shell::detail {
namespace {

constexpr int COMPANION_FD = 3;
constexpr std::uint32_t RECORD_MAGIC = 0x4b435231;  // "KCR1"
constexpr std::size_t MAX_FRAMES = 64;
constexpr int ACK_TIMEOUT_MS = 5'000;
constexpr std::array FATAL_SIGNALS{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

// What the dying process hands over: small enough for one write on the socket.
struct CrashRecord {
  std::uint32_t magic;
  std::int32_t signal;
  std::int32_t code;
  std::int32_t thread_id;
  std::uint64_t fault_address;
  std::uint64_t program_counter;
  std::uint32_t frame_count;
  std::uint64_t frames[MAX_FRAMES];
};

// The parent's end of the companion socket; the signal handler reads it and nothing else.
std::atomic<int> companion_socket{-1};
std::atomic<bool> crash_handled{false};

std::uint64_t program_counter(void* context) {
  const auto* user = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uint64_t>(user->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return user->uc_mcontext.pc;
#else
  (void)user;
  return 0;
#endif
}

void die_by(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  ::raise(signal);  // pending until the handler returns; a fault also repeats on return
}

// Only async-signal-safe calls from here on; backtrace() was warmed up when the handler was installed.
extern "C" void on_fatal_signal(int signal, siginfo_t* info, void* context) {
  int saved_errno = errno;
  int socket = companion_socket.load();
  if (socket >= 0 && !crash_handled.exchange(true)) {
    CrashRecord record{};
    record.magic = RECORD_MAGIC;
    record.signal = signal;
    record.code = info != nullptr ? info->si_code : 0;
    record.thread_id = static_cast<std::int32_t>(::syscall(SYS_gettid));
    record.fault_address = info != nullptr ? reinterpret_cast<std::uint64_t>(info->si_addr) : 0;
    record.program_counter = context != nullptr ? program_counter(context) : 0;
    void* frames[MAX_FRAMES];
    int count = ::backtrace(frames, static_cast<int>(MAX_FRAMES));
    record.frame_count = static_cast<std::uint32_t>(count > 0 ? count : 0);
    for (int i = 0; i < count; ++i) record.frames[i] = reinterpret_cast<std::uint64_t>(frames[i]);
    if (::send(socket, &record, sizeof record, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof record)) {
      // The companion reads what it needs of this process while it still exists, then answers.
      pollfd answer{socket, POLLIN, 0};
      if (::poll(&answer, 1, ACK_TIMEOUT_MS) > 0) {
        char ack = 0;
        (void)::recv(socket, &ack, 1, 0);
      }
    }
  }
  errno = saved_errno;
  die_by(signal);
}

void install_signal_handlers() {
  // A stack of its own, so a stack overflow can still be reported from this thread.
  constexpr std::size_t ALT_STACK = 64 * 1024;
  if (void* memory = ::mmap(nullptr, ALT_STACK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      memory != MAP_FAILED) {
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = ALT_STACK;
    ::sigaltstack(&stack, nullptr);
  }
  void* warm_up[4];
  (void)::backtrace(warm_up, 4);  // loads the unwinder now, not inside the handler
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : FATAL_SIGNALS) ::sigaction(signal, &action, nullptr);
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

bool send_all(int socket, std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// ---- the companion ----------------------------------------------------------------------------------------

bool read_exact(int socket, void* buffer, std::size_t size) {
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t got = ::recv(socket, out, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<std::string> read_line(int socket, std::size_t limit) {
  std::string line;
  char c = 0;
  while (line.size() < limit) {
    if (!read_exact(socket, &c, 1)) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    default: return "signal";
  }
}

std::string hex_address(std::uint64_t address) { return shell::format("0x{}", [&] {
    char text[20];
    auto [end, error] = std::to_chars(text, text + sizeof text, address, 16);
    (void)error;
    return std::string(text, end);
  }());
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

// The crashed thread's frames, innermost first: from the interrupted instruction on, without the handler's own.
std::vector<std::uint64_t> crashed_frames(const CrashRecord& record) {
  std::vector<std::uint64_t> frames(record.frames, record.frames + std::min<std::size_t>(record.frame_count, MAX_FRAMES));
  if (auto at = std::ranges::find(frames, record.program_counter); at != frames.end()) {
    frames.erase(frames.begin(), at);
  } else if (record.program_counter != 0) {
    frames.insert(frames.begin(), record.program_counter);
  }
  return frames;
}

// Symbols and source lines from the modules as the parent had them mapped, read with libdw.
Json symbolised_frames(const std::vector<std::uint64_t>& frames, const std::string& maps) {
  static char* debuginfo_path = nullptr;
  static const Dwfl_Callbacks callbacks{dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr,
                                        &debuginfo_path};
  std::unique_ptr<Dwfl, decltype(&dwfl_end)> dwfl(dwfl_begin(&callbacks), dwfl_end);
  if (dwfl) {
    std::string copy = maps;
    if (FILE* file = ::fmemopen(copy.data(), copy.size(), "r")) {
      dwfl_report_begin(dwfl.get());
      dwfl_linux_proc_maps_report(dwfl.get(), file);  // NOLINT: takes the FILE and closes it
      dwfl_report_end(dwfl.get(), nullptr, nullptr);
    }
  }
  Json out = Json::array();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    Json frame{{"instruction_addr", hex_address(frames[i])}};
    // A return address points past its call; look up the call itself.
    Dwarf_Addr lookup = i == 0 ? frames[i] : frames[i] - 1;
    if (Dwfl_Module* module = dwfl ? dwfl_addrmodule(dwfl.get(), lookup) : nullptr) {
      Dwarf_Addr base = 0;
      if (const char* name = dwfl_module_info(module, nullptr, &base, nullptr, nullptr, nullptr, nullptr, nullptr)) {
        frame["package"] = name;
        frame["image_addr"] = hex_address(base);
      }
      if (const char* symbol = dwfl_module_addrname(module, lookup)) frame["function"] = demangle(symbol);
      if (Dwfl_Line* line = dwfl_module_getsrc(module, lookup)) {
        int number = 0;
        if (const char* source = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr)) {
          frame["filename"] = source;
          frame["lineno"] = number;
        }
      }
    }
    out.push_back(std::move(frame));
  }
  std::reverse(out.begin(), out.end());  // the service lists the outermost call first
  return out;
}

struct Parent {
  long pid = 0;
  ErrorReportingOptions options;  // the parent's release and environment
  Json session;                   // null without release health
};

std::string crash_envelope(const Parent& parent, const CrashRecord& record, const std::string& maps,
                           const std::string& thread_name) {
  auto now = std::chrono::system_clock::now();
  std::string event_id = random_hex(16);
  Json mechanism{{"type", "signalhandler"},
                 {"handled", false},
                 {"synthetic", true},
                 {"meta", {{"signal", {{"number", record.signal}, {"code", record.code}, {"name", signal_name(record.signal)}}}}}};
  Json exception{{"type", signal_name(record.signal)},
                 {"value", shell::format("Fatal signal {} ({}) at address {}", signal_name(record.signal), record.signal,
                                         hex_address(record.fault_address))},
                 {"thread_id", record.thread_id},
                 {"mechanism", std::move(mechanism)},
                 {"stacktrace", {{"frames", symbolised_frames(crashed_frames(record), maps)}}}};
  Json thread{{"id", record.thread_id}, {"crashed", true}, {"current", true}};
  if (!thread_name.empty()) thread["name"] = thread_name;
  Json event{{"event_id", event_id},
             {"timestamp", iso_time(now)},
             {"platform", "native"},
             {"level", "fatal"},
             {"release", parent.options.release},
             {"environment", parent.options.environment},
             {"sdk", sdk_info(parent.options)},
             {"contexts", device_contexts()},
             {"exception", {{"values", Json::array({std::move(exception)})}}},
             {"threads", {{"values", Json::array({std::move(thread)})}}}};
  std::vector<std::pair<std::string, std::string>> items{{"event", event.dump()}};
  if (parent.session.is_object()) {
    Json session = parent.session;
    session["init"] = false;
    session["status"] = "crashed";
    session["errors"] = session.value("errors", 0) + 1;
    session["timestamp"] = iso_time(now);
    items.emplace_back("session", session.dump());
  }
  Json header{{"event_id", event_id}, {"dsn", parent.options.dsn.text}, {"sent_at", iso_time(now)},
              {"sdk", sdk_info(parent.options)}};
  return make_envelope(header, items);
}

// Kept on disk until the service has it; the next start sends what is left. Older records beyond a few go.
std::filesystem::path save_record(const ErrorReportingOptions& options, const std::string& envelope) {
  constexpr std::size_t KEPT = 16;
  auto dir = reports_dir(options);
  if (dir.empty()) return {};
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, error);
  std::vector<std::filesystem::path> old;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error))
    if (entry.path().extension() == ".envelope") old.push_back(entry.path());
  std::ranges::sort(old);
  for (std::size_t i = 0; i + KEPT <= old.size(); ++i) std::filesystem::remove(old[i], error);
  // Names sort by time, so the oldest go first.
  auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  auto file = dir / shell::format("{}-{}.envelope", stamp, random_hex(4));
  if (!write_file_atomically(file, envelope, 0600)) return {};
  return file;
}

void send_record(const ErrorReportingOptions& options, const std::filesystem::path& file, const std::string& envelope) {
  net::HttpClientOptions client_options;
  client_options.allow_plain_http_loopback = options.allow_plain_http_loopback;
  net::HttpClient http(client_options);
  net::HttpRequest request;
  request.method = "POST";
  request.url = envelope_url(options.dsn);
  request.headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", auth_header(options)}};
  request.body = envelope;
  request.connect_timeout = std::chrono::milliseconds(3'000);
  request.timeout = std::chrono::milliseconds(5'000);
  auto answer = http.send(request);
  bool taken = answer && answer->status >= 200 && answer->status < 300;
  // A refusal will not change on the next start; only what did not arrive waits on disk.
  bool refused = answer && answer->status >= 400 && answer->status < 500 && answer->status != 429;
  if ((taken || refused) && !file.empty()) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
  if (options.debug) {
    std::string line = shell::format("[error reporting] crash record {}\n",
                                     taken ? std::string("sent") : answer ? shell::format("refused: {}", answer->status)
                                                                         : answer.error());
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

[[noreturn]] void end_companion() {
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace

bool start_crash_reporter(const ServiceReportingClient& client) {
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return false;
  int ours = sockets[0];
  // Moved above the fixed number first, so the move onto it in the child cannot clobber anything of ours.
  int theirs = ::fcntl(sockets[1], F_DUPFD_CLOEXEC, COMPANION_FD + 10);
  ::close(sockets[1]);
  if (theirs < 0) {
    ::close(ours);
    return false;
  }

  std::vector<std::string> env;
  std::string variable = std::string(CRASH_REPORTER_ENV) + "=";
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (!std::string_view(*entry).starts_with(variable)) env.emplace_back(*entry);
  env.push_back(variable + std::to_string(COMPANION_FD));
  std::vector<std::string> args{"/proc/self/exe"};
  auto argv = pointers(args);
  auto envp = pointers(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, theirs, COMPANION_FD);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(theirs);
  if (spawned != 0) {
    ::close(ours);
    return false;
  }

  const auto& options = client.options();
  Json hello{{"pid", static_cast<long>(::getpid())},
             {"release", options.release},
             {"environment", options.environment},
             {"session", client.session()}};
  if (!send_all(ours, hello.dump() + "\n")) {
    ::close(ours);
    return false;
  }
  companion_socket = ours;
  install_signal_handlers();
  return true;
}

void run_crash_reporter(std::string_view channel, const ErrorReportingOptions& options) {
  int socket = -1;
  auto [last, error] = std::from_chars(channel.data(), channel.data() + channel.size(), socket);
  struct stat info {};
  // Anything but the socket of a parent that started us: nothing to watch.
  if (error != std::errc{} || last != channel.data() + channel.size() || socket < 0 || ::fstat(socket, &info) != 0 ||
      !S_ISSOCK(info.st_mode))
    end_companion();
  auto line = read_line(socket, 64 * 1024);
  if (!line) end_companion();
  auto hello = Json::parse(*line, nullptr, false);
  if (!hello.is_object()) end_companion();
  Parent parent;
  parent.pid = hello.value("pid", 0L);
  parent.options = options;
  parent.options.release = hello.value("release", options.release);
  parent.options.environment = hello.value("environment", options.environment);
  if (hello.contains("session")) parent.session = hello["session"];

  // Blocks until the parent hands over a crash or ends; either way the companion ends after it.
  CrashRecord record{};
  if (!read_exact(socket, &record, sizeof record) || record.magic != RECORD_MAGIC) end_companion();
  std::string proc = shell::format("/proc/{}/", parent.pid);
  std::string maps = read_text_file(proc + "maps");
  std::string thread_name = read_text_file(shell::format("{}task/{}/comm", proc, record.thread_id));
  while (!thread_name.empty() && thread_name.back() == '\n') thread_name.pop_back();
  char ack = 1;
  (void)send_all(socket, std::string_view(&ack, 1));
  ::close(socket);

  auto envelope = crash_envelope(parent, record, maps, thread_name);
  auto file = save_record(parent.options, envelope);
  send_record(parent.options, file, envelope);
  end_companion();
}

}  // namespace shell::detail
