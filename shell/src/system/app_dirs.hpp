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

// The user's runtime directory: $XDG_RUNTIME_DIR when it is a directory of this user closed to others; otherwise
// a 0700 directory of our own under /tmp, checked the same way so nobody else can plant or read it.
Result<std::filesystem::path> user_runtime_dir();

}  // namespace shell::detail
