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

// The user's runtime directory: $XDG_RUNTIME_DIR when it is set, which must be a directory of this user closed to
// others; without it, as GLib does, the user's cache directory (made 0700 when missing), which only this user may
// change. Either is checked, never replaced: the error says which directory is not the user's own and how to fix it.
Result<std::filesystem::path> user_runtime_dir();

}  // namespace shell::detail
