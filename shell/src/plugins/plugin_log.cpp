#include <memory>

#include "core/app_state.hpp"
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

}  // namespace

namespace plugins {

Plugin log(LogLevel threshold) {
  auto forwarder = std::make_shared<Forwarder>();
  Plugin plugin;
  plugin.name = std::string(PLUGIN_NAME);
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
