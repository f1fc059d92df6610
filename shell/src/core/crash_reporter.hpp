#pragma once
// The crash-reporter companion: the same program started again, watching its parent over a socket. When the
// parent dies from a fatal signal its handler hands the companion a crash record; the companion sends it as
// an event with the parent's release and session, and ends whenever the parent ends.
#include <string_view>

#include "shell/reporting.hpp"

namespace shell::detail {

class ServiceReportingClient;

// Starts the companion and installs the handlers of fatal signals; false (and nothing installed) when the
// companion cannot start.
bool start_crash_reporter(const ServiceReportingClient& client);

// The companion's whole life; `channel` is the value of its environment variable.
[[noreturn]] void run_crash_reporter(std::string_view channel, const ErrorReportingOptions& options);

}  // namespace shell::detail
