#pragma once
// What the framework's restart starts, and what lets go before the new process starts. Managed state of the
// application, made on first use.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace shell {
class ShellHandle;
}

namespace shell::detail {

class RestartPlan {
 public:
  // The program to start instead of the running one's own file: an installed update's program.
  void set_program(std::filesystem::path program);
  std::optional<std::filesystem::path> program() const;

  // Called once, on the main thread, before the new process starts (the single-instance channel, say).
  void on_release(std::function<void()> release);
  void release();

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> program_;
  std::vector<std::function<void()>> releases_;
};

RestartPlan& restart_plan(const ShellHandle& app);

}  // namespace shell::detail
