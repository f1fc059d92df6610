#pragma once
// The deployment environment that error reports carry, chosen by the configured bundle identifier.
#include <string_view>

namespace kestrelon_desktop_lib::env {

// "production" for the production identifier, "staging" for the development one. Any other identifier,
// however close, ends the process: a build with a stray identifier must not report into either environment.
std::string_view environment_for_identifier(std::string_view identifier);

}  // namespace kestrelon_desktop_lib::env
