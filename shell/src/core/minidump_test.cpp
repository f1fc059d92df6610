#include "core/minidump.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>

namespace shell::detail {
namespace {

#if defined(__x86_64__)

constexpr std::uint32_t THREAD_LIST = 3;
constexpr std::uint32_t MEMORY_INFO_LIST = 16;
constexpr std::uint32_t LINUX_MAPS = 0x47670009;

std::uint32_t word_at(const std::string& dump, std::size_t offset) {
  std::uint32_t value = 0;
  if (offset + sizeof value <= dump.size()) std::memcpy(&value, dump.data() + offset, sizeof value);
  return value;
}

// The streams of a dump, by type, each with the offset of its data.
std::vector<std::pair<std::uint32_t, std::uint32_t>> streams_of(const std::string& dump) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  std::uint32_t directory = word_at(dump, 12);
  for (std::uint32_t i = 0; i < word_at(dump, 8); ++i)
    out.emplace_back(word_at(dump, directory + 12 * i), word_at(dump, directory + 12 * i + 8));
  return out;
}

bool has_stream(const std::string& dump, std::uint32_t type) {
  return std::ranges::any_of(streams_of(dump), [&](const auto& stream) { return stream.first == type; });
}

std::uint32_t thread_count(const std::string& dump) {
  for (const auto& [type, offset] : streams_of(dump))
    if (type == THREAD_LIST) return word_at(dump, offset);
  return 0;
}

// A process of two threads standing still, the first with its registers saved where a signal handler would
// have them: a crash as the crash reporter finds it. Killed when this ends.
class StandingProcess {
 public:
  StandingProcess() {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // The copy of a test that runs no other thread of its own: a thread may be started here.
      std::thread([] {
        for (;;) ::pause();
      }).detach();
      ::getcontext(&context_);
      char one = 1;
      (void)::write(ready[1], &one, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char got = 0;
    if (pid_ > 0 && ::read(ready[0], &got, 1) != 1) pid_ = -1;
    ::close(ready[0]);
  }
  ~StandingProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  StandingProcess(const StandingProcess&) = delete;
  StandingProcess& operator=(const StandingProcess&) = delete;

  CrashSite site() const {
    return {pid_, pid_, SIGSEGV, SEGV_MAPERR, 16, reinterpret_cast<std::uint64_t>(&context_)};
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  ucontext_t context_{};  // at the same address in the child, which fills it
};

TEST(Minidump, ADumpOverItsBoundLeavesOutTheMapsTextThenTheRegionListThenTheOtherThreadsInThatOrder) {
  StandingProcess process;
  ASSERT_GT(process.pid(), 0);
  auto snapshot = CrashSnapshot::take(process.site());
  ASSERT_TRUE(snapshot) << snapshot.error();

  auto whole = snapshot->write(std::numeric_limits<std::size_t>::max());
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->left_out.empty());
  EXPECT_EQ(whole->bytes.size(), whole->whole_bytes);
  EXPECT_TRUE(whole->bytes.starts_with("MDMP"));
  EXPECT_TRUE(has_stream(whole->bytes, LINUX_MAPS));
  EXPECT_TRUE(has_stream(whole->bytes, MEMORY_INFO_LIST));
  // Ours, and any that a sanitizer's runtime starts in the child.
  const auto all_threads = thread_count(whole->bytes);
  EXPECT_GE(all_threads, 2u);

  // Each bound a byte short of the dump before it takes the next part away.
  struct Step {
    std::vector<std::string> left_out;
    bool maps, regions, every_thread;
  };
  const Step steps[] = {
      {{"the /proc maps text"}, false, true, true},
      {{"the /proc maps text", "the memory region list"}, false, false, true},
      {{"the /proc maps text", "the memory region list", "every thread but the crashed one"}, false, false, false},
  };
  std::size_t bound = whole->bytes.size() - 1;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.left_out.back());
    auto dump = snapshot->write(bound);
    ASSERT_TRUE(dump) << dump.error();
    EXPECT_LE(dump->bytes.size(), bound);
    EXPECT_EQ(dump->whole_bytes, whole->bytes.size());
    EXPECT_EQ(dump->left_out, step.left_out);
    EXPECT_EQ(has_stream(dump->bytes, LINUX_MAPS), step.maps);
    EXPECT_EQ(has_stream(dump->bytes, MEMORY_INFO_LIST), step.regions);
    EXPECT_EQ(thread_count(dump->bytes), step.every_thread ? all_threads : 1u);
    bound = dump->bytes.size() - 1;
  }
  // Less than the crashed thread's alone: no dump, and why.
  auto none = snapshot->write(bound);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("with the crashed thread alone"), std::string::npos) << none.error();
}

#endif

}  // namespace
}  // namespace shell::detail
