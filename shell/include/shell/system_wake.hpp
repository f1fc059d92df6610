#pragma once
// The system's notification that the computer has woken from sleep.
#include <functional>

#include "shell/error.hpp"

namespace shell {

class ShellHandle;

// Calls `observer` each time the computer wakes from sleep, for as long as the application runs. The observer runs
// on a thread of the backend's choosing and should only do quick, thread-safe work: wake a worker, post to the
// main thread. Fails when this system cannot tell (on Linux: no system bus); the observer is then never called.
Result<void> observe_system_wake(const ShellHandle& app, std::function<void()> observer);

}  // namespace shell
