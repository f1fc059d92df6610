// Start-up and memory of the real program as the README runs it (installed with `cmake --install` into a private
// prefix, with the real web export) against a bare GTK + WebKitGTK window showing the same export at the same
// size (gtk_bare_window). Both are timed from exec to their first page loaded, and to its first frame drawn,
// reported by the same preloaded probe (gtk_startup_probe), and measured once start-up has settled: resident and proportional
// memory of every process each one starts, by role and in total. The sides take turns, the order rotating.
// Cold starts first drop the page cache of every file either side maps or reads (posix_fadvise DONTNEED) and
// count what was dropped and what stayed (pages that other processes on the machine keep mapped stay).
// Needs a display and a session bus: run under
// `xvfb-run -a -s "-screen 0 1440x960x24" dbus-run-session -- build-release/bench/gtk_startup_bench`.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program's main window, as the program opens it on a first start.
constexpr int WINDOW_WIDTH = 1400;
constexpr int WINDOW_HEIGHT = 900;
// Start-up has settled: the page's first scripts have run and the program's own start-up work is done.
constexpr auto SETTLE = 1s;
constexpr auto START_LIMIT = 60s;
constexpr double KIB_PER_MIB = 1024.0;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "gtk_startup_bench: %s\n", why.c_str());
  std::exit(1);
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A private folder that goes away with the object.
class TempFolder {
 public:
  explicit TempFolder(const char* name) {
    std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary folder");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// The environment of one start: this one's display and session bus, a home and XDG folders of its own (so no
// start hands over to another running instance, and each is a first start), and the probe.
std::vector<std::string> start_environment(const fs::path& home, int probe_fd) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    const auto name = text.substr(0, text.find('='));
    if (name == "HOME" || name.starts_with("XDG_") || name == "LD_PRELOAD") continue;
    result.push_back(std::move(text));
  }
  for (const char* dir : {"home", "config", "cache", "data", "runtime"}) fs::create_directories(home / dir);
  fs::permissions(home / "runtime", fs::perms::owner_all);
  result.push_back("HOME=" + (home / "home").string());
  result.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  result.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  result.push_back("XDG_DATA_HOME=" + (home / "data").string());
  result.push_back("XDG_RUNTIME_DIR=" + (home / "runtime").string());
  result.push_back(std::string("LD_PRELOAD=") + KESTRELON_STARTUP_PROBE);
  result.push_back("KESTRELON_STARTUP_PROBE_FD=" + std::to_string(probe_fd));
  return result;
}

int run_quietly(std::vector<std::string> argv) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  auto args = pointers(argv);
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- processes -------------------------------------------------------------------------------------------

struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string name;  // as the kernel shows it, 15 characters at most
};

std::optional<ProcessInfo> process_info(pid_t pid) {
  const auto text = read_all("/proc/" + std::to_string(pid) + "/stat");
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  char state = 0;
  ProcessInfo info;
  info.pid = pid;
  info.name = text.substr(open + 1, close - open - 1);
  if (!(rest >> state >> info.parent)) return std::nullopt;
  return info;
}

// The process and everything it started, still running.
std::vector<ProcessInfo> process_tree(pid_t root) {
  std::vector<ProcessInfo> all;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto info = process_info(std::stoi(name))) all.push_back(*info);
  }
  std::vector<ProcessInfo> tree;
  std::set<pid_t> members{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& info : all)
      if (members.contains(info.parent) && members.insert(info.pid).second) grew = true;
  }
  for (const auto& info : all)
    if (members.contains(info.pid)) tree.push_back(info);
  return tree;
}

struct Memory {
  double rss_mib = 0;
  double pss_mib = 0;
};

Memory memory_of(pid_t pid) {
  std::istringstream rollup(read_all("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  Memory memory;
  std::string line;
  while (std::getline(rollup, line)) {
    std::istringstream fields(line);
    std::string key;
    double kib = 0;
    if (!(fields >> key >> kib)) continue;
    if (key == "Rss:") memory.rss_mib = kib / KIB_PER_MIB;
    if (key == "Pss:") memory.pss_mib = kib / KIB_PER_MIB;
  }
  return memory;
}

void mapped_files(pid_t pid, std::set<std::string>& files) {
  std::istringstream maps(read_all("/proc/" + std::to_string(pid) + "/maps"));
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find(" /");
    if (slash == std::string::npos) continue;
    const auto path = line.substr(slash + 1);
    if (path.starts_with("/dev/") || path.starts_with("/memfd:") || path.ends_with("(deleted)")) continue;
    files.insert(path);
  }
}

// What a process is to the start it belongs to.
std::string role_of(const ProcessInfo& process, pid_t root, const fs::path& root_exe) {
  if (process.pid == root) return "ui";
  if (process.name.starts_with("WebKitWebProces")) return "web";
  if (process.name.starts_with("WebKitNetworkPr")) return "network";
  std::error_code error;
  if (fs::read_symlink("/proc/" + std::to_string(process.pid) + "/exe", error) == root_exe) return "companion";
  return "other";
}

// ---- the page cache --------------------------------------------------------------------------------------

struct Eviction {
  double dropped_mib = 0;  // cached before, gone after
  double kept_mib = 0;     // still cached after: pages that running processes keep mapped
};

double cached_mib(int fd, std::size_t size) {
  if (size == 0) return 0;
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return 0;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((size + page - 1) / page);
  double mib = 0;
  if (::mincore(map, size, resident.data()) == 0)
    for (auto in_core : resident) mib += (in_core & 1) ? static_cast<double>(page) / (1024.0 * 1024.0) : 0;
  ::munmap(map, size);
  return mib;
}

Eviction evict(const std::set<std::string>& files) {
  Eviction eviction;
  for (const auto& file : files) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat facts {};
    if (::fstat(fd, &facts) == 0 && S_ISREG(facts.st_mode)) {
      const auto size = static_cast<std::size_t>(facts.st_size);
      const double before = cached_mib(fd, size);
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      const double after = cached_mib(fd, size);
      eviction.dropped_mib += before - after;
      eviction.kept_mib += after;
    }
    ::close(fd);
  }
  return eviction;
}

// ---- one start -------------------------------------------------------------------------------------------

struct Side {
  std::string name;
  std::vector<std::string> argv;
};

struct Start {
  double start_ms = 0;        // exec to the first page loaded
  double first_frame_ms = 0;  // exec to its first frame drawn
  std::map<std::string, Memory> by_role;  // summed over the processes of each role
  Memory total;
  std::size_t processes = 0;
  std::set<std::string> files;  // mapped by any of its processes
};

void end_tree(pid_t root, const std::vector<ProcessInfo>& tree) {
  ::kill(root, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while (::waitpid(root, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(root, SIGKILL);
      ::waitpid(root, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // What it started ends with it; whatever is left after a while is ended by its id.
  for (const auto& process : tree) {
    if (process.pid == root) continue;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (::kill(process.pid, 0) == 0 && process_info(process.pid) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    if (::kill(process.pid, 0) == 0 && process_info(process.pid)) ::kill(process.pid, SIGKILL);
  }
}

// One start of a side: its times, and (when asked) its memory and mapped files once start-up has settled.
Start start_once(const Side& side, bool measure) {
  TempFolder home("kestrelon-startup-bench");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe failed");
  constexpr int PROBE_FD = 3;
  auto env = start_environment(home.path(), PROBE_FD);
  auto argv = side.argv;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], PROBE_FD);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  auto args = pointers(argv);
  auto envp = pointers(env);
  pid_t pid = 0;
  const auto began = std::chrono::steady_clock::now();
  if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) fail("cannot start " + side.name);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The probe writes "loaded\n" when the page has loaded, then "drawn\n" when its first frame is drawn.
  std::string heard;
  std::optional<std::chrono::steady_clock::time_point> loaded, drawn;
  const auto limit = began + START_LIMIT;
  while (!drawn && std::chrono::steady_clock::now() < limit) {
    pollfd ready{fds[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
    if (::poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) break;
    char chunk[32];
    const auto got = ::read(fds[0], chunk, sizeof chunk);
    if (got <= 0) break;
    heard.append(chunk, static_cast<std::size_t>(got));
    const auto now = std::chrono::steady_clock::now();
    if (!loaded && heard.find("loaded\n") != std::string::npos) loaded = now;
    if (heard.find("drawn\n") != std::string::npos) drawn = now;
  }
  ::close(fds[0]);
  if (!loaded || !drawn) {
    end_tree(pid, process_tree(pid));
    fail(side.name + " showed no page within a minute");
  }
  Start start;
  start.start_ms = std::chrono::duration<double, std::milli>(*loaded - began).count();
  start.first_frame_ms = std::chrono::duration<double, std::milli>(*drawn - began).count();
  if (!measure) {
    end_tree(pid, process_tree(pid));
    return start;
  }
  std::this_thread::sleep_for(SETTLE);
  std::error_code error;
  const auto root_exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  const auto tree = process_tree(pid);
  for (const auto& process : tree) {
    const auto memory = memory_of(process.pid);
    auto& role = start.by_role[role_of(process, pid, root_exe)];
    role.rss_mib += memory.rss_mib;
    role.pss_mib += memory.pss_mib;
    start.total.rss_mib += memory.rss_mib;
    start.total.pss_mib += memory.pss_mib;
    mapped_files(process.pid, start.files);
  }
  start.processes = tree.size();
  end_tree(pid, tree);
  return start;
}

// ---- the two sides ---------------------------------------------------------------------------------------

struct Bench {
  std::unique_ptr<TempFolder> prefix;
  Side program;
  Side bare;
  std::set<std::string> files;  // what either side maps or reads: dropped from the page cache before a cold start
};

Bench& bench() {
  static Bench instance = [] {
    Bench made;
    made.prefix = std::make_unique<TempFolder>("kestrelon-startup-prefix");
    if (run_quietly({KESTRELON_CMAKE_COMMAND, "--install", KESTRELON_BUILD_DIR, "--prefix", made.prefix->path().string()}) != 0)
      fail("cmake --install failed");
    made.program = {"the program", {(made.prefix->path() / "bin" / "kestrelon-desktop").string()}};
    made.bare = {"the bare window",
                 {KESTRELON_BARE_WINDOW, KESTRELON_WEB_EXPORT, std::to_string(WINDOW_WIDTH), std::to_string(WINDOW_HEIGHT)}};
    // A first start of each warms what a first start touches (the session bus's services among it) and
    // tells which files a cold start must find uncached.
    for (const auto* side : {&made.program, &made.bare}) made.files.merge(start_once(*side, true).files);
    for (const auto& entry : fs::recursive_directory_iterator(made.prefix->path()))
      if (entry.is_regular_file()) made.files.insert(entry.path().string());
    for (const auto& entry : fs::recursive_directory_iterator(KESTRELON_WEB_EXPORT))
      if (entry.is_regular_file()) made.files.insert(entry.path().string());
    return made;
  }();
  return instance;
}

struct Samples {
  std::vector<double> values;
  void add(double value) { values.push_back(value); }
  double median() {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }
};

// Both sides once per iteration, the order rotating.
template <class Each>
void take_turns(benchmark::State& state, Each each) {
  auto& sides = bench();
  std::size_t turn = 0;
  for (auto _ : state) {
    const Side* order[] = {&sides.program, &sides.bare};
    if (turn++ % 2 == 1) std::swap(order[0], order[1]);
    for (const auto* side : order) each(*side, side == &sides.program);
  }
}

void BM_StartUp(benchmark::State& state) {
  const bool cold = state.range(0) == 1;
  state.SetLabel(cold ? "cold" : "warm");
  Samples program, bare, program_frame, bare_frame, dropped, kept;
  take_turns(state, [&](const Side& side, bool is_program) {
    if (cold) {
      const auto eviction = evict(bench().files);
      dropped.add(eviction.dropped_mib);
      kept.add(eviction.kept_mib);
    }
    const auto start = start_once(side, false);
    (is_program ? program : bare).add(start.start_ms);
    (is_program ? program_frame : bare_frame).add(start.first_frame_ms);
  });
  state.counters["program_ms"] = program.median();
  state.counters["bare_ms"] = bare.median();
  state.counters["x_start"] = program.median() / bare.median();
  state.counters["program_frame_ms"] = program_frame.median();
  state.counters["bare_frame_ms"] = bare_frame.median();
  state.counters["x_first_frame"] = program_frame.median() / bare_frame.median();
  if (cold) {
    state.counters["dropped_mib"] = dropped.median();
    state.counters["kept_cached_mib"] = kept.median();
  }
}

void BM_Memory(benchmark::State& state) {
  std::map<std::string, Samples> program_rss, program_pss, bare_rss, bare_pss;
  Samples program_count, bare_count;
  take_turns(state, [&](const Side& side, bool is_program) {
    const auto start = start_once(side, true);
    auto& rss = is_program ? program_rss : bare_rss;
    auto& pss = is_program ? program_pss : bare_pss;
    for (const auto& [role, memory] : start.by_role) {
      rss[role].add(memory.rss_mib);
      pss[role].add(memory.pss_mib);
    }
    rss["total"].add(start.total.rss_mib);
    pss["total"].add(start.total.pss_mib);
    (is_program ? program_count : bare_count).add(static_cast<double>(start.processes));
  });
  for (auto& [role, samples] : program_rss) state.counters["program_" + role + "_rss_mib"] = samples.median();
  for (auto& [role, samples] : program_pss) state.counters["program_" + role + "_pss_mib"] = samples.median();
  for (auto& [role, samples] : bare_rss) state.counters["bare_" + role + "_rss_mib"] = samples.median();
  for (auto& [role, samples] : bare_pss) state.counters["bare_" + role + "_pss_mib"] = samples.median();
  state.counters["program_processes"] = program_count.median();
  state.counters["bare_processes"] = bare_count.median();
  for (const char* role : {"ui", "web", "network", "total"}) {
    if (!program_rss.contains(role) || !bare_rss.contains(role)) continue;
    state.counters[std::string("x_") + role + "_rss"] = program_rss[role].median() / bare_rss[role].median();
    state.counters[std::string("x_") + role + "_pss"] = program_pss[role].median() / bare_pss[role].median();
  }
  // Without the crash companion: what the rest of the program costs.
  if (program_pss.contains("companion"))
    state.counters["x_total_pss_without_companion"] =
        (program_pss["total"].median() - program_pss["companion"].median()) / bare_pss["total"].median();
}

BENCHMARK(BM_StartUp)->Arg(0)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartUp)->Arg(1)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memory)->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
