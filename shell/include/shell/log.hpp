#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace shell {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

std::string_view to_string(LogLevel level);

struct LogRecord {
  LogLevel level;
  std::string target;  // the emitting module's path, e.g. "kestrelon_desktop_lib::tray"
  std::string text;
};

// The process-wide logging facade. Records go to the installed sinks only; nothing is written to
// standard output or to a file unless a sink does so. Safe from any thread.
void log_message(LogLevel level, std::string_view target, std::string_view text);

// A sink receives every record at or above its threshold (Error is the highest). Sinks are installed by the
// log plug-in and by tests; the returned id removes it again.
using LogSink = std::function<void(const LogRecord&)>;
int add_log_sink(LogLevel threshold, LogSink sink);
void remove_log_sink(int id);

// The process's standard output and error. Safe from any thread; each call writes one line.
// Tests of the headless backend redirect both into recorders.
void print_stdout(std::string_view line);
void print_stderr(std::string_view line);

using OutputSink = std::function<void(std::string_view line)>;
// Replaces where print_stdout/print_stderr go; an empty function restores the real stream.
void set_stdout_sink(OutputSink sink);
void set_stderr_sink(OutputSink sink);

}  // namespace shell
