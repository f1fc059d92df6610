/*
 * Tests OpenedUrls in four ways. Batches are held until the first listener registers, and every
 * later batch reaches every listener. A batch delivered from inside a listener follows the current
 * one. Two hundred deliveries from four threads race a listener that registers meanwhile. Batches
 * are compared as the compact JSON arrays that deliver produces.
 */
#include "plugins/opened_urls.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace shell::detail {
namespace {

TEST(OpenedUrlsTest, BatchesBeforeTheFirstListenerReachItInOrder) {
  OpenedUrls urls;
  // Before any delivery current has no value at all, not an empty list.
  EXPECT_FALSE(urls.current());
  urls.deliver({"kestrelon://connect?a=1"});
  urls.deliver({"webcal://example.test/a.ics", "kestrelon://settings"});
  std::vector<std::string> heard;
  urls.listen([&](const std::string& batch) { heard.push_back(batch); });
  EXPECT_EQ(heard, (std::vector<std::string>{R"(["kestrelon://connect?a=1"])",
                                             R"(["webcal://example.test/a.ics","kestrelon://settings"])"}));
  urls.deliver({"kestrelon://payment-complete"});
  EXPECT_EQ(heard.back(), R"(["kestrelon://payment-complete"])");
  // current holds the latest batch's URLs, not the JSON text handed to listeners.
  EXPECT_EQ(urls.current(), (std::vector<std::string>{"kestrelon://payment-complete"}));
}

TEST(OpenedUrlsTest, EveryListenerHearsLaterBatches) {
  OpenedUrls urls;
  int first = 0, second = 0;
  urls.listen([&](const std::string&) { ++first; });
  urls.listen([&](const std::string&) { ++second; });
  urls.deliver({"kestrelon://a"});
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

TEST(OpenedUrlsTest, AListenerThatDeliversQueuesBehindTheCurrentBatch) {
  OpenedUrls urls;
  std::vector<std::string> heard;
  urls.listen([&](const std::string& batch) {
    heard.push_back(batch);
    // Only the first call delivers again; without the size check the listener would keep
    // delivering to itself.
    if (heard.size() == 1) urls.deliver({"kestrelon://second"});
  });
  urls.deliver({"kestrelon://first"});
  // The second batch arrives only after the first call has returned, in the same drain.
  EXPECT_EQ(heard, (std::vector<std::string>{R"(["kestrelon://first"])", R"(["kestrelon://second"])"}));
}

TEST(OpenedUrlsTest, NothingIsLostWhenDeliveriesRaceTheListener) {
  OpenedUrls urls;
  std::mutex mutex;
  std::vector<std::string> heard;
  std::atomic<bool> go = false;
  std::vector<std::jthread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 50; ++i) urls.deliver({"kestrelon://" + std::to_string(t) + "/" + std::to_string(i)});
    });
  // go is set before listen, so deliveries can land before, during or after the listener
  // registers.
  go = true;
  urls.listen([&](const std::string& batch) {
    std::lock_guard lock(mutex);
    heard.push_back(batch);
  });
  // Clearing the vector joins the jthreads, so every deliver has returned before the batches are
  // counted.
  senders.clear();
  std::lock_guard lock(mutex);
  // Four senders of 50 batches each give 200; a batch lost between queueing and registration would
  // lower the count.
  EXPECT_EQ(heard.size(), 200u);
  // Each sender's batches arrive in the order it sent them.
  for (int t = 0; t < 4; ++t) {
    int last = -1;
    for (const auto& batch : heard) {
      auto prefix = "[\"kestrelon://" + std::to_string(t) + "/";
      if (!batch.starts_with(prefix)) continue;
      // stoi stops at the closing quote, so it reads just the index that follows the prefix.
      int index = std::stoi(batch.substr(prefix.size()));
      EXPECT_GT(index, last);
      last = index;
    }
  }
}

}  // namespace
}  // namespace shell::detail
