// The minidump format, as far as this writer uses it. Everything is little-endian; a "location" is a size and
// an offset from the start of the file, both 32-bit.
//   header, 32 bytes: "MDMP", version 0xa793, stream count, location of the stream directory, checksum (0),
//     time, flags (0)
//   directory: 12 bytes per stream: its type and location
//   3 thread list: count; per thread 48 bytes: id, four unused words, an unused 64-bit word, the stack
//     (address, location) and the location of its context
//   4 module list: count; per module 108 bytes: base, size, checksum, time, offset of its name, 52 bytes of
//     version information (unused), the location of its CodeView record ("BpEL" and the ELF build id), an
//     unused location and four unused words
//   5 memory list: count; per range 16 bytes: address and location (the threads' stacks)
//   6 exception: thread id, an unused word, then the record: code (the signal), flags (si_code), an unused
//     record address, the address (si_addr), a parameter count (0) and 15 unused parameters; then the location
//     of the crashed thread's context
//   7 system info, 56 bytes: architecture (9, AMD64), CPU family and model, processor count, OS version, the
//     platform (0x8201, Linux), offset of the uname text, and the CPU's vendor and identification words
//   15 miscellaneous, 24 bytes: its size, flags (1: the process id is given), the process id, three unused words
//   16 memory regions: header size (16), entry size (48), count (64-bit); per mapping of /proc/<pid>/maps 48
//     bytes: base, base again, its protection, unused, size, state (0x1000, committed), protection (Windows'
//     PAGE_* values), type (0x1000000 a file's image, 0x20000 private), unused
//   Breakpad's Linux streams, the raw text of: 0x47670004 /proc/<pid>/status, 0x47670005 the distribution,
//     0x47670006 cmdline, 0x47670008 auxv, 0x47670009 maps
// A string is its length in bytes, then UTF-16 and a terminating zero. A context is AMD64's 1232-byte CONTEXT:
// flags at 0x30, mxcsr, six segment registers, eflags, debug registers (unused), rax rcx rdx rbx rsp rbp rsi
// rdi r8-r15 at 0x78, rip at 0xf8, then the 512-byte FXSAVE area; the rest is unused.
#include "core/minidump.hpp"

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "system/unique_fd.hpp"

namespace shell::detail {

std::string read_small_file(const std::string& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string out;
  char buffer[16 * 1024];
  while (out.size() < limit) {
    ssize_t got = ::read(fd.get(), buffer, std::min(sizeof buffer, limit - out.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

#if defined(__x86_64__)

namespace {

constexpr std::uint32_t STREAM_THREADS = 3;
constexpr std::uint32_t STREAM_MODULES = 4;
constexpr std::uint32_t STREAM_MEMORY = 5;
constexpr std::uint32_t STREAM_EXCEPTION = 6;
constexpr std::uint32_t STREAM_SYSTEM = 7;
constexpr std::uint32_t STREAM_MISC = 15;
constexpr std::uint32_t STREAM_MEMORY_INFO = 16;
constexpr std::uint32_t STREAM_LINUX_STATUS = 0x47670004;
constexpr std::uint32_t STREAM_LINUX_DISTRIBUTION = 0x47670005;
constexpr std::uint32_t STREAM_LINUX_CMDLINE = 0x47670006;
constexpr std::uint32_t STREAM_LINUX_AUXV = 0x47670008;
constexpr std::uint32_t STREAM_LINUX_MAPS = 0x47670009;
constexpr std::uint32_t CONTEXT_AMD64_ALL = 0x00100000 | 0x1 | 0x2 | 0x4 | 0x8;  // control, integer, segments, FP
constexpr std::size_t CONTEXT_SIZE = 1232;
constexpr std::uint32_t CODEVIEW_ELF = 0x4270454c;  // "BpEL"

// Enough of each stack for the service to walk it; the whole dump stays far below the service's limits.
constexpr std::size_t CRASHED_STACK = 64 * 1024;
constexpr std::size_t OTHER_STACK = 32 * 1024;
constexpr std::size_t ALL_STACKS = 8 * 1024 * 1024;
constexpr std::size_t RED_ZONE = 128;  // below the stack pointer, still in use by a leaf function
constexpr auto STOP_TIMEOUT = std::chrono::seconds(2);

struct Registers {
  // In the order of the context record: rax rcx rdx rbx rsp rbp rsi rdi r8-r15.
  std::array<std::uint64_t, 16> general{};
  std::uint64_t rip = 0;
  std::uint32_t eflags = 0;
  std::array<std::uint16_t, 6> segments{};  // cs ds es fs gs ss
  std::array<std::uint8_t, 512> fxsave{};
  std::uint64_t sp() const { return general[4]; }
};

struct Mapping {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool readable = false;
  bool writable = false;
  bool executable = false;
  std::uint64_t offset = 0;
  std::string inode;  // device and inode
  std::string path;
};

struct Thread {
  pid_t id = 0;
  Registers registers;
  std::uint64_t stack_address = 0;
  std::string stack;
};

struct Module {
  std::uint64_t base = 0;
  std::uint64_t end = 0;
  std::string path;
  std::string build_id;
};

std::vector<Mapping> parse_maps(std::string_view maps) {
  std::vector<Mapping> out;
  while (!maps.empty()) {
    auto eol = maps.find('\n');
    std::string_view line = maps.substr(0, eol);
    maps = eol == std::string_view::npos ? std::string_view{} : maps.substr(eol + 1);
    Mapping mapping;
    const char* at = line.data();
    const char* end = line.data() + line.size();
    auto [after_start, e1] = std::from_chars(at, end, mapping.start, 16);
    if (e1 != std::errc{} || after_start == end || *after_start != '-') continue;
    auto [after_end, e2] = std::from_chars(after_start + 1, end, mapping.end, 16);
    if (e2 != std::errc{} || after_end + 5 >= end) continue;
    mapping.readable = after_end[1] == 'r';
    mapping.writable = after_end[2] == 'w';
    mapping.executable = after_end[3] == 'x';
    auto [after_offset, e3] = std::from_chars(after_end + 6, end, mapping.offset, 16);
    if (e3 != std::errc{}) continue;
    // Then the device, the inode and, after spaces, the path.
    std::string_view rest(after_offset, static_cast<std::size_t>(end - after_offset));
    auto fields = rest.find_first_not_of(' ');
    if (fields == std::string_view::npos) continue;
    rest = rest.substr(fields);
    auto device_end = rest.find(' ');
    if (device_end == std::string_view::npos) continue;
    auto inode_end = rest.find(' ', device_end + 1);
    mapping.inode = std::string(rest.substr(0, inode_end));
    if (inode_end != std::string_view::npos) {
      auto path = rest.substr(inode_end);
      auto path_start = path.find_first_not_of(' ');
      if (path_start != std::string_view::npos) mapping.path = std::string(path.substr(path_start));
    }
    out.push_back(std::move(mapping));
  }
  return out;
}

class ProcessMemory {
 public:
  explicit ProcessMemory(pid_t pid) : pid_(pid) {}
  // As many bytes from `address` on as are mapped, up to `size`.
  std::string read(std::uint64_t address, std::size_t size) const {
    std::string out(size, '\0');
    iovec local{out.data(), size};
    iovec remote{reinterpret_cast<void*>(address), size};
    ssize_t got = ::process_vm_readv(pid_, &local, 1, &remote, 1, 0);
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return out;
  }
  template <class T>
  std::optional<T> read_value(std::uint64_t address) const {
    auto bytes = read(address, sizeof(T));
    if (bytes.size() != sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, bytes.data(), sizeof(T));
    return value;
  }

 private:
  pid_t pid_;
};

// Every thread stopped while it is attached; detached, whatever happens, when this ends.
class StoppedThreads {
 public:
  StoppedThreads() = default;
  StoppedThreads(const StoppedThreads&) = delete;
  StoppedThreads& operator=(const StoppedThreads&) = delete;
  ~StoppedThreads() {
    for (auto [id, signal] : attached_) ::ptrace(PTRACE_DETACH, id, nullptr, reinterpret_cast<void*>(signal));
  }

  bool stop(pid_t id, std::chrono::steady_clock::time_point deadline) {
    if (::ptrace(PTRACE_SEIZE, id, nullptr, nullptr) != 0) return false;
    if (::ptrace(PTRACE_INTERRUPT, id, nullptr, nullptr) != 0) {
      ::ptrace(PTRACE_DETACH, id, nullptr, nullptr);
      return false;
    }
    for (;;) {
      int status = 0;
      pid_t done = ::waitpid(id, &status, __WALL | WNOHANG);
      if (done == id && WIFSTOPPED(status)) {
        // A signal on its way to the thread stopped it first: it is handed back when the thread is let go.
        bool signal_stop = (status >> 16) == 0 && WSTOPSIG(status) != SIGTRAP;
        attached_.emplace_back(id, signal_stop ? WSTOPSIG(status) : 0);
        return true;
      }
      if (done == id || (done < 0 && errno != EINTR) || std::chrono::steady_clock::now() > deadline) {
        ::ptrace(PTRACE_DETACH, id, nullptr, nullptr);
        return false;  // gone, or stuck where it cannot stop
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  std::vector<std::pair<pid_t, long>> attached_;
};

std::optional<Registers> traced_registers(pid_t id) {
  user_regs_struct regs{};
  if (::ptrace(PTRACE_GETREGS, id, nullptr, &regs) != 0) return std::nullopt;
  Registers out;
  out.general = {regs.rax, regs.rcx, regs.rdx, regs.rbx, regs.rsp, regs.rbp, regs.rsi, regs.rdi,
                 regs.r8,  regs.r9,  regs.r10, regs.r11, regs.r12, regs.r13, regs.r14, regs.r15};
  out.rip = regs.rip;
  out.eflags = static_cast<std::uint32_t>(regs.eflags);
  out.segments = {static_cast<std::uint16_t>(regs.cs), static_cast<std::uint16_t>(regs.ds),
                  static_cast<std::uint16_t>(regs.es), static_cast<std::uint16_t>(regs.fs),
                  static_cast<std::uint16_t>(regs.gs), static_cast<std::uint16_t>(regs.ss)};
  user_fpregs_struct fp{};
  static_assert(sizeof fp == 512);
  if (::ptrace(PTRACE_GETFPREGS, id, nullptr, &fp) == 0) std::memcpy(out.fxsave.data(), &fp, sizeof fp);
  return out;
}

// The registers the signal handler was given: where the crashed thread was when it crashed.
std::optional<Registers> crashed_registers(const ProcessMemory& memory, std::uint64_t context_address) {
  auto context = memory.read_value<ucontext_t>(context_address);
  if (!context) return std::nullopt;
  const auto& g = context->uc_mcontext.gregs;
  auto reg = [&](int index) { return static_cast<std::uint64_t>(g[index]); };
  Registers out;
  out.general = {reg(REG_RAX), reg(REG_RCX), reg(REG_RDX), reg(REG_RBX), reg(REG_RSP), reg(REG_RBP),
                 reg(REG_RSI), reg(REG_RDI), reg(REG_R8),  reg(REG_R9),  reg(REG_R10), reg(REG_R11),
                 reg(REG_R12), reg(REG_R13), reg(REG_R14), reg(REG_R15)};
  out.rip = reg(REG_RIP);
  out.eflags = static_cast<std::uint32_t>(reg(REG_EFL));
  // cs, gs and fs (and ss, on kernels that save it) packed in 16-bit fields.
  auto packed = reg(REG_CSGSFS);
  out.segments = {static_cast<std::uint16_t>(packed), 0, 0, static_cast<std::uint16_t>(packed >> 32),
                  static_cast<std::uint16_t>(packed >> 16), static_cast<std::uint16_t>(packed >> 48)};
  if (context->uc_mcontext.fpregs != nullptr) {
    auto fp = memory.read(reinterpret_cast<std::uint64_t>(context->uc_mcontext.fpregs), out.fxsave.size());
    std::memcpy(out.fxsave.data(), fp.data(), fp.size());
  }
  return out;
}

// From a little below the stack pointer up, within the readable mapping there (or the first one above, when
// the pointer ran into a guard page).
void read_stack(Thread& thread, const std::vector<Mapping>& maps, const ProcessMemory& memory, std::size_t limit) {
  std::uint64_t from = thread.registers.sp() >= RED_ZONE ? thread.registers.sp() - RED_ZONE : 0;
  for (const auto& mapping : maps) {
    if (!mapping.readable || mapping.end <= from) continue;
    if (mapping.start > thread.registers.sp() + limit) break;
    std::uint64_t start = std::max(from, mapping.start);
    thread.stack = memory.read(start, static_cast<std::size_t>(std::min<std::uint64_t>(mapping.end - start, limit)));
    thread.stack_address = start;
    return;
  }
}

std::string build_id(const ProcessMemory& memory, std::uint64_t base) {
  auto header = memory.read_value<Elf64_Ehdr>(base);
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64 ||
      header->e_phentsize != sizeof(Elf64_Phdr))
    return {};
  std::vector<Elf64_Phdr> headers;
  for (unsigned i = 0; i < std::min<unsigned>(header->e_phnum, 64); ++i) {
    auto phdr = memory.read_value<Elf64_Phdr>(base + header->e_phoff + i * sizeof(Elf64_Phdr));
    if (!phdr) return {};
    headers.push_back(*phdr);
  }
  auto first_load = std::ranges::find_if(headers, [](const Elf64_Phdr& h) { return h.p_type == PT_LOAD; });
  if (first_load == headers.end()) return {};
  std::uint64_t bias = base - (first_load->p_vaddr & ~std::uint64_t{0xfff});
  for (const auto& phdr : headers) {
    if (phdr.p_type != PT_NOTE) continue;
    auto notes = memory.read(bias + phdr.p_vaddr, static_cast<std::size_t>(std::min<std::uint64_t>(phdr.p_memsz, 4096)));
    std::size_t at = 0;
    auto align4 = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
    while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
      Elf64_Nhdr note;
      std::memcpy(&note, notes.data() + at, sizeof note);
      std::size_t name_at = at + sizeof note;
      std::size_t desc_at = name_at + align4(note.n_namesz);
      std::size_t next = desc_at + align4(note.n_descsz);
      if (next > notes.size()) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(notes.data() + name_at, "GNU", 4) == 0)
        return notes.substr(desc_at, note.n_descsz);
      at = next;
    }
  }
  return {};
}

// The ELF files mapped into the process: from the mapping of an ELF header to the last mapping of that file.
std::vector<Module> find_modules(const std::vector<Mapping>& maps, const ProcessMemory& memory) {
  std::vector<Module> out;
  for (std::size_t i = 0; i < maps.size(); ++i) {
    const auto& first = maps[i];
    if (!first.path.starts_with('/') || first.offset != 0 || !first.readable) continue;
    if (memory.read(first.start, SELFMAG) != std::string_view(ELFMAG, SELFMAG)) continue;
    Module module{first.start, first.end, first.path, build_id(memory, first.start)};
    for (std::size_t j = i + 1; j < maps.size() && maps[j].inode == first.inode && maps[j].path == first.path; ++j)
      module.end = maps[j].end;
    if (module.path.ends_with(" (deleted)")) module.path.resize(module.path.size() - 10);
    out.push_back(std::move(module));
  }
  return out;
}

// Only the program's own name: the further arguments are links and files that may carry what the user must
// not see sent anywhere (an OAuth callback's code).
std::string redacted_cmdline(const std::string& cmdline) {
  auto program_end = cmdline.find('\0');
  if (program_end == std::string::npos) return cmdline;
  std::string out = cmdline.substr(0, program_end + 1);
  auto further = std::count(cmdline.begin() + static_cast<std::ptrdiff_t>(program_end) + 1, cmdline.end(), '\0');
  for (std::ptrdiff_t i = 0; i < further; ++i) out.append("<redacted>", 11);  // with its terminating zero
  return out;
}

std::string distribution() {
  if (auto lsb = read_small_file("/etc/lsb-release", 64 * 1024); !lsb.empty()) return lsb;
  if (auto os = read_small_file("/etc/os-release", 64 * 1024); !os.empty()) return os;
  return read_small_file("/usr/lib/os-release", 64 * 1024);
}

class DumpWriter {
 public:
  struct Location {
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
  };

  std::uint32_t here() const { return static_cast<std::uint32_t>(data_.size()); }
  void align(std::size_t to) { data_.resize((data_.size() + to - 1) / to * to, '\0'); }
  template <class T>
  void put(T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));  // the host is little-endian, like the format
    data_.append(bytes, sizeof(T));
  }
  void put(Location location) {
    put(location.size);
    put(location.offset);
  }
  void zeros(std::size_t count) { data_.append(count, '\0'); }
  Location bytes(std::string_view content) {
    align(8);
    Location at{static_cast<std::uint32_t>(content.size()), here()};
    data_.append(content);
    return at;
  }
  template <class T>
  void patch(std::uint32_t offset, T value) {
    std::memcpy(data_.data() + offset, &value, sizeof(T));
  }

  // UTF-16, from UTF-8 (a byte that is not UTF-8 stands for itself).
  std::uint32_t string(std::string_view text) {
    std::u16string units;
    for (std::size_t i = 0; i < text.size();) {
      auto byte = static_cast<unsigned char>(text[i]);
      std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 6 ? 2 : (byte >> 4) == 14 ? 3 : (byte >> 3) == 30 ? 4 : 0;
      char32_t code = byte;
      if (length > 1 && i + length <= text.size()) {
        code = byte & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
      } else {
        length = 1;
      }
      i += length;
      if (code >= 0x10000) {
        code -= 0x10000;
        units.push_back(static_cast<char16_t>(0xd800 + (code >> 10)));
        units.push_back(static_cast<char16_t>(0xdc00 + (code & 0x3ff)));
      } else {
        units.push_back(static_cast<char16_t>(code));
      }
    }
    align(4);
    std::uint32_t at = here();
    put(static_cast<std::uint32_t>(units.size() * 2));
    for (char16_t unit : units) put(static_cast<std::uint16_t>(unit));
    put(std::uint16_t{0});
    return at;
  }

  Location context(const Registers& registers) {
    align(16);
    std::uint32_t at = here();
    zeros(CONTEXT_SIZE);
    patch(at + 0x30, CONTEXT_AMD64_ALL);
    std::uint32_t mxcsr = 0;
    std::memcpy(&mxcsr, registers.fxsave.data() + 24, sizeof mxcsr);
    patch(at + 0x34, mxcsr);
    for (std::size_t i = 0; i < registers.segments.size(); ++i) patch(at + 0x38 + 2 * i, registers.segments[i]);
    patch(at + 0x44, registers.eflags);
    for (std::size_t i = 0; i < registers.general.size(); ++i) patch(at + 0x78 + 8 * i, registers.general[i]);
    patch(at + 0xf8, registers.rip);
    std::memcpy(data_.data() + at + 0x100, registers.fxsave.data(), registers.fxsave.size());
    return {static_cast<std::uint32_t>(CONTEXT_SIZE), at};
  }

  std::string take() { return std::move(data_); }

 private:
  std::string data_;
};

struct Snapshot {
  std::vector<Thread> threads;  // the crashed thread first
  std::vector<Module> modules;
  std::string status, cmdline, auxv, maps;
};

std::expected<Snapshot, std::string> take_snapshot(const CrashSite& crash) {
  ProcessMemory memory(crash.pid);
  std::string proc = "/proc/" + std::to_string(crash.pid);
  std::vector<pid_t> ids{crash.thread_id};
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/task", error)) {
    pid_t id = 0;
    auto name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), id).ec == std::errc{} && id != crash.thread_id)
      ids.push_back(id);
  }
  if (error) return std::unexpected("the crashed process is gone: " + error.message());

  Snapshot snapshot;
  StoppedThreads stopped;
  auto deadline = std::chrono::steady_clock::now() + STOP_TIMEOUT;
  for (pid_t id : ids) {
    bool is_stopped = stopped.stop(id, deadline);
    std::optional<Registers> registers;
    if (id == crash.thread_id) registers = crashed_registers(memory, crash.context_address);
    else if (is_stopped) registers = traced_registers(id);
    if (!registers) {
      if (id == crash.thread_id)
        return std::unexpected("cannot read the crashed thread's registers: " + std::string(std::strerror(errno)));
      continue;
    }
    snapshot.threads.push_back({id, *registers, 0, {}});
  }
  // Read with every thread stopped: the maps and stacks belong together.
  snapshot.maps = read_small_file(proc + "/maps", 8 * 1024 * 1024);
  auto maps = parse_maps(snapshot.maps);
  std::size_t budget = ALL_STACKS;
  for (auto& thread : snapshot.threads) {
    read_stack(thread, maps, memory, std::min(budget, thread.id == crash.thread_id ? CRASHED_STACK : OTHER_STACK));
    budget -= thread.stack.size();
  }
  snapshot.modules = find_modules(maps, memory);
  snapshot.status = read_small_file(proc + "/status");
  snapshot.cmdline = redacted_cmdline(read_small_file(proc + "/cmdline"));
  snapshot.auxv = read_small_file(proc + "/auxv");
  return snapshot;
}

void write_system_info(DumpWriter& out, std::uint32_t& csd_offset_field) {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  std::array<std::uint32_t, 3> vendor{};
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) != 0) vendor = {ebx, edx, ecx};
  std::uint32_t version = 0, features = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) {
    version = eax;
    features = edx;
  }
  unsigned family = (version >> 8) & 0xf;
  unsigned model = (version >> 4) & 0xf;
  if (family == 0xf) family += (version >> 20) & 0xff;
  if (family == 0x6 || family >= 0xf) model += ((version >> 16) & 0xf) << 4;
  long processors = ::sysconf(_SC_NPROCESSORS_CONF);
  std::array<std::uint32_t, 3> os_version{};
  utsname system{};
  if (::uname(&system) == 0) {
    std::string_view release = system.release;
    for (auto& part : os_version) {
      auto [end, error] = std::from_chars(release.data(), release.data() + release.size(), part);
      if (error != std::errc{}) break;
      release.remove_prefix(static_cast<std::size_t>(end - release.data()));
      if (!release.starts_with('.')) break;
      release.remove_prefix(1);
    }
  }
  out.put(std::uint16_t{9});  // AMD64
  out.put(static_cast<std::uint16_t>(family));
  out.put(static_cast<std::uint16_t>((model << 8) | (version & 0xf)));
  out.put(static_cast<std::uint8_t>(std::clamp<long>(processors, 1, 255)));
  out.put(std::uint8_t{0});
  for (auto part : os_version) out.put(part);
  out.put(std::uint32_t{0x8201});  // Linux
  csd_offset_field = out.here();
  out.put(std::uint32_t{0});
  out.put(std::uint32_t{0});  // suite mask, reserved
  for (auto word : vendor) out.put(word);
  out.put(version);
  out.put(features);
  out.put(std::uint32_t{0});
}

void write_memory_regions(DumpWriter& out, const std::vector<Mapping>& maps) {
  out.put(std::uint32_t{16});
  out.put(std::uint32_t{48});
  out.put(static_cast<std::uint64_t>(maps.size()));
  for (const auto& mapping : maps) {
    // Windows' PAGE_NOACCESS, READONLY, READWRITE and their EXECUTE forms.
    std::uint32_t protection = !mapping.readable ? (mapping.executable ? 0x10 : 0x01)
                               : mapping.executable ? (mapping.writable ? 0x40 : 0x20)
                               : mapping.writable ? 0x04 : 0x02;
    out.put(mapping.start);
    out.put(mapping.start);
    out.put(protection);
    out.put(std::uint32_t{0});
    out.put(mapping.end - mapping.start);
    out.put(std::uint32_t{0x1000});
    out.put(protection);
    out.put(std::uint32_t{mapping.path.starts_with('/') ? 0x1000000u : 0x20000u});
    out.put(std::uint32_t{0});
  }
}

std::string uname_text() {
  utsname system{};
  if (::uname(&system) != 0) return "Linux";
  return std::string(system.sysname) + " " + system.release + " " + system.version + " " + system.machine;
}

// The parts of a dump that may be left out to keep it within its bound, in the order they go.
struct Omitted {
  bool maps_text = false;
  bool memory_regions = false;
  bool other_threads = false;
};

std::string assemble(const CrashSite& crash, const Snapshot& snapshot, const Omitted& omitted) {
  DumpWriter out;
  struct Stream {
    std::uint32_t type;
    DumpWriter::Location location;
  };
  std::vector<Stream> streams;
  out.zeros(32);  // the header, written last

  // The crashed thread comes first.
  std::span<const Thread> threads(snapshot.threads.data(), omitted.other_threads ? 1 : snapshot.threads.size());
  // Contexts and stacks first, so the lists can point at them.
  std::vector<DumpWriter::Location> contexts, stacks;
  for (const auto& thread : threads) {
    contexts.push_back(out.context(thread.registers));
    stacks.push_back(out.bytes(thread.stack));
  }
  std::vector<std::uint32_t> names;
  std::vector<DumpWriter::Location> codeviews;
  for (const auto& module : snapshot.modules) {
    names.push_back(out.string(module.path));
    std::string record(4, '\0');
    std::memcpy(record.data(), &CODEVIEW_ELF, 4);
    codeviews.push_back(out.bytes(record + module.build_id));
  }
  std::uint32_t uname_offset = out.string(uname_text());

  out.align(8);
  std::uint32_t start = out.here();
  out.put(static_cast<std::uint32_t>(threads.size()));
  for (std::size_t i = 0; i < threads.size(); ++i) {
    out.put(static_cast<std::uint32_t>(threads[i].id));
    out.zeros(4 * 3 + 8);  // suspend count, priority class, priority, environment block
    out.put(threads[i].stack_address);
    out.put(stacks[i]);
    out.put(contexts[i]);
  }
  streams.push_back({STREAM_THREADS, {out.here() - start, start}});

  start = out.here();
  out.put(static_cast<std::uint32_t>(snapshot.modules.size()));
  for (std::size_t i = 0; i < snapshot.modules.size(); ++i) {
    const auto& module = snapshot.modules[i];
    out.put(module.base);
    out.put(static_cast<std::uint32_t>(module.end - module.base));
    out.zeros(8);  // checksum, time
    out.put(names[i]);
    out.zeros(13 * 4);  // version information
    out.put(codeviews[i]);
    out.zeros(8 + 16);  // miscellaneous record, reserved
  }
  streams.push_back({STREAM_MODULES, {out.here() - start, start}});

  out.align(8);
  start = out.here();
  out.put(static_cast<std::uint32_t>(threads.size()));
  for (std::size_t i = 0; i < threads.size(); ++i) {
    out.put(threads[i].stack_address);
    out.put(stacks[i]);
  }
  streams.push_back({STREAM_MEMORY, {out.here() - start, start}});

  start = out.here();
  out.put(static_cast<std::uint32_t>(crash.thread_id));
  out.put(std::uint32_t{0});
  out.put(static_cast<std::uint32_t>(crash.signal));
  out.put(static_cast<std::uint32_t>(crash.code));
  out.put(std::uint64_t{0});
  out.put(crash.fault_address);
  out.zeros(4 + 4 + 15 * 8);  // parameter count, alignment, parameters
  out.put(contexts.front());
  streams.push_back({STREAM_EXCEPTION, {out.here() - start, start}});

  start = out.here();
  std::uint32_t csd_field = 0;
  write_system_info(out, csd_field);
  out.patch(csd_field, uname_offset);
  streams.push_back({STREAM_SYSTEM, {out.here() - start, start}});

  start = out.here();
  out.put(std::uint32_t{24});
  out.put(std::uint32_t{1});
  out.put(static_cast<std::uint32_t>(crash.pid));
  out.zeros(3 * 4);
  streams.push_back({STREAM_MISC, {out.here() - start, start}});

  if (!omitted.memory_regions) {
    out.align(8);
    start = out.here();
    write_memory_regions(out, parse_maps(snapshot.maps));
    streams.push_back({STREAM_MEMORY_INFO, {out.here() - start, start}});
  }

  streams.push_back({STREAM_LINUX_STATUS, out.bytes(snapshot.status)});
  streams.push_back({STREAM_LINUX_DISTRIBUTION, out.bytes(distribution())});
  streams.push_back({STREAM_LINUX_CMDLINE, out.bytes(snapshot.cmdline)});
  streams.push_back({STREAM_LINUX_AUXV, out.bytes(snapshot.auxv)});
  if (!omitted.maps_text) streams.push_back({STREAM_LINUX_MAPS, out.bytes(snapshot.maps)});

  out.align(4);
  std::uint32_t directory = out.here();
  for (const auto& stream : streams) {
    out.put(stream.type);
    out.put(stream.location);
  }

  auto now = std::chrono::system_clock::now().time_since_epoch();
  out.patch(0, std::uint32_t{0x504d444d});  // "MDMP"
  out.patch(4, std::uint32_t{0xa793});
  out.patch(8, static_cast<std::uint32_t>(streams.size()));
  out.patch(12, directory);
  out.patch(20, static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
  return out.take();
}

}  // namespace

struct CrashSnapshot::Content {
  CrashSite crash;
  Snapshot snapshot;
};

std::expected<CrashSnapshot, std::string> CrashSnapshot::take(const CrashSite& crash) {
  auto snapshot = take_snapshot(crash);
  if (!snapshot) return std::unexpected(snapshot.error());
  return CrashSnapshot(std::make_unique<Content>(crash, std::move(*snapshot)));
}

std::expected<Minidump, std::string> CrashSnapshot::write(std::size_t max_bytes) const {
  Minidump dump;
  Omitted omitted;
  dump.bytes = assemble(content_->crash, content_->snapshot, omitted);
  dump.whole_bytes = dump.bytes.size();
  const std::pair<bool Omitted::*, const char*> parts[] = {
      {&Omitted::maps_text, "the /proc maps text"},
      {&Omitted::memory_regions, "the memory region list"},
      {&Omitted::other_threads, "every thread but the crashed one"},
  };
  for (const auto& [part, name] : parts) {
    if (dump.bytes.size() <= max_bytes) break;
    omitted.*part = true;
    dump.left_out.emplace_back(name);
    dump.bytes = assemble(content_->crash, content_->snapshot, omitted);
  }
  if (dump.bytes.size() > max_bytes)
    return std::unexpected("with the crashed thread alone it takes " + std::to_string(dump.bytes.size()) +
                           " bytes, more than the " + std::to_string(max_bytes) + " left for it");
  return dump;
}

#else

struct CrashSnapshot::Content {};

std::expected<CrashSnapshot, std::string> CrashSnapshot::take(const CrashSite&) {
  return std::unexpected("minidumps are written on x86-64 only");
}

std::expected<Minidump, std::string> CrashSnapshot::write(std::size_t) const {
  return std::unexpected("minidumps are written on x86-64 only");
}

#endif

CrashSnapshot::CrashSnapshot(std::unique_ptr<Content> content) : content_(std::move(content)) {}
CrashSnapshot::CrashSnapshot(CrashSnapshot&&) noexcept = default;
CrashSnapshot& CrashSnapshot::operator=(CrashSnapshot&&) noexcept = default;
CrashSnapshot::~CrashSnapshot() = default;

}  // namespace shell::detail
