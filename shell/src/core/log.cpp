/*
 * Routes log records to registered sinks, and output lines to replaceable stdout and stderr sinks,
 * both held in process-wide Immortal state that is never destroyed. Each call takes that state's
 * mutex only long enough to read or change it. log_message copies the matching sink pointers under
 * the lock and calls them after releasing it, so a sink may log again or remove a sink without
 * deadlock. The shared_ptr keeps a sink alive while it runs, even if it is removed meanwhile.
 * print_stdout and print_stderr likewise call the output sink outside the lock, or write to the
 * file descriptor when none is set.
 */
#include "shell/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "core/immortal.hpp"

namespace shell {

std::string_view to_string(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer.
  return "UNKNOWN";
}

namespace {

struct Sink {
  int id;
  LogLevel threshold;
  std::shared_ptr<const LogSink> sink;
};

struct Sinks {
  std::mutex mutex;
  std::vector<Sink> sinks;
  // Ids start at 1 and only count upward, so removing an old id cannot remove a sink added later.
  int next_id = 1;
};

Sinks& sinks() {
  static detail::Immortal<Sinks> instance;
  return instance.value;
}

struct OutputSinks {
  std::mutex mutex;
  std::shared_ptr<const OutputSink> out;
  std::shared_ptr<const OutputSink> err;
};

OutputSinks& output_sinks() {
  static detail::Immortal<OutputSinks> instance;
  return instance.value;
}

// One write per line so lines of different threads never interleave.
void write_line(int fd, std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::string_view rest = text;
  while (!rest.empty()) {
    // write may send fewer bytes than asked; the loop drops what was sent and writes the rest.
    ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to say it
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The pointer to member selects the out or err slot, so one function serves both streams.
void print(int fd, std::shared_ptr<const OutputSink> OutputSinks::*which, std::string_view line) {
  std::shared_ptr<const OutputSink> sink;
  {
    auto& all = output_sinks();
    std::lock_guard lock(all.mutex);
    sink = all.*which;
  }
  if (sink) (*sink)(line);
  else write_line(fd, line);
}

void set_output_sink(std::shared_ptr<const OutputSink> OutputSinks::*which, OutputSink sink) {
  auto& all = output_sinks();
  std::lock_guard lock(all.mutex);
  // An empty function clears the slot, and lines go back to the file descriptor.
  all.*which = sink ? std::make_shared<const OutputSink>(std::move(sink)) : nullptr;
}

}  // namespace

void log_message(LogLevel level, std::string_view target, std::string_view text) {
  std::vector<std::shared_ptr<const LogSink>> receivers;
  {
    auto& all = sinks();
    std::lock_guard lock(all.mutex);
    for (const auto& sink : all.sinks)
      if (level <= sink.threshold) receivers.push_back(sink.sink);
  }
  // The record is built only when at least one sink wants it.
  if (receivers.empty()) return;
  const LogRecord record{level, std::string(target), std::string(text)};
  for (const auto& receiver : receivers) (*receiver)(record);
}

int add_log_sink(LogLevel threshold, LogSink sink) {
  auto& all = sinks();
  std::lock_guard lock(all.mutex);
  int id = all.next_id++;
  all.sinks.push_back({id, threshold, std::make_shared<const LogSink>(std::move(sink))});
  return id;
}

void remove_log_sink(int id) {
  auto& all = sinks();
  std::lock_guard lock(all.mutex);
  std::erase_if(all.sinks, [&](const Sink& sink) { return sink.id == id; });
}

void print_stdout(std::string_view line) { print(STDOUT_FILENO, &OutputSinks::out, line); }
void print_stderr(std::string_view line) { print(STDERR_FILENO, &OutputSinks::err, line); }
void set_stdout_sink(OutputSink sink) { set_output_sink(&OutputSinks::out, std::move(sink)); }
void set_stderr_sink(OutputSink sink) { set_output_sink(&OutputSinks::err, std::move(sink)); }

}  // namespace shell
