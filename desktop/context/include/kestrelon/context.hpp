#pragma once
// The compiled-in application context, generated at build time from desktop/context and the static export.

#include <string_view>

#include "shell/context.hpp"

namespace kestrelon_desktop_lib {

// Builds the application context from constants around the given catalogue. Reads no file.
shell::AppContext run_inner(shell::AssetCatalogue assets);

// The catalogue of the web application's files, compiled into the executable.
shell::AssetCatalogue embedded_assets();

namespace build {
// The bundle identifiers that the configured one is compared with (build settings).
extern const std::string_view PRODUCTION_IDENTIFIER;
extern const std::string_view DEVELOPMENT_IDENTIFIER;
}  // namespace build

}  // namespace kestrelon_desktop_lib
