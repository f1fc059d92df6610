#pragma once
// Start-up: the way into the process, and the setup hook that completes the running application.
#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "dock_menu.hpp"
#include "shell/app.hpp"
#include "shell/command.hpp"
#include "shell/context.hpp"
#include "shell/reporting.hpp"
#include "shell/updater.hpp"
#include "shell/window.hpp"

namespace kestrelon_desktop_lib {

// The stack of the thread that builds the application context: the build is one very long function.
inline constexpr std::size_t STARTUP_THREAD_STACK_SIZE = 8 * 1024 * 1024;

// Builds the application and hands the main thread to its event loop. Never returns: the loop runs until
// the process ends, or a fatal error ends it.
[[noreturn]] void run();

// Where error reports go. The program sends them to the DSN of its build setting; a test build of it may send
// them over plain HTTP to a server of the test's own on 127.0.0.1.
struct ReportingTarget {
  std::string_view dsn;
  bool allow_plain_http_loopback = false;
};
[[noreturn]] void run(const ReportingTarget& reporting);

// Where the update plug-in looks for updates: the configuration's "updater" entry, unless a test build of the
// program names a feed and key of the test's own (plain HTTP to 127.0.0.1 only). Managed state when given.
struct UpdateSource {
  std::optional<shell::Json> entry;
  bool allow_plain_http_loopback = false;
};
[[noreturn]] void run(const ReportingTarget& reporting, const UpdateSource& updates);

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
// this never returns. `reporting_options` is what it starts the client with; a DSN that does not parse is fatal.
shell::ErrorReportingOptions reporting_options(const ReportingTarget& target, std::string_view environment);
std::shared_ptr<shell::ErrorReportingClient> start_reporting(const ReportingTarget& target, std::string_view environment);

// Step 4: the framework's builder with everything start-up gives it, in order. The error-reporting bridge of
// the web application reports through `reporting`.
shell::ShellBuilder make_builder(std::shared_ptr<shell::ErrorReportingClient> reporting);

// Step 5: the application, or the fatal "Error while starting Kestrelon: …".
shell::Application build_app(shell::ShellBuilder builder, std::shared_ptr<const shell::AppContext> context);

// ---- run events and later starts ---------------------------------------------------------------------------

// The event loop's callback (main thread): refuses every exit request but the framework's restart, syncs the
// default-application menu item when a window gains focus, holds the first calendar file and the first "webcal"
// link of the opened URLs, and shows the main window when the application is reopened.
void handle_run_event(const shell::ShellHandle& app, const shell::RunEvent& event);

// A later start of the program handed its arguments over (program path first): shows the main window once and
// passes each argument that is a URL of the application's own scheme, exactly as it was written, to the deep-link
// handler. The working directory is not used. Callable from any thread.
void handle_second_instance(const shell::ShellHandle& app, std::vector<std::string> args, std::string cwd);

// The extension of a path's last component: after its last dot, none when it has no dot or only a leading one.
std::optional<std::string_view> file_extension(std::string_view path);

// ---- commands of the web application ----------------------------------------------------------------------

// The command handler: true when the name is one of the application's commands (the call is then answered,
// before return or by a started task), false for any other name (the call is left untouched).
bool dispatch_command(shell::CommandCall& call);

// Bodies of this module's commands.
shell::Json get_device_context();
bool take_pending_new_event(const shell::ShellHandle& app);

// How a command runs: answered before the dispatcher returns, or by a task on the async run time. InCallOrder
// tasks run one after another in the order of the calls, so edits sent back to back (a schedule, then a clear)
// apply in that order; their replies still come when each task ends.
enum class CommandRuns { Synchronous, Asynchronous, InCallOrder };

// A body reads its arguments from the call (read_command_args) and gives the reply or the rejection.
using CommandBody = shell::Reply (*)(const shell::CommandCall& call);

struct CommandRow {
  std::string_view name;
  CommandRuns runs;
  CommandBody body;
};

// The row named exactly `name` (byte for byte, letter case counts), or null. Compares lengths first and
// allocates nothing.
const CommandRow* find_command(std::span<const CommandRow> table, std::string_view name);

// Dispatches one call against a table; dispatch_command is this over the application's table.
bool dispatch_from_table(std::span<const CommandRow> table, shell::CommandCall& call);

// Reads the named arguments in order; the error is the rejection text of the first one that cannot be read.
template <class... T>
std::expected<std::tuple<T...>, std::string> read_command_args(
    const shell::CommandCall& call, const std::array<std::string_view, sizeof...(T)>& keys) {
  std::tuple<std::optional<T>...> values;
  std::string error;
  const bool all_read = [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto read_one = [&]<std::size_t N>() {
      using Value = std::tuple_element_t<N, std::tuple<T...>>;
      auto value = shell::read_command_arg<Value>(call, keys[N]);
      if (!value) {
        error = std::move(value.error());
        return false;
      }
      std::get<N>(values).emplace(std::move(*value));
      return true;
    };
    return (read_one.template operator()<I>() && ...);
  }(std::index_sequence_for<T...>{});
  if (!all_read) return std::unexpected(std::move(error));
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::tuple<T...>(std::move(*std::get<I>(values))...);
  }(std::index_sequence_for<T...>{});
}

// ---- the update check ---------------------------------------------------------------------------------------

// The update plug-in's steps in the order the check takes them; a test may script them.
struct UpdateSteps {
  std::function<shell::Result<shell::Updater>(const shell::ShellHandle&)> open = shell::open_updater;
  std::function<shell::Result<std::optional<shell::Update>>(const shell::Updater&)> check = shell::check_update;
  std::function<shell::Result<void>(const shell::Updater&, const shell::Update&, const shell::DownloadChunk&,
                                    const shell::DownloadFinished&)>
      install = shell::install_update;
  std::function<shell::Result<void>(const shell::ShellHandle&)> restart = shell::restart_application;
};

// Asks the feed once and, when it announces a newer version, downloads, verifies and installs it and restarts
// the application; every outcome is a log record. Runs on the async run time, started by the menu.
void check_for_updates(const shell::ShellHandle& app, const UpdateSteps& steps = {});

// ---- the application menu's handler -------------------------------------------------------------------------

// What each chosen item of the application menu does, by its id (byte for byte): seven act in the shell, nineteen
// reach the web application as events named by the id; any other id is ignored. Main thread.
void handle_menu_event(const shell::ShellHandle& app, std::string_view id);

}  // namespace kestrelon_desktop_lib
