#include "lib.hpp"

#include <string>
#include <utility>

#include "env.hpp"
#include "global_shortcut.hpp"
#include "kestrelon/context.hpp"
#include "kestrelon_desktop_settings.hpp"
#include "shell/format.hpp"
#include "shell/log.hpp"
#include "shell/plugins.hpp"
#include "shell/threads.hpp"

namespace kestrelon_desktop_lib {

std::string_view error_report_release() {
  static const std::string release = shell::format("{}@{}", settings::PACKAGE_NAME, settings::PACKAGE_VERSION);
  return release;
}

void reload_terminated_webview(const shell::Webview& webview) {
  // Nothing to do about a reload that fails: the page stays as it is.
  (void)shell::reload_webview(webview);
}

std::shared_ptr<const shell::AppContext> build_app_context(std::size_t stack_size) {
  auto thread = shell::start_thread("kestrelon-startup", stack_size,
                                    [] { return std::make_shared<const shell::AppContext>(run_inner(embedded_assets())); });
  if (!thread) shell::fatal(shell::format("unable to create thread with 8MiB stack: {}", thread.error()));
  return thread->join();
}

std::shared_ptr<shell::ErrorReportingClient> start_reporting(std::string_view dsn, std::string_view environment) {
  auto parsed = shell::parse_dsn(dsn);
  if (!parsed) shell::fatal(shell::format("invalid value for DSN: {}", parsed.error()));
  shell::ErrorReportingOptions options;
  options.dsn = std::move(*parsed);
  options.release = std::string(error_report_release());
  options.environment = std::string(environment);
  options.session_tracking = true;
  options.crash_reporter = true;
  options.debug = false;
  return shell::start_error_reporting(std::move(options));
}

shell::ShellBuilder make_builder(std::shared_ptr<shell::ErrorReportingClient> reporting) {
  namespace plugins = shell::plugins;
  shell::ShellBuilder builder;
  builder.add_plugin(plugins::single_instance({}));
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
  builder.set_setup_hook(setup_app);
  return builder;
}

shell::Application build_app(shell::ShellBuilder builder, std::shared_ptr<const shell::AppContext> context) {
  auto app = shell::build_application(std::move(builder), std::move(context));
  if (!app) shell::fatal(shell::format("Error while starting Kestrelon: {}", app.error().to_string()));
  return std::move(*app);
}

shell::Result<void> setup_app(const shell::ShellHandle& app) {
  const auto* context = app.context();
  const shell::Json* updater_entry = context != nullptr ? context->config.plugin_config("updater") : nullptr;
  if (auto added = shell::add_plugin(app, shell::plugins::updater(updater_entry ? *updater_entry : shell::Json()));
      !added)
    return added;
  if (auto added = shell::add_plugin(app, shell::plugins::window_state()); !added) return added;
  if (auto registered = global_shortcut::register_shortcut(app); !registered) return registered;
  return {};
}

void run() {
  auto context = build_app_context();
  auto environment = env::environment_for_identifier(std::string(context->config.identifier));
  // Held for the life of the process; never shut down.
  static auto reporting = start_reporting(settings::ERROR_REPORTING_DSN, environment);
  auto app = build_app(make_builder(reporting), std::move(context));
  shell::run_event_loop(std::move(app), {});
}

}  // namespace kestrelon_desktop_lib
