/*
 * Passes a wake observer to the application's backend, and refuses an empty function before the
 * backend sees it.
 */
#include "shell/system_wake.hpp"

#include "core/app_state.hpp"
#include "core/backend.hpp"

namespace shell {

Result<void> observe_system_wake(const ShellHandle& app, std::function<void()> observer) {
  if (!observer) return fail("a wake observer must be callable");
  return app.state().backend->observe_system_wake(std::move(observer));
}

}  // namespace shell
