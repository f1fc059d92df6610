#include "shell/process.hpp"

#include "core/app_state.hpp"
#include "core/backend.hpp"
#include "system/restart_plan.hpp"

namespace shell {
namespace {

// The loop sees the request as a run event; only when nobody refused it does the process end.
Result<void> request_end(const ShellHandle& app, int code, bool restart) {
  return post_to_main_thread(app, [app, code, restart] {
    ExitRequestedEvent request(code);
    detail::dispatch_run_event(app, RunEvent{request});
    if (request.prevented()) return;
    if (restart) {
      // What must let go (the single-instance channel) does so before the new process starts.
      detail::restart_plan(app).release();
      app.state().backend->restart_process();
    }
    else
      app.state().backend->exit_process(code);
  });
}

}  // namespace

Result<void> request_exit(const ShellHandle& app, int code) { return request_end(app, code, false); }

Result<void> request_restart(const ShellHandle& app) { return request_end(app, RESTART_EXIT_CODE, true); }

}  // namespace shell
