#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <pthread.h>
#include <signal.h>

namespace shell {

// A wake-up for one waiting task. A wake-up sent while nobody waits is kept (one, however many were sent)
// and ends the next wait at once.
class WakeSignal {
 public:
  void notify();
  // True when woken, false when the timeout passed first. No timeout waits until woken.
  // Waits use the monotonic clock.
  bool wait(std::optional<std::chrono::milliseconds> timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
};

inline void notify_wake(WakeSignal& signal) { signal.notify(); }
inline bool wait_for_wake(WakeSignal& signal, std::optional<std::chrono::milliseconds> timeout) {
  return signal.wait(timeout);
}

// An alternate signal stack for the calling thread while this lives, so that a crash handler still runs when the
// thread overflows its own stack. Every thread the program starts holds one; start_thread and the task pool
// give theirs one themselves. Without memory for it the thread simply goes without.
class SignalStack {
 public:
  SignalStack();
  ~SignalStack();
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

 private:
  void* memory_ = nullptr;
  stack_t previous_{};
};

// Runs work on the async run time: a process-wide pool of worker threads created on first use.
void start_background_task(std::function<void()> task);

// A started system thread whose result can be taken once.
// A system thread that is joined when it goes out of scope.
class NativeThread {
 public:
  explicit NativeThread(pthread_t id) : id_(id) {}
  NativeThread(NativeThread&& other) noexcept : id_(std::exchange(other.id_, std::nullopt)) {}
  NativeThread& operator=(NativeThread&&) = delete;
  ~NativeThread() { join(); }
  void join();

 private:
  std::optional<pthread_t> id_;
};

template <class T>
class ThreadResult {
 public:
  ThreadResult(NativeThread thread, std::future<T> result)
      : thread_(std::move(thread)), result_(std::move(result)) {}
  // Waits for the thread to end and takes its result.
  T join() {
    thread_.join();
    return result_.get();
  }

 private:
  NativeThread thread_;
  std::future<T> result_;
};

namespace detail {
// Starts a thread with the given name and stack size running `body`; the error is the system's text.
std::expected<NativeThread, std::string> start_native_thread(std::string name, std::size_t stack_size,
                                                             std::function<void()> body);
}

// Starts a named system thread with the requested stack size (bytes).
template <class F>
auto start_thread(std::string name, std::size_t stack_size, F body)
    -> std::expected<ThreadResult<std::invoke_result_t<F>>, std::string> {
  using T = std::invoke_result_t<F>;
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto thread = detail::start_native_thread(std::move(name), stack_size,
                                            [promise, body = std::move(body)]() mutable {
                                              if constexpr (std::is_void_v<T>) {
                                                body();
                                                promise->set_value();
                                              } else {
                                                promise->set_value(body());
                                              }
                                            });
  if (!thread) return std::unexpected(thread.error());
  return ThreadResult<T>(std::move(*thread), std::move(future));
}

}  // namespace shell
