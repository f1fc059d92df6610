/*
 * Starts the desktop application and handles what reaches it afterwards. run builds the app
 * context on its own thread, starts error reporting, assembles a ShellBuilder with plugins,
 * managed state, menu, setup hook and command handler, then hands the built application to the
 * event loop with handle_run_event. setup_app runs once the shell exists: it adds the updater and
 * window-state plugins, registers more managed state, installs the dock menu, scheduler, deep-link
 * handler and tray, and shows the window. Commands from the web application are looked up by name
 * in a table and are answered at once, run on a background task, or queued so they run one at a
 * time in call order. Calendar files and webcal links opened with the app use a separate queue of
 * the same kind, and menu items are either handled natively or re-emitted to the web application
 * as events.
 */
#include "lib.hpp"

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "alert_scheduler.hpp"
#include "calendar_link.hpp"
#include "deep_link.hpp"
#include "default_app.hpp"
#include "device_context.hpp"
#include "dock_menu.hpp"
#include "env.hpp"
#include "global_shortcut.hpp"
#include "ics_file.hpp"
#include "kestrelon/context.hpp"
#include "kestrelon_desktop_settings.hpp"
#include "loopback.hpp"
#include "menu.hpp"
#include "shell/format.hpp"
#include "shell/log.hpp"
#include "shell/plugins.hpp"
#include "shell/services.hpp"
#include "shell/threads.hpp"
#include "shell/url.hpp"
#include "tray.hpp"
#include "window.hpp"

namespace kestrelon_desktop_lib {

// Built once on first call; the returned view points into the function-local static, so it stays
// valid for the life of the process. The value has the form "name@version".
std::string_view error_report_release() {
  static const std::string release = shell::format("{}@{}", settings::PACKAGE_NAME, settings::PACKAGE_VERSION);
  return release;
}

void reload_terminated_webview(const shell::Webview& webview) {
  // Nothing to do about a reload that fails: the page stays as it is.
  (void)shell::reload_webview(webview);
}

// The work runs on a thread created with the given stack size, and join blocks the caller until
// the context is built. Failing to create the thread is fatal, so a null context is never
// returned.
std::shared_ptr<const shell::AppContext> build_app_context(std::size_t stack_size) {
  auto thread = shell::start_thread("kestrelon-startup", stack_size,
                                    [] { return std::make_shared<const shell::AppContext>(run_inner(embedded_assets())); });
  if (!thread) shell::fatal(shell::format("unable to create thread with 8MiB stack: {}", thread.error()));
  return thread->join();
}

// An unparseable DSN is fatal. Session tracking and the crash reporter are always on and debug
// output is always off; only the plain-HTTP loopback permission comes from the target.
shell::ErrorReportingOptions reporting_options(const ReportingTarget& target, std::string_view environment) {
  auto parsed = shell::parse_dsn(target.dsn);
  if (!parsed) shell::fatal(shell::format("invalid value for DSN: {}", parsed.error()));
  shell::ErrorReportingOptions options;
  options.dsn = std::move(*parsed);
  options.release = std::string(error_report_release());
  options.environment = std::string(environment);
  options.session_tracking = true;
  options.crash_reporter = true;
  options.debug = false;
  options.allow_plain_http_loopback = target.allow_plain_http_loopback;
  return options;
}

std::shared_ptr<shell::ErrorReportingClient> start_reporting(const ReportingTarget& target, std::string_view environment) {
  return shell::start_error_reporting(reporting_options(target, environment));
}

// The updater plugin is not added here but in setup_app, because its configuration may come from
// the UpdateSource state that run registers on this builder after it returns.
shell::ShellBuilder make_builder(std::shared_ptr<shell::ErrorReportingClient> reporting) {
  namespace plugins = shell::plugins;
  shell::ShellBuilder builder;
  builder.add_plugin(plugins::single_instance(handle_second_instance));
  builder.set_webview_hook(reload_terminated_webview);
  builder.add_plugin(plugins::sentry(std::move(reporting)));
  builder.add_plugin(plugins::log(shell::LogLevel::Info));
  builder.add_plugin(plugins::deep_link());
  builder.add_plugin(plugins::process());
  builder.add_plugin(plugins::notification());
  builder.add_plugin(plugins::clipboard_manager());
  builder.add_plugin(plugins::autostart());
  builder.add_plugin(plugins::opener());
  builder.add_plugin(plugins::dialog());
  builder.add_plugin(plugins::fs());
  builder.register_managed_state<window::StartupFinished>();
  builder.register_managed_state<window::HideAfterFullScreen>();
  builder.register_managed_state<ics_file::PendingIcsFile>();
  builder.register_managed_state<calendar_link::PendingCalendarLink>();
  builder.set_menu_builder([](const shell::ShellHandle& app) { return menu::create_menu(app); });
  builder.set_setup_hook(setup_app);
  builder.set_command_handler(dispatch_command);
  return builder;
}

// A build error is fatal, so callers always receive a usable application.
shell::Application build_app(shell::ShellBuilder builder, std::shared_ptr<const shell::AppContext> context) {
  auto app = shell::build_application(std::move(builder), std::move(context));
  if (!app) shell::fatal(shell::format("Error while starting Kestrelon: {}", app.error().to_string()));
  return std::move(*app);
}

// If adding the updater or the window-state plugin fails, that error is returned at once and
// nothing after it is installed or shown.
shell::Result<void> setup_app(const shell::ShellHandle& app) {
  const auto* context = app.context();
  const shell::Json* updater_entry = context != nullptr ? context->config.plugin_config("updater") : nullptr;
  shell::plugins::UpdaterOptions updater_options;
  // An UpdateSource with an entry replaces the context's "updater" plugin config and also sets the
  // loopback permission; if neither source has an entry, the updater gets an empty Json.
  if (auto source = shell::managed_state<UpdateSource>(app); source && source->entry) {
    updater_entry = &*source->entry;
    updater_options.allow_plain_http_loopback = source->allow_plain_http_loopback;
  }
  if (auto added = shell::add_plugin(
          app, shell::plugins::updater(updater_entry ? *updater_entry : shell::Json(), std::move(updater_options)));
      !added)
    return added;
  if (auto added = shell::add_plugin(app, shell::plugins::window_state()); !added) return added;
  global_shortcut::register_shortcut(app);
  shell::register_managed_state<alert_scheduler::AlertSchedulerState>(app);
  shell::register_managed_state<deep_link::PendingDeepLinks>(app);
  shell::register_managed_state<loopback::LoopbackServers>(app);
  shell::register_managed_state<PendingNewEvent>(app);
  dock_menu::install(app);
  alert_scheduler::start_scheduler(app);
  deep_link::setup_deep_link_handler(app);
  tray::install(app);
  shell::set_menu_event_handler(app, handle_menu_event);
  window::show_window(app);
  // Set whether or not the window came up: later openers try again.
  if (auto finished = shell::managed_state<window::StartupFinished>(app)) finished->value.store(true);
  // The same sync runs again each time a window gains focus, in handle_run_event.
  default_app::sync_menu_item(app);
  return {};
}

// ---- run events and later starts ---------------------------------------------------------------------------

namespace {

// Defined with the commands below.
template <class Order>
void run_in_order(const shell::ShellHandle& app, std::function<void()> task);
// The calendar files and links opened with the application.
struct InArrivalOrder {};
// The tasks of the InCallOrder rows, queued by the dispatcher on the main thread in the order of the calls.
struct InCallOrder {};

// OR-ing with 0x20 lowercases ASCII letters, so "ics", "ICS" and "IcS" all match; "icsx" fails the
// size check.
bool is_calendar_file_extension(std::string_view extension) {
  return extension.size() == 3 && (extension[0] | 0x20) == 'i' && (extension[1] | 0x20) == 'c' &&
         (extension[2] | 0x20) == 's';
}

// Texts that don't parse as URLs are dropped. Of the rest, at most one file and one link are kept:
// the first file URL whose path ends in a calendar extension and the first webcal URL; every other
// URL is ignored.
void hold_opened_urls(const shell::ShellHandle& app, const std::vector<std::string>& texts) {
  std::vector<shell::Url> urls;
  for (const auto& text : texts)
    if (auto url = shell::parse_url(text)) urls.push_back(std::move(*url));
  std::optional<std::filesystem::path> file;
  for (const auto& url : urls) {
    if (url.scheme != "file") continue;
    auto path = shell::file_url_to_path(url);
    if (!path) continue;
    // For "/tmp/Invite.ICS" the extension is "ICS", which is accepted; a path with no extension or
    // a hidden name such as "/tmp/.ics" is skipped.
    auto extension = file_extension(path->native());
    if (!extension || !is_calendar_file_extension(*extension)) continue;
    file = std::move(path);
    break;
  }
  std::optional<shell::Url> link;
  // The URL is moved out of the vector; urls is not read again, so the loop takes a non-const
  // reference.
  for (auto& url : urls) {
    if (url.scheme != "webcal") continue;
    link = std::move(url);
    break;
  }
  if (!file && !link) return;
  // Off the main thread, as a file on a stalled mount must not freeze the window, and in the order of arrival: the
  // file is announced before the link, and a later batch never overtakes an earlier one that waits for its file.
  run_in_order<InArrivalOrder>(app, [app, file = std::move(file), link = std::move(link)] {
    if (file) ics_file::hold_ics_file(app, *file, ics_file::IcsFileSource::OpenWith);
    if (link) calendar_link::hold_calendar_link(app, *link);
  });
}

}  // namespace

// Only the part after the last '/' is searched, so dots in folder names don't count. Examples:
// "a.b/c" gives nullopt, "x/y.tar.ics" gives "ics", ".ics" gives nullopt because the dot is first,
// and "name." gives an empty view. The result points into the caller's string.
std::optional<std::string_view> file_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Events of any other kind are ignored.
void handle_run_event(const shell::ShellHandle& app, const shell::RunEvent& event) {
  if (const auto* exit = std::get_if<shell::ExitRequestedEvent>(&event)) {
    // Exit requests are blocked unless they carry RESTART_EXIT_CODE, so only a restart ends the
    // process through this path.
    if (exit->code() != shell::RESTART_EXIT_CODE) exit->prevent_exit();
  } else if (const auto* focus = std::get_if<shell::WindowFocusEvent>(&event)) {
    if (focus->focused) default_app::sync_menu_item(app);
  } else if (const auto* opened = std::get_if<shell::OpenedEvent>(&event)) {
    hold_opened_urls(app, opened->urls);
  } else if (std::holds_alternative<shell::ReopenEvent>(event)) {
    window::show_window(app);
  }
}

// The window is shown even when no argument is a link. Only arguments that parse as URLs with the
// "kestrelon" scheme are passed on, as their original text and tagged with the second-launch
// source.
void handle_second_instance(const shell::ShellHandle& app, std::vector<std::string> args, std::string) {
  window::show_window(app);
  for (const auto& argument : args) {
    auto url = shell::parse_url(argument);
    if (url && url->scheme == "kestrelon")
      deep_link::handle_deep_link_url(app, argument, "second-launch-arguments");
  }
}

// Uses the DSN from the build settings and no update override.
void run() { run(ReportingTarget{settings::ERROR_REPORTING_DSN}); }

void run(const ReportingTarget& target) { run(target, UpdateSource{}); }

// The context is built first because the reporting environment is derived from its identifier.
void run(const ReportingTarget& target, const UpdateSource& updates) {
  auto context = build_app_context();
  auto environment = env::environment_for_identifier(std::string(context->config.identifier));
  // Held for the life of the process; never shut down.
  static auto reporting = start_reporting(target, environment);
  auto builder = make_builder(reporting);
  // With no entry, nothing is registered and setup_app falls back to the updater config in the
  // context.
  if (updates.entry) builder.register_managed_state<UpdateSource>(updates);
  auto app = build_app(std::move(builder), std::move(context));
  shell::run_event_loop(std::move(app), handle_run_event);
}

// ---- commands of the web application ----------------------------------------------------------------------

namespace {

shell::Reply get_device_context_command(const shell::CommandCall&) { return get_device_context(); }

shell::Reply take_pending_new_event_command(const shell::CommandCall& call) {
  return take_pending_new_event(call.handle());
}

// A missing or mistyped "url" argument becomes a Rejection and the deep-link code is not called.
shell::Reply trigger_deep_link_command(const shell::CommandCall& call) {
  auto args = read_command_args<std::string>(call, {"url"});
  if (!args) return shell::Rejection{args.error()};
  return deep_link::trigger_deep_link(call.handle(), std::get<0>(*args));
}

shell::Reply peek_pending_oauth_callback_command(const shell::CommandCall& call) {
  return deep_link::peek_pending_oauth_callback(call.handle());
}

shell::Reply ack_pending_oauth_callback_command(const shell::CommandCall& call) {
  auto args = read_command_args<std::string>(call, {"callbackUrl"});
  if (!args) return shell::Rejection{args.error()};
  return deep_link::ack_pending_oauth_callback(call.handle(), std::get<0>(*args));
}

shell::Reply take_pending_settings_link_command(const shell::CommandCall& call) {
  return deep_link::take_pending_settings_link(call.handle());
}

shell::Reply take_pending_calendar_link_command(const shell::CommandCall& call) {
  return calendar_link::take_pending_calendar_link(call.handle());
}

shell::Reply take_pending_ics_file_command(const shell::CommandCall& call) {
  return ics_file::take_pending_ics_file(call.handle());
}

shell::Reply pending_ics_file_source_command(const shell::CommandCall& call) {
  return ics_file::pending_ics_file_source(call.handle());
}

// On success the web application receives the port as a JSON number; a start failure is rejected
// with that failure's message.
shell::Reply start_loopback_server_command(const shell::CommandCall& call) {
  auto args = read_command_args<std::string>(call, {"page"});
  if (!args) return shell::Rejection{args.error()};
  auto port = loopback::start_loopback_server(call.handle(), std::move(std::get<0>(*args)));
  if (!port) return shell::Rejection{std::move(port.error())};
  return shell::Json(*port);
}

// Replies with a null Json whether or not a server was listening on that port.
shell::Reply stop_loopback_server_command(const shell::CommandCall& call) {
  auto args = read_command_args<std::uint16_t>(call, {"port"});
  if (!args) return shell::Rejection{args.error()};
  loopback::stop_loopback_server(call.handle(), std::get<0>(*args));
  return shell::Json();
}

// One row per command. A command whose body has not landed yet is not listed, so the framework answers
// "Command {} not found" for it.
constexpr std::array COMMANDS{
    CommandRow{"get_device_context", CommandRuns::Synchronous, &get_device_context_command},
    CommandRow{"take_pending_new_event", CommandRuns::Synchronous, &take_pending_new_event_command},
    CommandRow{"set_tray_agenda", CommandRuns::Synchronous, &tray::set_tray_agenda},
    CommandRow{"trigger_deep_link", CommandRuns::Synchronous, &trigger_deep_link_command},
    CommandRow{"take_pending_ics_file", CommandRuns::Synchronous, &take_pending_ics_file_command},
    CommandRow{"pending_ics_file_source", CommandRuns::Synchronous, &pending_ics_file_source_command},
    CommandRow{"take_pending_settings_link", CommandRuns::Synchronous, &take_pending_settings_link_command},
    CommandRow{"take_pending_calendar_link", CommandRuns::Synchronous, &take_pending_calendar_link_command},
    CommandRow{"peek_pending_oauth_callback", CommandRuns::Synchronous, &peek_pending_oauth_callback_command},
    CommandRow{"ack_pending_oauth_callback", CommandRuns::Synchronous, &ack_pending_oauth_callback_command},
    CommandRow{"send_now", CommandRuns::Asynchronous, &alert_scheduler::send_now},
    CommandRow{"schedule_item", CommandRuns::InCallOrder, &alert_scheduler::schedule_item},
    CommandRow{"schedule_items", CommandRuns::InCallOrder, &alert_scheduler::schedule_items},
    CommandRow{"cancel_item", CommandRuns::InCallOrder, &alert_scheduler::cancel_item},
    CommandRow{"cancel_type", CommandRuns::InCallOrder, &alert_scheduler::cancel_type},
    CommandRow{"clear_all", CommandRuns::InCallOrder, &alert_scheduler::clear_all},
    CommandRow{"start_loopback_server", CommandRuns::Synchronous, &start_loopback_server_command},
    CommandRow{"stop_loopback_server", CommandRuns::Synchronous, &stop_loopback_server_command},
};

// Work queued in order and run one piece at a time on the async run time; one queue for each `Order` type.
template <class Order>
struct OrderedTasks {
  // Guards both queued and running.
  std::mutex mutex;
  std::deque<std::function<void()>> queued;
  // True while a drainer task exists; it is set and cleared only under the mutex.
  bool running = false;
};

// Example: A and B arrive together. A finds running false, sets it and starts a drainer; B finds
// it true and only enqueues. The drainer runs A, then B, then sees the queue empty and clears
// running under the same lock, so anything enqueued before that clear is always run, and anything
// after starts a new drainer.
template <class Order>
void run_in_order(const shell::ShellHandle& app, std::function<void()> task) {
  auto tasks = shell::managed_state_or_register<OrderedTasks<Order>>(app);
  {
    std::lock_guard lock(tasks->mutex);
    tasks->queued.push_back(std::move(task));
    if (std::exchange(tasks->running, true)) return;  // the running drainer takes it in turn
  }
  shell::start_background_task([tasks] {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(tasks->mutex);
        if (tasks->queued.empty()) {
          tasks->running = false;
          return;
        }
        next = std::move(tasks->queued.front());
        tasks->queued.pop_front();
      }
      // Run outside the lock so callers can keep enqueueing while a task is busy; a task that
      // enqueues onto its own queue is picked up by this same loop.
      next();
    }
  });
}

}  // namespace

// Linear scan; if two rows share a name the first one wins. An unknown name gives nullptr.
const CommandRow* find_command(std::span<const CommandRow> table, std::string_view name) {
  for (const auto& row : table) {
    if (row.name.size() == name.size() && row.name == name) return &row;
  }
  return nullptr;
}

// Returns false only when no row matches, leaving the call unanswered here; every matched call is
// replied to exactly once, either now or by its task.
bool dispatch_from_table(std::span<const CommandRow> table, shell::CommandCall& call) {
  const CommandRow* row = find_command(table, call.name());
  if (row == nullptr) return false;

  // Synchronous rows run on the calling thread and reply before returning.
  if (row->runs == CommandRuns::Synchronous) {
    shell::Reply reply = row->body(call);
    shell::reply_command(std::move(call), std::move(reply));
    return true;
  }

  // The task owns the call from here; a task queue needs copyable work, so the call travels behind a pointer.
  const shell::ShellHandle app = call.handle();
  auto owned = std::make_shared<shell::CommandCall>(std::move(call));
  auto task = [owned, body = row->body] {
    shell::Reply reply = body(*owned);
    shell::reply_command(std::move(*owned), std::move(reply));
  };
  // All InCallOrder rows share one queue, so for example a schedule_items followed by clear_all
  // always runs in that order; Asynchronous rows start their own tasks with no ordering between
  // them.
  if (row->runs == CommandRuns::InCallOrder)
    run_in_order<InCallOrder>(app, std::move(task));
  else
    shell::start_background_task(std::move(task));
  return true;
}

bool dispatch_command(shell::CommandCall& call) { return dispatch_from_table(COMMANDS, call); }

shell::Json get_device_context() { return device_context::to_json(device_context::read_device_context()); }

// Take-once: the first call after the flag is set returns true and clears it, later calls return
// false until it is set again. Without the registered state the answer is false.
bool take_pending_new_event(const shell::ShellHandle& app) {
  auto pending = shell::managed_state<PendingNewEvent>(app);
  return pending && pending->value.exchange(false);
}

// ---- the update check ---------------------------------------------------------------------------------------

void check_for_updates(const shell::ShellHandle& app, const UpdateSteps& steps) {
  constexpr std::string_view TARGET = "kestrelon_desktop_lib";
  // Each step stops at its first failure and logs it at Error level; nothing is retried.
  auto updater = steps.open(app);
  if (!updater) {
    shell::log_message(shell::LogLevel::Error, TARGET,
                       shell::format("Failed to get updater: {}", updater.error().to_string()));
    return;
  }
  auto update = steps.check(*updater);
  if (!update) {
    shell::log_message(shell::LogLevel::Error, TARGET,
                       shell::format("Failed to check for updates: {}", update.error().to_string()));
    return;
  }
  // A successful check with no update is logged at Info level and ends quietly.
  if (!*update) {
    shell::log_message(shell::LogLevel::Info, TARGET, "No updates available");
    return;
  }
  shell::log_message(shell::LogLevel::Info, TARGET, shell::format("Update available: {}", (*update)->version()));
  // No progress is shown: the check runs unseen.
  auto installed = steps.install(*updater, **update, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  if (!installed) {
    shell::log_message(shell::LogLevel::Error, TARGET,
                       shell::format("Failed to install update: {}", installed.error().to_string()));
    return;
  }
  // Once the event loop lets the exit through the process ends; there is nothing left to report.
  (void)steps.restart(app);
}

// ---- the application menu's handler -------------------------------------------------------------------------
// The default calendar application's item is added with its module; until then its id is ignored like any other.

namespace {

// The menu items that the web application implements itself: each reaches it as an event of the item's id.
constexpr std::array<std::string_view, 19> FORWARDED_MENU_IDS{
    "search",        "next-page",        "previous-page",  "go-to-today",       "go-to-date",
    "toggle-sidebar", "command-palette", "new-calendar",   "new-calendar-subscription",
    "send-feedback", "show-next-tab",    "show-previous-tab", "changelog",     "resync-data",
    "reset-app",     "edit-event",       "delete-event",   "duplicate-event",   "show-event-details"};

// failure is a format string whose single {} receives the error text.
void open_link(const shell::ShellHandle& app, std::string_view url, std::string_view failure) {
  if (auto opened = shell::open_external_url(app, url); !opened)
    shell::log_message(shell::LogLevel::Error, "kestrelon_desktop_lib",
                       shell::format(failure, opened.error().to_string()));
}

}  // namespace

// Fixed ids are matched first; the update check runs on a background task instead of inside this
// handler.
void handle_menu_event(const shell::ShellHandle& app, std::string_view id) {
  if (id == "import") return ics_file::choose_file_to_import(app);
  if (id == "new-event") return dock_menu::new_event_clicked(app);
  if (id == "show-in-menu-bar") return tray::toggle_shown(app);
  if (id == "set-as-default-calendar-app") return default_app::set_as_default_calendar_app(app);
  if (id == "check-for-updates") return shell::start_background_task([app] { check_for_updates(app); });
  if (id == "discord") return open_link(app, settings::DISCORD_INVITE_URL, "Failed to open Discord link: {}");
  if (id == "bluesky") return open_link(app, settings::BLUESKY_PROFILE_URL, "Failed to open Bluesky link: {}");
  // Forwarded ids are emitted under the item's own id with a null payload; an id in neither list
  // is ignored.
  for (auto forwarded : FORWARDED_MENU_IDS) {
    if (forwarded != id) continue;
    if (auto emitted = shell::emit_event(app, id, shell::Json(nullptr)); !emitted)
      shell::log_message(shell::LogLevel::Error, "kestrelon_desktop_lib",
                         shell::format("Failed to emit {} event: {}", id, emitted.error().to_string()));
    return;
  }
}

}  // namespace kestrelon_desktop_lib
