#include "plugins/opened_urls.hpp"

#include "shell/json.hpp"

namespace shell::detail {

void OpenedUrls::deliver(const std::vector<std::string>& urls) {
  // The URLs may come from outside the process: a byte that is not UTF-8 becomes U+FFFD instead of an exception.
  auto batch = Json(urls).dump(-1, ' ', false, Json::error_handler_t::replace);
  std::unique_lock lock(mutex_);
  current_ = urls;
  queued_.push_back(std::move(batch));
  drain(lock);
}

void OpenedUrls::listen(Listener listener) {
  std::unique_lock lock(mutex_);
  listeners_.push_back(std::move(listener));
  drain(lock);
}

std::optional<std::vector<std::string>> OpenedUrls::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

// One thread at a time hands out the queue, without the lock held while listeners run; whoever finds a drain in
// progress leaves its batch to it, so batches reach each listener in the order they arrived.
void OpenedUrls::drain(std::unique_lock<std::mutex>& lock) {
  if (draining_ || listeners_.empty()) return;
  draining_ = true;
  while (!queued_.empty()) {
    auto batch = std::move(queued_.front());
    queued_.pop_front();
    auto listeners = listeners_;
    lock.unlock();
    try {
      for (const auto& listener : listeners) listener(batch);
    } catch (...) {
      lock.lock();
      draining_ = false;
      throw;
    }
    lock.lock();
  }
  draining_ = false;
}

}  // namespace shell::detail
