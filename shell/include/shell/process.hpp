#pragma once
// Ending and restarting the application.
#include "shell/error.hpp"

namespace shell {

class ShellHandle;

// Asks the event loop to end with `code`. The request reaches the plug-ins and the run-event handler as an exit
// request, which may refuse it; when nobody does, the process ends with that code. Returns at once.
Result<void> request_exit(const ShellHandle& app, int code);

// The framework's restart: an exit request with RESTART_EXIT_CODE; when nobody refuses it, the executable starts
// again with the same arguments and this process ends. Returns at once.
Result<void> request_restart(const ShellHandle& app);

}  // namespace shell
