#pragma once
// Start-up: the way into the process, and the setup hook that completes the running application.
#include <cstddef>
#include <memory>
#include <string_view>

#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/reporting.hpp"
#include "shell/window.hpp"

namespace kestrelon_desktop_lib {

// The stack of the thread that builds the application context: the build is one very long function.
inline constexpr std::size_t STARTUP_THREAD_STACK_SIZE = 8 * 1024 * 1024;

// Builds the application and hands the main thread to its event loop. Never returns: the loop runs until
// the process ends, or a fatal error ends it.
[[noreturn]] void run();

// "kestrelon-desktop@2.0.32", formatted on first use and kept for the life of the process.
std::string_view error_report_release();

// The web-view hook: a web view whose content process ended reloads its page. A failed reload is dropped.
void reload_terminated_webview(const shell::Webview& webview);

// The setup hook, called once on the main thread when the event loop is ready.
shell::Result<void> setup_app(const shell::ShellHandle& app);

// ---- the steps of run, in its order; each failure is fatal ------------------------------------------------

// Step 1: the compiled-in context, built on a thread of its own with the given stack (run always uses
// STARTUP_THREAD_STACK_SIZE).
std::shared_ptr<const shell::AppContext> build_app_context(std::size_t stack_size = STARTUP_THREAD_STACK_SIZE);

// Step 3: the error-reporting client for that DSN and environment. In the crash-reporter companion process
// this never returns.
std::shared_ptr<shell::ErrorReportingClient> start_reporting(std::string_view dsn, std::string_view environment);

// Step 4: the framework's builder with everything start-up gives it, in order. The error-reporting bridge of
// the web application reports through `reporting`.
shell::ShellBuilder make_builder(std::shared_ptr<shell::ErrorReportingClient> reporting);

// Step 5: the application, or the fatal "Error while starting Kestrelon: …".
shell::Application build_app(shell::ShellBuilder builder, std::shared_ptr<const shell::AppContext> context);

}  // namespace kestrelon_desktop_lib
