#pragma once
// The crash-reporter companion: the same program started again, watching its parent over a socket. The parent
// hands it each session update; when the parent dies from a fatal signal its handler hands the companion a crash
// record and waits while the companion writes a minidump of it. The companion sends the crash as an event with
// the dump attached, the parent's release and its session as the run left it, and ends whenever the parent ends.
#include <string_view>

#include "shell/reporting.hpp"

namespace shell::detail {

class ServiceReportingClient;

// Starts the companion and installs the handlers of fatal signals; false (and nothing installed) when the
// companion cannot start.
bool start_crash_reporter(ServiceReportingClient& client);

// The companion's whole life; `channel` is the value of its environment variable.
[[noreturn]] void run_crash_reporter(std::string_view channel, const ErrorReportingOptions& options);

}  // namespace shell::detail
