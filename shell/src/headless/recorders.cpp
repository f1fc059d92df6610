// The process-wide outputs a test reads (log records, standard output and error, error reports) and the failures
// set for backends not yet built.
#include <mutex>

#include "core/immortal.hpp"
#include "core/reporting_internal.hpp"
#include "state.hpp"

namespace shell::headless {

namespace {

// One mutex guards all four lists, shared by the sinks that append and the readers that copy.
struct Recorder {
  std::mutex mutex;
  std::vector<LogRecord> logs;
  std::vector<std::string> out;
  std::vector<std::string> err;
  std::vector<CapturedEvent> reports;

  // Only the contents are emptied; the sinks stay installed, so recording goes on afterwards.
  void clear() {
    std::lock_guard lock(mutex);
    logs.clear();
    out.clear();
    err.clear();
    reports.clear();
  }
};

// Installed once for the process; each new backend starts it afresh.
Recorder& recorder() {
  // The lambdas below capture nothing and reach this static through instance by name, which a
  // captureless lambda may do.
  static detail::Immortal<Recorder> immortal;
  static Recorder& instance = immortal.value;
  static std::once_flag installed;
  // call_once registers the sinks on the first call only, however many backends or threads call
  // recorder().
  std::call_once(installed, [] {
    add_log_sink(LogLevel::Trace, [](const LogRecord& record) {
      std::lock_guard lock(instance.mutex);
      instance.logs.push_back(record);
    });
    set_stdout_sink([](std::string_view line) {
      std::lock_guard lock(instance.mutex);
      instance.out.emplace_back(line);
    });
    set_stderr_sink([](std::string_view line) {
      std::lock_guard lock(instance.mutex);
      instance.err.emplace_back(line);
    });
    detail::set_report_tap([](const CapturedEvent& event) {
      std::lock_guard lock(instance.mutex);
      instance.reports.push_back(event);
    });
  });
  return instance;
}

// The switches every new backend copies when it is made.
struct NewBackendFailures {
  std::mutex mutex;
  std::map<Operation, std::string> failures;
};

NewBackendFailures& new_backend_failures() {
  static detail::Immortal<NewBackendFailures> instance;
  return instance.value;
}

}  // namespace

void clear_recorders() { recorder().clear(); }

// Returns a copy, so a backend keeps the set it was built with even if the defaults change later.
std::map<Operation, std::string> failures_for_new_backend() {
  auto& defaults = new_backend_failures();
  std::lock_guard lock(defaults.mutex);
  return defaults.failures;
}

void set_failure_for_new_backends(Operation operation, std::string text) {
  auto& all = new_backend_failures();
  std::lock_guard lock(all.mutex);
  // Setting the same operation again replaces its text.
  all.failures.insert_or_assign(operation, std::move(text));
}

void clear_failures_for_new_backends() {
  auto& all = new_backend_failures();
  std::lock_guard lock(all.mutex);
  all.failures.clear();
}

// Each reader copies under the lock, so the caller gets a snapshot while sinks on other threads
// keep appending; the first call also installs the sinks.
std::vector<LogRecord> Headless::log_records() const {
  auto& all = recorder();
  std::lock_guard lock(all.mutex);
  return all.logs;
}

std::vector<std::string> Headless::stdout_lines() const {
  auto& all = recorder();
  std::lock_guard lock(all.mutex);
  return all.out;
}

std::vector<std::string> Headless::stderr_lines() const {
  auto& all = recorder();
  std::lock_guard lock(all.mutex);
  return all.err;
}

std::vector<CapturedEvent> Headless::error_reports() const {
  auto& all = recorder();
  std::lock_guard lock(all.mutex);
  return all.reports;
}

}  // namespace shell::headless
