#pragma once
// What the rest of the shell needs of error reporting beyond the public API.
#include <functional>
#include <string>
#include <vector>

#include "shell/reporting.hpp"

namespace shell::detail {

// Hands an event to the process-wide client (release and environment attached) and to the tap.
void capture_event(ReportLevel level, std::string message, std::vector<std::string> chain);

// Sees every captured event whether or not a client runs; the headless backend records with it.
using ReportTap = std::function<void(const CapturedEvent&)>;
void set_report_tap(ReportTap tap);

// Both bounded to about two seconds. The first ends the release-health session as exited and is called where
// the process ends normally; the second is called before a fatal error aborts.
void end_error_reporting();
void flush_before_abort();

}  // namespace shell::detail
