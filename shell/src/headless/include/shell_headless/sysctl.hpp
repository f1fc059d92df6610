#pragma once
// Scripted kernel variables for tests: while a script is set, sysctlbyname answers from it, process-wide.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shell/command.hpp"

namespace shell::headless {

// Each call of sysctlbyname asks the function (nothing: no such variable).
void script_sysctl(std::function<std::optional<Bytes>(std::string_view name)> answer);
// A fixed table: a name that is not listed is no such variable.
void script_sysctl(std::map<std::string, Bytes, std::less<>> values);
// Back to the facts of the machine.
void clear_sysctl_script();

}  // namespace shell::headless
