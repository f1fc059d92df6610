#include "core/crash_reporter.hpp"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>

#include "core/immortal.hpp"
#include "core/minidump.hpp"
#include "core/reporting_service.hpp"
#include "shell/threads.hpp"
#include "system/atomic_file.hpp"
#include "system/loaded_library.hpp"
#include "net/http_client.hpp"
#include "shell/format.hpp"

extern char** environ;

namespace shell::detail {
namespace {

constexpr int COMPANION_FD = 3;
constexpr std::uint32_t RECORD_MAGIC = 0x4b435232;  // "KCR2"
constexpr std::size_t MAX_FRAMES = 64;
constexpr std::size_t MAX_MESSAGE = 64 * 1024;
// How long a crashed process waits for the companion to read it, and a second crashing thread for the first.
constexpr int ACK_TIMEOUT_MS = 10'000;
constexpr std::array FATAL_SIGNALS{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

// The companion socket carries messages (SOCK_SEQPACKET), each whole or not at all, whichever thread sends it:
// first the parent's introduction (JSON), then each session update ({"session": …}), and at most one crash record.
struct CrashRecord {
  std::uint32_t magic;
  std::int32_t signal;
  std::int32_t code;
  std::int32_t thread_id;
  std::uint64_t fault_address;
  std::uint64_t program_counter;
  std::uint64_t context_address;  // the handler's ucontext_t, read by the companion while the thread waits
  std::uint64_t session_errors;   // as counted up to the crash, which a session update may not have told yet
  std::uint32_t frame_count;
  std::uint64_t frames[MAX_FRAMES];
};

// The parent's end of the companion socket; the signal handler reads it and nothing else.
std::atomic<int> companion_socket{-1};
// The thread being reported; 0 until a thread crashes.
std::atomic<pid_t> crashing_thread{0};
// The session's errors, counted by the reporting client; read by the signal handler.
std::atomic<std::uint64_t> session_errors{0};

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

std::int64_t monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Waits for the companion's answer, or until the timeout; a stop by the companion's tracing is no answer.
void await_answer(int socket) {
  std::int64_t deadline = monotonic_ms() + ACK_TIMEOUT_MS;
  for (std::int64_t left = ACK_TIMEOUT_MS; left > 0; left = deadline - monotonic_ms()) {
    pollfd answer{socket, POLLIN, 0};
    int ready = ::poll(&answer, 1, static_cast<int>(left));
    if (ready > 0) {
      char ack = 0;
      (void)::recv(socket, &ack, 1, 0);
      return;
    }
    if (ready == 0 || errno != EINTR) return;
  }
}

// Only async-signal-safe calls from here on; backtrace() was warmed up when the handler was installed.
extern "C" void on_fatal_signal(int signal, siginfo_t* info, void* context) {
  int saved_errno = errno;
  int socket = companion_socket.load();
  auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  pid_t first = 0;
  if (socket >= 0 && crashing_thread.compare_exchange_strong(first, self)) {
    CrashRecord record{};
    record.magic = RECORD_MAGIC;
    record.signal = signal;
    record.code = info != nullptr ? info->si_code : 0;
    record.thread_id = self;
    record.fault_address = info != nullptr ? reinterpret_cast<std::uint64_t>(info->si_addr) : 0;
    record.program_counter = context != nullptr ? program_counter(context) : 0;
    record.context_address = reinterpret_cast<std::uint64_t>(context);
    record.session_errors = session_errors.load();
    void* frames[MAX_FRAMES];
    int count = ::backtrace(frames, static_cast<int>(MAX_FRAMES));
    record.frame_count = static_cast<std::uint32_t>(count > 0 ? count : 0);
    for (int i = 0; i < count; ++i) record.frames[i] = reinterpret_cast<std::uint64_t>(frames[i]);
    // The companion reads what it needs of this process while this thread waits here, then answers.
    if (::send(socket, &record, sizeof record, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof record))
      await_answer(socket);
  } else if (socket >= 0 && first != self) {
    // Another thread crashed first and is being reported: let it end the process.
    timespec wait{ACK_TIMEOUT_MS / 1000 + 1, 0};
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
  }
  errno = saved_errno;
  die_by(signal);
}

void install_signal_handlers() {
  // The main thread's; every other thread of ours holds its own.
  static Immortal<SignalStack> main_thread_stack;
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

// One whole message; false when the other end is gone (or, without waiting, has no room for it now).
bool send_message(int socket, std::string_view message, int flags = 0) {
  for (;;) {
    ssize_t sent = ::send(socket, message.data(), message.size(), MSG_NOSIGNAL | flags);
    if (sent < 0 && errno == EINTR) continue;
    return sent == static_cast<ssize_t>(message.size());
  }
}

// ---- the companion ----------------------------------------------------------------------------------------

// The next message; nothing once the parent has ended (or sent something too long to be ours).
std::optional<std::string> receive_message(int socket) {
  std::string message(MAX_MESSAGE, '\0');
  for (;;) {
    ssize_t got = ::recv(socket, message.data(), message.size(), MSG_TRUNC);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || static_cast<std::size_t>(got) > message.size()) return std::nullopt;
    message.resize(static_cast<std::size_t>(got));
    return message;
  }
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

std::string hex_address(std::uint64_t address) {
  return shell::format("0x{}", [&] {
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

// libdw, loaded where a crash is reported: nothing else of the program's own needs it. (On the desktop WebKit's
// media library maps it into the program anyway.) Its functions are looked up by name, their types taken from its
// header.
struct Libdw {
  decltype(&dwfl_begin) begin = nullptr;
  decltype(&dwfl_end) end = nullptr;
  decltype(&dwfl_linux_proc_find_elf) linux_proc_find_elf = nullptr;
  decltype(&dwfl_standard_find_debuginfo) standard_find_debuginfo = nullptr;
  decltype(&dwfl_report_begin) report_begin = nullptr;
  decltype(&dwfl_linux_proc_maps_report) linux_proc_maps_report = nullptr;
  decltype(&dwfl_report_end) report_end = nullptr;
  decltype(&dwfl_addrmodule) addrmodule = nullptr;
  decltype(&dwfl_module_info) module_info = nullptr;
  decltype(&dwfl_module_addrname) module_addrname = nullptr;
  decltype(&dwfl_module_getsrc) module_getsrc = nullptr;
  decltype(&dwfl_lineinfo) lineinfo = nullptr;
};

// Why not, when it cannot be loaded.
std::expected<Libdw, std::string> load_libdw() {
  auto library = detail::LoadedLibrary::open(SHELL_DW_LIBRARY);
  if (!library) return std::unexpected(library.error());
  Libdw dw;
  library->bind(dw.begin, "dwfl_begin");
  library->bind(dw.end, "dwfl_end");
  library->bind(dw.linux_proc_find_elf, "dwfl_linux_proc_find_elf");
  library->bind(dw.standard_find_debuginfo, "dwfl_standard_find_debuginfo");
  library->bind(dw.report_begin, "dwfl_report_begin");
  library->bind(dw.linux_proc_maps_report, "dwfl_linux_proc_maps_report");
  library->bind(dw.report_end, "dwfl_report_end");
  library->bind(dw.addrmodule, "dwfl_addrmodule");
  library->bind(dw.module_info, "dwfl_module_info");
  library->bind(dw.module_addrname, "dwfl_module_addrname");
  library->bind(dw.module_getsrc, "dwfl_module_getsrc");
  library->bind(dw.lineinfo, "dwfl_lineinfo");
  if (auto bound = library->bound(); !bound) return std::unexpected(bound.error());
  return dw;
}

// The frames as addresses, named where libdw finds symbols and source lines in the modules as the parent had
// them mapped; without libdw, addresses only (the service names them from the dump).
Json symbolised_frames(const std::vector<std::uint64_t>& frames, const std::string& maps, const Libdw* dw) {
  char* debuginfo_path = nullptr;
  Dwfl_Callbacks callbacks{};  // libdw keeps a pointer to them
  std::unique_ptr<Dwfl, decltype(&dwfl_end)> dwfl(nullptr, dw != nullptr ? dw->end : nullptr);
  if (dw != nullptr) {
    callbacks = {dw->linux_proc_find_elf, dw->standard_find_debuginfo, nullptr, &debuginfo_path};
    dwfl.reset(dw->begin(&callbacks));
    std::string copy = maps;
    if (FILE* file = dwfl ? ::fmemopen(copy.data(), copy.size(), "r") : nullptr) {
      dw->report_begin(dwfl.get());
      dw->linux_proc_maps_report(dwfl.get(), file);  // NOLINT: takes the FILE and closes it
      dw->report_end(dwfl.get(), nullptr, nullptr);
    }
  }
  Json out = Json::array();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    Json frame{{"instruction_addr", hex_address(frames[i])}};
    // A return address points past its call; look up the call itself.
    Dwarf_Addr lookup = i == 0 ? frames[i] : frames[i] - 1;
    if (Dwfl_Module* module = dwfl ? dw->addrmodule(dwfl.get(), lookup) : nullptr) {
      Dwarf_Addr base = 0;
      if (const char* name = dw->module_info(module, nullptr, &base, nullptr, nullptr, nullptr, nullptr, nullptr)) {
        frame["package"] = name;
        frame["image_addr"] = hex_address(base);
      }
      if (const char* symbol = dw->module_addrname(module, lookup)) frame["function"] = demangle(symbol);
      if (Dwfl_Line* line = dw->module_getsrc(module, lookup)) {
        int number = 0;
        if (const char* source = dw->lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr)) {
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
  Json session;                   // the latest the parent sent; null without release health
  std::chrono::steady_clock::time_point session_received{};
};

// The session as the run left it: its errors with the crash's own, and its duration up to the crash.
std::optional<Json> crashed_session(const Parent& parent, std::uint64_t errors_counted,
                                    std::chrono::system_clock::time_point now) {
  if (!parent.session.is_object() || parent.session.value("status", "") != "ok") return std::nullopt;
  Json session = parent.session;
  double since_update = std::chrono::duration<double>(std::chrono::steady_clock::now() - parent.session_received).count();
  session["init"] = false;
  session["status"] = "crashed";
  session["errors"] = std::max(session.value("errors", std::uint64_t{0}), errors_counted) + 1;
  session["duration"] = session.value("duration", 0.0) + since_update;
  session["timestamp"] = iso_time(now);
  return session;
}

// Room kept in the event for the notes that are known only once its size is: what the dump left out.
constexpr std::size_t NOTE_ROOM = 1024;

// Held to the service's limits like every envelope: the event to the event limit, and the dump to what the
// envelope's limit leaves for it, with a note in the event of what either left out.
std::string crash_envelope(const Parent& parent, const CrashRecord& record, const std::string& maps,
                           const std::string& thread_name, const std::expected<CrashSnapshot, std::string>& snapshot) {
  auto now = std::chrono::system_clock::now();
  std::string event_id = random_hex(16);
  Json mechanism{{"type", "signalhandler"},
                 {"handled", false},
                 {"synthetic", true},
                 {"meta", {{"signal", {{"number", record.signal}, {"code", record.code}, {"name", signal_name(record.signal)}}}}}};
  // Named here where the machine still can; the service names the frames again from the dump and its debug files.
  auto libdw = load_libdw();
  Json exception{{"type", signal_name(record.signal)},
                 {"value", shell::format("Fatal signal {} ({}) at address {}", signal_name(record.signal), record.signal,
                                         hex_address(record.fault_address))},
                 {"thread_id", record.thread_id},
                 {"mechanism", std::move(mechanism)},
                 {"stacktrace", {{"frames", symbolised_frames(crashed_frames(record), maps, libdw ? &*libdw : nullptr)}}}};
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
  Json notes = Json::object();
  if (!libdw) notes["frames_not_named"] = libdw.error();
  (void)fit_event(event, MAX_EVENT_BYTES - NOTE_ROOM);

  Json header{{"event_id", event_id}, {"dsn", parent.options.dsn.text}, {"sent_at", iso_time(now)},
              {"sdk", sdk_info(parent.options)}};
  std::vector<std::pair<std::string, std::string>> items{{"event", dump_json(event)}};
  if (auto session = crashed_session(parent, record.session_errors, now)) items.emplace_back("session", dump_json(*session));
  auto attachment_header = [](std::size_t length) {
    return dump_json(Json{{"type", "attachment"},
                          {"length", length},
                          {"filename", "minidump.dmp"},
                          {"attachment_type", "event.minidump"}});
  };
  // Everything but the dump, the notes to come and the dump's item header at its longest.
  std::size_t others = make_envelope(header, items).size() + NOTE_ROOM + attachment_header(MAX_ENVELOPE_BYTES).size() + 2;
  std::size_t room = MAX_ENVELOPE_BYTES > others ? MAX_ENVELOPE_BYTES - others : 0;
  auto minidump = snapshot ? snapshot->write(room) : std::unexpected(snapshot.error());
  if (!minidump) {
    notes["minidump"] = "not written: " + minidump.error();
  } else if (!minidump->left_out.empty()) {
    notes["minidump_trimmed_to_size_limit"] = {
        {"limit_bytes", room}, {"original_bytes", minidump->whole_bytes}, {"removed", minidump->left_out}};
  }
  if (!notes.empty()) {
    (void)shorten_texts(notes, NOTE_ROOM / 4);
    if (!event.contains("extra")) event["extra"] = Json::object();
    event["extra"].update(notes);
    items.front().second = dump_json(event);
  }
  std::string envelope = make_envelope(header, items);
  if (minidump) envelope += attachment_header(minidump->bytes.size()) + "\n" + minidump->bytes + "\n";
  return envelope;
}

// Kept on disk until the service has it; the next start sends what is left. The oldest records go first when
// there are too many or they take too much room, by the rules the client reads them with.
std::filesystem::path save_record(const ErrorReportingOptions& options, const std::string& envelope) {
  auto dir = reports_dir(options);
  if (dir.empty()) return {};
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, error);
  (void)bound_saved_records(dir, envelope.size());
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

// The companion's life on its end of the socket, however it was started.
[[noreturn]] void watch_parent(int socket, const ErrorReportingOptions& options);

// The threads of this process that still run code; one that has been joined can linger in the kernel for a
// moment after, but no longer with memory of its own. Nothing when they cannot be listed.
std::optional<std::vector<pid_t>> running_threads() {
  std::vector<pid_t> out;
  std::error_code error;
  for (std::filesystem::directory_iterator task("/proc/self/task", error), end; !error && task != end;
       task.increment(error)) {
    std::string name = task->path().filename().string();
    pid_t id = 0;
    (void)std::from_chars(name.data(), name.data() + name.size(), id);
    std::string pages = read_small_file((task->path() / "statm").string(), 256);
    long size = 0;
    (void)std::from_chars(pages.data(), pages.data() + pages.size(), size);
    if (id > 0 && size > 0) out.push_back(id);
  }
  if (error) return std::nullopt;
  return out;
}

// The threads that libraries started as they loaded, listed as the program's statics are made, before its own code
// runs (WebKit's allocator starts one). They run their own library's code, which the companion never calls.
struct LibraryThreads {
  std::array<pid_t, 16> ids{};
  std::size_t count = 0;
  bool known = false;
};
const LibraryThreads LIBRARY_THREADS = [] {
  LibraryThreads threads;
  auto running = running_threads();
  if (!running || running->size() > threads.ids.size()) return threads;
  std::ranges::copy(*running, threads.ids.begin());
  threads.count = running->size();
  threads.known = true;
  return threads;
}();

// A forked child is a copy of this process with only the calling thread; it can count on no lock that another
// thread might hold. True when no thread of the program's own runs besides the caller.
bool fork_leaves_no_lock_behind() {
  if (!LIBRARY_THREADS.known) return false;
  std::span<const pid_t> libraries(LIBRARY_THREADS.ids.data(), LIBRARY_THREADS.count);
  // A thread joined a moment ago may still be on its way out.
  for (int look = 0; look < 16; ++look) {
    auto running = running_threads();
    if (running && std::ranges::all_of(*running, [&](pid_t id) {
          return id == ::gettid() || std::ranges::find(libraries, id) != libraries.end();
        }))
      return true;
    ::sched_yield();
  }
  return false;
}

void close_descriptors_from(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
  for (long fd = first, end = ::sysconf(_SC_OPEN_MAX); fd < end; ++fd) ::close(static_cast<int>(fd));
}

// The forked companion: of the parent it keeps the libraries' pages it shares and nothing it would hold open.
// It calls nothing of the user interface; no exception leaves it, and it never returns into the parent's code.
[[noreturn]] void become_companion(int socket, const ErrorReportingOptions& options) noexcept {
  // The parent's descriptors stay the parent's: its end of this socket least of all, or the companion would
  // not see the parent end.
  ::dup2(socket, COMPANION_FD);
  close_descriptors_from(COMPANION_FD + 1);
  // Signals as a program started afresh has them.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) (void)::sigaction(signal, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The parent's free heap goes back, so that the parent reuses it without a copy being kept here.
  ::malloc_trim(0);
  watch_parent(COMPANION_FD, options);
}

pid_t spawn_companion(int socket) {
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
  posix_spawn_file_actions_adddup2(&actions, socket, COMPANION_FD);
  posix_spawn_file_actions_addclosefrom_np(&actions, COMPANION_FD + 1);  // the parent's stay the parent's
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
  return spawned == 0 ? pid : -1;
}

}  // namespace

std::optional<Companion> launch_crash_reporter(const ErrorReportingOptions& options) {
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) return std::nullopt;
  int ours = sockets[0];
  // Moved above the fixed number first, so the move onto it in the child cannot clobber anything of ours.
  int theirs = ::fcntl(sockets[1], F_DUPFD_CLOEXEC, COMPANION_FD + 10);
  ::close(sockets[1]);
  if (theirs < 0) {
    ::close(ours);
    return std::nullopt;
  }
  pid_t pid = -1;
  if (fork_leaves_no_lock_behind()) {
    std::fflush(nullptr);  // or what waits in the buffers would be written twice
    pid = ::fork();
    if (pid == 0) become_companion(theirs, options);
  } else {
    // A fork with other threads running could leave the child a lock that no one will release.
    pid = spawn_companion(theirs);
  }
  ::close(theirs);
  if (pid < 0) {
    ::close(ours);
    return std::nullopt;
  }
  // Where tracing is limited to a process's ancestors, the companion may still read this one when it crashes.
  (void)::prctl(PR_SET_PTRACER, static_cast<unsigned long>(pid), 0, 0, 0);
  return Companion{ours};
}

bool start_crash_reporter(ServiceReportingClient& client, Companion companion) {
  const auto& options = client.options();
  Json hello{{"pid", static_cast<long>(::getpid())},
             {"release", options.release},
             {"environment", options.environment},
             {"session", client.session()}};
  int ours = companion.socket;
  if (!send_message(ours, dump_json(hello))) {
    ::close(ours);
    return false;
  }
  companion_socket = ours;
  // The companion keeps the latest session; one it has no room for now is dropped, the next carries it all.
  client.set_session_listener(
      [ours](const Json& session) { (void)send_message(ours, dump_json(Json{{"session", session}}), MSG_DONTWAIT); });
  client.set_error_count_listener([](std::uint64_t errors) { session_errors.store(errors); });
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
  watch_parent(socket, options);
}

namespace {

[[noreturn]] void watch_parent(int socket, const ErrorReportingOptions& options) {
  (void)::prctl(PR_SET_NAME, CRASH_REPORTER_NAME, 0, 0, 0);
  auto first = receive_message(socket);
  auto hello = first ? Json::parse(*first, nullptr, false) : Json();
  if (!hello.is_object()) end_companion();
  Parent parent;
  parent.pid = hello.value("pid", 0L);
  parent.options = options;
  parent.options.release = hello.value("release", options.release);
  parent.options.environment = hello.value("environment", options.environment);
  if (hello.contains("session")) parent.session = hello["session"];
  parent.session_received = std::chrono::steady_clock::now();

  // Session updates until the parent hands over a crash or ends; either way the companion ends after it.
  CrashRecord record{};
  for (;;) {
    auto message = receive_message(socket);
    if (!message) end_companion();
    if (message->size() == sizeof record) {
      std::memcpy(&record, message->data(), sizeof record);
      if (record.magic == RECORD_MAGIC) break;
    }
    auto update = Json::parse(*message, nullptr, false);
    if (update.is_object() && update.contains("session")) {
      parent.session = update["session"];
      parent.session_received = std::chrono::steady_clock::now();
    }
  }
  std::string proc = shell::format("/proc/{}/", parent.pid);
  std::string maps = read_small_file(proc + "maps", 8 * 1024 * 1024);
  std::string thread_name = read_small_file(shell::format("{}task/{}/comm", proc, record.thread_id));
  while (!thread_name.empty() && thread_name.back() == '\n') thread_name.pop_back();
  auto snapshot = CrashSnapshot::take({static_cast<pid_t>(parent.pid), record.thread_id, record.signal, record.code,
                                      record.fault_address, record.context_address});
  char ack = 1;
  (void)send_message(socket, std::string_view(&ack, 1));
  ::close(socket);

  auto envelope = crash_envelope(parent, record, maps, thread_name, snapshot);
  auto file = save_record(parent.options, envelope);
  send_record(parent.options, file, envelope);
  end_companion();
}

}  // namespace

}  // namespace shell::detail
