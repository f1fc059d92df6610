#include "shell/threads.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <deque>
#include <exception>
#include "shell/format.hpp"
#include <memory>
#include <system_error>
#include <thread>

#include "core/immortal.hpp"
#include "shell/error.hpp"

namespace shell {

// ---- WakeSignal --------------------------------------------------------------------------------------------

void WakeSignal::notify() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  cv_.notify_one();
}

bool WakeSignal::wait(std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock lock(mutex_);
  if (!timeout) {
    cv_.wait(lock, [&] { return pending_; });
  } else {
    auto deadline = std::chrono::steady_clock::now() + *timeout;
    if (!cv_.wait_until(lock, deadline, [&] { return pending_; })) return false;
  }
  pending_ = false;
  return true;
}

// ---- SignalStack --------------------------------------------------------------------------------------------

namespace {
// Room for the crash handler, which walks the stack it was called on; a guard page below catches an overrun.
constexpr std::size_t SIGNAL_STACK_SIZE = 64 * 1024;
constexpr std::size_t GUARD_SIZE = 4096;
}  // namespace

SignalStack::SignalStack() {
  void* memory = ::mmap(nullptr, GUARD_SIZE + SIGNAL_STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;
  ::mprotect(memory, GUARD_SIZE, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(memory) + GUARD_SIZE;
  stack.ss_size = SIGNAL_STACK_SIZE;
  if (::sigaltstack(&stack, &previous_) != 0) {
    ::munmap(memory, GUARD_SIZE + SIGNAL_STACK_SIZE);
    return;
  }
  memory_ = memory;
}

SignalStack::~SignalStack() {
  if (memory_ == nullptr) return;
  // What the thread had before, or none.
  if (previous_.ss_sp == nullptr) previous_.ss_flags = SS_DISABLE;
  ::sigaltstack(&previous_, nullptr);
  ::munmap(memory_, GUARD_SIZE + SIGNAL_STACK_SIZE);
}

// ---- the task pool -----------------------------------------------------------------------------------------

namespace {

// Tasks may wait for a long time (the scheduler tasks sleep until their deadline), so a task never waits for a
// free worker: when none is idle another is started. Workers above the machine's size leave when idle.
class TaskPool {
 public:
  TaskPool() : shared_(std::make_shared<Shared>()) {
    shared_->base_size = std::max(2u, std::thread::hardware_concurrency());
    std::lock_guard lock(shared_->mutex);
    for (unsigned i = 0; i < shared_->base_size; ++i) start_worker();
  }

  void submit(std::function<void()> task) {
    std::lock_guard lock(shared_->mutex);
    shared_->tasks.push_back(std::move(task));
    if (shared_->idle < shared_->tasks.size()) start_worker();
    shared_->cv.notify_one();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    std::size_t workers = 0;
    std::size_t idle = 0;
    std::size_t base_size = 2;
  };

  // Called with the mutex held. Workers hold the shared part, so the pool never has to join them.
  void start_worker() {
    ++shared_->workers;
    std::thread([state = shared_] { work(*state); }).detach();
  }

  static void work(Shared& shared) {
    static constexpr auto IDLE_LIMIT = std::chrono::seconds(30);
    SignalStack signal_stack;
    std::unique_lock lock(shared.mutex);
    for (;;) {
      ++shared.idle;
      bool has_task = shared.cv.wait_for(lock, IDLE_LIMIT, [&] { return !shared.tasks.empty(); });
      --shared.idle;
      if (!has_task) {
        if (shared.workers > shared.base_size) break;
        continue;
      }
      auto task = std::move(shared.tasks.front());
      shared.tasks.pop_front();
      lock.unlock();
      run(task);
      task = nullptr;
      lock.lock();
    }
    --shared.workers;
  }

  static void run(std::function<void()>& task) {
    try {
      task();
    } catch (const std::exception& error) {
      fatal(shell::format("background task failed: {}", error.what()));
    } catch (...) {
      fatal("background task failed");
    }
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace

void start_background_task(std::function<void()> task) {
  static detail::Immortal<TaskPool> pool;  // created on first use
  pool.value.submit(std::move(task));
}

// ---- system threads ----------------------------------------------------------------------------------------

void NativeThread::join() {
  if (!id_) return;
  pthread_join(*id_, nullptr);
  id_.reset();
}

namespace detail {

namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* argument) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
  SignalStack signal_stack;
  pthread_setname_np(pthread_self(), start->name.c_str());
  start->body();
  return nullptr;
}

// The system keeps at most 15 bytes of a thread's name; cut at a character boundary.
std::string system_thread_name(std::string name) {
  if (name.size() <= 15) return name;
  std::size_t cut = 15;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  name.resize(cut);
  return name;
}

}  // namespace

std::expected<NativeThread, std::string> start_native_thread(std::string name, std::size_t stack_size,
                                                             std::function<void()> body) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) return std::unexpected(std::system_category().message(error));
  struct AttributesGuard {
    pthread_attr_t* attributes;
    ~AttributesGuard() { pthread_attr_destroy(attributes); }
  } guard{&attributes};
  if (int error = pthread_attr_setstacksize(&attributes, stack_size); error != 0)
    return std::unexpected(std::system_category().message(error));

  auto start = std::make_unique<ThreadStart>(ThreadStart{system_thread_name(std::move(name)), std::move(body)});
  pthread_t id;
  if (int error = pthread_create(&id, &attributes, thread_main, start.get()); error != 0)
    return std::unexpected(std::system_category().message(error));
  start.release();  // the thread owns it now
  return NativeThread(id);
}

}  // namespace detail

}  // namespace shell
