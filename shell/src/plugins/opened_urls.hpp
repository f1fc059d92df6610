#pragma once
// Hands the URLs opened with the application to their listeners, one JSON array of URL strings per batch.
// Batches that arrive while nobody listens are kept and go to the first listener when it registers, in order.
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace shell {
class ShellHandle;
}

namespace shell::detail {

// The link schemes of the deep-link plug-in's configuration, lower case; none without one. A start's arguments
// of these schemes are links (shell/launch.hpp).
std::vector<std::string> link_schemes(const ShellHandle& app);

class OpenedUrls {
 public:
  using Listener = std::function<void(const std::string& batch)>;

  // Safe from any thread. A listener that delivers again only queues: its batch follows the one in progress.
  void deliver(const std::vector<std::string>& urls);
  void listen(Listener listener);
  // The most recent batch, or none before the first.
  std::optional<std::vector<std::string>> current() const;

 private:
  void drain(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::optional<std::vector<std::string>> current_;
  std::deque<std::string> queued_;
  std::vector<Listener> listeners_;
  bool draining_ = false;
};

}  // namespace shell::detail
