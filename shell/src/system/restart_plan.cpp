/*
 * Keeps, behind one mutex, the program a restart should start and the callbacks to run before it
 * starts; restart_plan gives the one held as the application's managed state.
 */
#include "system/restart_plan.hpp"

#include "shell/app.hpp"

namespace shell::detail {

void RestartPlan::set_program(std::filesystem::path program) {
  std::lock_guard lock(mutex_);
  program_ = std::move(program);
}

std::optional<std::filesystem::path> RestartPlan::program() const {
  std::lock_guard lock(mutex_);
  return program_;
}

void RestartPlan::on_release(std::function<void()> release) {
  std::lock_guard lock(mutex_);
  releases_.push_back(std::move(release));
}

void RestartPlan::release() {
  std::vector<std::function<void()>> releases;
  {
    std::lock_guard lock(mutex_);
    // Swapping the list out under the lock and calling the callbacks outside it lets a callback
    // register another without deadlock. It also leaves the list empty, so a second release runs
    // only what was added since.
    releases.swap(releases_);
  }
  for (auto& release : releases) release();
}

RestartPlan& restart_plan(const ShellHandle& app) {
  // Registering again keeps the first one.
  register_managed_state<RestartPlan>(app);
  return *managed_state<RestartPlan>(app);
}

}  // namespace shell::detail
