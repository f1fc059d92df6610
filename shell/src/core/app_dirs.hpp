#pragma once
// Where the application keeps its own files.
#include <filesystem>

#include "shell/error.hpp"

namespace shell {
class ShellHandle;
}

namespace shell::detail {

// The application's directory under the user's configuration directory, named by its bundle identifier
// (not created here). Fails when the application has no usable identifier.
Result<std::filesystem::path> app_config_dir(const ShellHandle& app);

}  // namespace shell::detail
