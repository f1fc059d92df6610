#pragma once
// The crash-reporter companion: the same program, watching its parent over a socket. The parent hands it each
// session update; when the parent dies from a fatal signal its handler hands the companion a crash record and
// waits while the companion writes a minidump of it. The companion sends the crash as an event with the dump
// attached, the parent's release and its session as the run left it, and ends whenever the parent ends.
#include <optional>
#include <string_view>

#include "shell/reporting.hpp"

namespace shell::detail {

class ServiceReportingClient;

// The companion's process name, as `ps` and `top` show it.
inline constexpr const char* CRASH_REPORTER_NAME = "crash-reporter";

// A started companion that has not met its client yet: the parent's end of their socket.
struct Companion {
  int socket = -1;
};

// Starts the companion. While no thread of the program's own runs besides the caller (threads that libraries
// started as they loaded aside), the companion is forked from this process and shares the libraries already
// loaded and relocated here, at almost no cost; otherwise the program is started again. Call it before the client
// starts its worker. Nothing when the companion cannot start.
std::optional<Companion> launch_crash_reporter(const ErrorReportingOptions& options);

// Hands the client's release and session to its companion and installs the handlers of fatal signals; false
// (and nothing installed) when the companion is gone.
bool start_crash_reporter(ServiceReportingClient& client, Companion companion);

// The whole life of a companion started again; `channel` is the value of its environment variable.
[[noreturn]] void run_crash_reporter(std::string_view channel, const ErrorReportingOptions& options);

}  // namespace shell::detail
