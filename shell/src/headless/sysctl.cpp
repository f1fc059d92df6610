/*
 * Lets a test script the sysctl values the system facts read, either by a lookup function or by a
 * fixed map, and clear that script again.
 */
#include "shell_headless/sysctl.hpp"

#include <utility>

#include "system/sysctl_facts.hpp"

namespace shell::headless {

void script_sysctl(std::function<std::optional<Bytes>(std::string_view name)> answer) {
  detail::set_sysctl_source(std::move(answer));
}

void script_sysctl(std::map<std::string, Bytes, std::less<>> values) {
  // std::less<> lets find take the string_view directly; unknown names answer nullopt.
  detail::set_sysctl_source([values = std::move(values)](std::string_view name) -> std::optional<Bytes> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  });
}

void clear_sysctl_script() { detail::set_sysctl_source({}); }

}  // namespace shell::headless
