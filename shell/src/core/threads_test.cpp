#include "shell/threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <pthread.h>
#include <thread>

#include "shell/app.hpp"
#include "shell_headless/headless.hpp"

namespace shell {
namespace {

using namespace std::chrono_literals;

// ---- WakeSignal ----------------------------------------------------------------------------------------------

TEST(WakeSignal, AWakeUpSentWhileNobodyWaitsIsKept) {
  WakeSignal signal;
  notify_wake(signal);
  EXPECT_TRUE(wait_for_wake(signal, 0ms));
  // It was one wake-up, and it is used up.
  EXPECT_FALSE(wait_for_wake(signal, 0ms));
}

TEST(WakeSignal, ManyWakeUpsFoldIntoOne) {
  WakeSignal signal;
  for (int i = 0; i < 5; ++i) notify_wake(signal);
  EXPECT_TRUE(wait_for_wake(signal, 0ms));
  EXPECT_FALSE(wait_for_wake(signal, 10ms));
}

TEST(WakeSignal, TimeoutPassesWithoutAWakeUp) {
  WakeSignal signal;
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_wake(signal, 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 30ms);
}

TEST(WakeSignal, WakesAWaiterOnAnotherThread) {
  WakeSignal signal;
  std::atomic<bool> woken = false;
  std::thread waiter([&] { woken = wait_for_wake(signal, std::nullopt); });
  std::this_thread::sleep_for(10ms);
  notify_wake(signal);
  waiter.join();
  EXPECT_TRUE(woken);
}

// ---- the task pool and system threads --------------------------------------------------------------------------

TEST(BackgroundTasks, LongWaitingTasksDoNotStarveLaterOnes) {
  // More blocked tasks than the machine has cores: the pool must still run the next one.
  const unsigned blocked = std::thread::hardware_concurrency() + 2;
  struct Shared {  // tasks may still be inside notify() when the test returns
    explicit Shared(unsigned count) : all_blocked(count) {}
    WakeSignal release;
    std::latch all_blocked;
    std::atomic<unsigned> finished = 0;
    WakeSignal ran;
  };
  auto shared = std::make_shared<Shared>(blocked);
  for (unsigned i = 0; i < blocked; ++i)
    start_background_task([shared] {
      shared->all_blocked.count_down();
      shared->release.wait(std::nullopt);
      ++shared->finished;
      shared->release.notify();  // pass it on
    });
  shared->all_blocked.wait();
  start_background_task([shared] { shared->ran.notify(); });
  EXPECT_TRUE(shared->ran.wait(5s));
  shared->release.notify();
  while (shared->finished < blocked) std::this_thread::sleep_for(1ms);
}

TEST(StartThread, NamedThreadWithItsStackAndResult) {
  auto thread = start_thread("startup-context-builder", 8 * 1024 * 1024, [] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    std::size_t stack = 0;
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    return std::make_pair(std::string(name), stack);
  });
  ASSERT_TRUE(thread.has_value()) << thread.error();
  auto [name, stack] = thread->join();
  EXPECT_EQ(name, "startup-context");  // the system keeps 15 bytes
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(StartThread, RefusalIsTheSystemsText) {
  auto thread = start_thread("tiny", 1, [] {});
  ASSERT_FALSE(thread.has_value());
  EXPECT_EQ(thread.error(), "Invalid argument");
}

// ---- the main thread -------------------------------------------------------------------------------------------

struct MainThreadApp : ::testing::Test {
  void SetUp() override {
    auto built = build_application(ShellBuilder{}, nullptr);
    ASSERT_TRUE(built.has_value());
    app.emplace(std::move(*built));
  }
  const ShellHandle& handle() { return app->handle(); }
  headless::Headless& headless() { return headless::of(handle()); }
  std::optional<Application> app;
};

TEST_F(MainThreadApp, WorkPostedBeforeTheLoopRunsWaitsAndKeepsItsOrder) {
  std::vector<int> order;
  ASSERT_TRUE(post_to_main_thread(handle(), [&] { order.push_back(1); }));
  ASSERT_TRUE(post_to_main_thread(handle(), [&] { order.push_back(2); }));
  EXPECT_EQ(headless().pump(), 0u);  // the loop does not run yet
  EXPECT_TRUE(order.empty());
  headless().start(*app, nullptr);
  ASSERT_TRUE(post_to_main_thread(handle(), [&] { order.push_back(3); }));
  EXPECT_EQ(headless().pump(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(MainThreadApp, PostingFailsOnceTheLoopEnded) {
  headless().start(*app, nullptr);
  bool ran = false;
  ASSERT_TRUE(post_to_main_thread(handle(), [&] { ran = true; }));
  headless().end_loop();  // drops what was queued
  auto posted = post_to_main_thread(handle(), [] {});
  ASSERT_FALSE(posted.has_value());
  EXPECT_EQ(posted.error().to_string(), "the event loop has ended");
  headless().pump();
  EXPECT_FALSE(ran);
}

TEST_F(MainThreadApp, RunOnMainAndWaitIsInlineOnTheMainThread) {
  headless().start(*app, nullptr);
  EXPECT_TRUE(in_main_thread(handle()));
  // Nobody pumps: waiting through the queue would never end.
  auto value = run_on_main_and_wait(handle(), [] { return 42; });
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 42);
}

TEST_F(MainThreadApp, RunOnMainAndWaitFromAWorkerRunsOnTheMainThread) {
  headless().start(*app, nullptr);
  std::optional<Result<bool>> from_worker;
  std::atomic<bool> done = false;
  std::thread worker([&] {
    EXPECT_FALSE(in_main_thread(handle()));
    from_worker = run_on_main_and_wait(handle(), [&] { return in_main_thread(handle()); });
    done = true;
  });
  EXPECT_TRUE(headless().pump_until([&] { return done.load(); }));
  worker.join();
  ASSERT_TRUE(from_worker->has_value());
  EXPECT_TRUE(**from_worker);
}

TEST_F(MainThreadApp, RunOnMainAndWaitFailsWhenTheLoopEndsFirst) {
  headless().start(*app, nullptr);
  bool ran = false;
  std::optional<Result<void>> outcome;
  std::thread worker([&] { outcome = run_on_main_and_wait(handle(), [&] { ran = true; }); });
  std::this_thread::sleep_for(20ms);  // usually queued by now; either way the work must not run
  headless().end_loop();
  worker.join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->has_value());
  EXPECT_FALSE(ran);
}

TEST_F(MainThreadApp, WallClockIsInjectableAndNeverBefore1970) {
  headless().set_now_millis(1'700'000'000'000);
  EXPECT_EQ(now_millis(handle()), 1'700'000'000'000);
  headless().set_now_millis(-5);
  EXPECT_EQ(now_millis(handle()), 0);
}

}  // namespace
}  // namespace shell
