/*
 * Maps the configured bundle identifier to the environment that error reports carry. Only the two
 * exact build identifiers match; any other ends the process through shell::fatal.
 */
#include "env.hpp"

#include "kestrelon/context.hpp"
#include "shell/error.hpp"
#include "shell/format.hpp"

namespace kestrelon_desktop_lib::env {

std::string_view environment_for_identifier(std::string_view identifier) {
  if (identifier == build::PRODUCTION_IDENTIFIER) return "production";
  if (identifier == build::DEVELOPMENT_IDENTIFIER) return "staging";
  shell::fatal(shell::format("Unknown identifier: {}", identifier));
}

}  // namespace kestrelon_desktop_lib::env
