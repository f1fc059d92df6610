#pragma once
#include "shell/app.hpp"

namespace shell::gtk {

// For tests that pump the main context themselves: runs the "ready" sequence of run_event_loop
// (windows, setup hook, ready event) on the calling thread, which must be the one that built the application.
void start_for_test(const Application& app, RunEventHandler handler);

}  // namespace shell::gtk
