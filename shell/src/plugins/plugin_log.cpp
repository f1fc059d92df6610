#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "core/app_state.hpp"
#include "plugins/plugin_support.hpp"
#include "shell/format.hpp"
#include "shell/log.hpp"
#include "shell/plugins.hpp"

namespace shell {
namespace {

constexpr std::string_view PLUGIN_NAME = "log";

// The page's numbering of levels: 1 trace up to 5 error.
int page_level(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return 1;
    case LogLevel::Debug: return 2;
    case LogLevel::Info: return 3;
    case LogLevel::Warn: return 4;
    case LogLevel::Error: return 5;
  }
  return 3;
}

// Removes the sink when the application goes, so records never reach a dead application.
struct Forwarder {
  int sink_id = -1;
  Forwarder() = default;
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;
  ~Forwarder() {
    if (sink_id >= 0) remove_log_sink(sink_id);
  }
};

std::optional<LogLevel> level_of_page(std::int64_t level) {
  switch (level) {
    case 1: return LogLevel::Trace;
    case 2: return LogLevel::Debug;
    case 3: return LogLevel::Info;
    case 4: return LogLevel::Warn;
    case 5: return LogLevel::Error;
    default: return std::nullopt;
  }
}

// The page's own record: {level: 1 … 5, message, location?, file?, line?, keyValues?: {key: text}}. It goes
// through the logging facade under the target "webview" (or "webview:" and the page's location), its key-values
// after the message.
void log_command(CommandCall call, const CommandScopes&) {
  auto level = read_command_arg<std::int64_t>(call, "level");
  if (!level) return detail::reject(std::move(call), level.error());
  auto known = level_of_page(*level);
  if (!known)
    return detail::reject(std::move(call), shell::format("unknown log level {}: expected 1 (trace) to 5 (error)", *level));
  auto message = read_command_arg<std::string>(call, "message");
  if (!message) return detail::reject(std::move(call), message.error());
  auto location = detail::read_optional_arg<std::string>(call, "location");
  if (!location) return detail::reject(std::move(call), location.error());
  auto file = detail::read_optional_arg<std::string>(call, "file");
  if (!file) return detail::reject(std::move(call), file.error());
  auto line = detail::read_optional_arg<std::uint32_t>(call, "line");
  if (!line) return detail::reject(std::move(call), line.error());
  auto key_values = detail::read_optional_arg<std::map<std::string, std::string>>(call, "keyValues");
  if (!key_values) return detail::reject(std::move(call), key_values.error());

  std::string text = std::move(*message);
  if (*file) text += shell::format(" ({}{})", **file, *line ? shell::format(":{}", **line) : std::string());
  if (*key_values)
    for (const auto& [key, value] : **key_values) text += shell::format(" {}={}", key, value);
  const std::string target = *location ? "webview:" + **location : std::string("webview");
  log_message(*known, target, text);
  detail::reply_null(std::move(call));
}

}  // namespace

namespace plugins {

Plugin log(LogLevel threshold) {
  auto forwarder = std::make_shared<Forwarder>();
  Plugin plugin;
  plugin.name = std::string(PLUGIN_NAME);
  plugin.commands["log"] = log_command;
  plugin.initialize = [forwarder, threshold](const ShellHandle& app) -> Result<void> {
    if (forwarder->sink_id >= 0) return fail(shell::format("plugin {} is already initialised", PLUGIN_NAME));
    forwarder->sink_id = add_log_sink(threshold, [weak = app.state().self](const LogRecord& record) {
      // A failed delivery may itself log; that record must not come back here.
      thread_local bool forwarding = false;
      if (forwarding) return;
      auto state = weak.lock();
      if (!state) return;
      ShellHandle app(std::move(state));
      Json payload{{"level", page_level(record.level)}, {"message", record.text}};
      forwarding = true;
      if (in_main_thread(app)) {
        (void)emit_event(app, LOG_EVENT, payload);
      } else {
        // Queued rather than waited for: a worker that logs while the main thread waits on it must not stall.
        // The queued work holds the application weakly: the application owns its queue.
        (void)post_to_main_thread(app, [weak, payload = std::move(payload)] {
          auto state = weak.lock();
          if (!state) return;
          forwarding = true;
          (void)emit_event(ShellHandle(std::move(state)), LOG_EVENT, payload);
          forwarding = false;
        });
      }
      forwarding = false;
    });
    return {};
  };
  return plugin;
}

}  // namespace plugins
}  // namespace shell
