/*
 * Implements launch at login on a Linux desktop by keeping one desktop entry file in the user's
 * autostart directory, named after the bundle identifier. entry_path derives that path for all
 * three commands. enable writes an entry that runs the current executable with the arguments the
 * plug-in was built with, disable deletes the file, and is_enabled checks that it exists as a
 * regular file. Each failing step turns into a rejection carrying that step's error text.
 */
#include <cerrno>
#include <filesystem>
#include "shell/format.hpp"
#include <system_error>

#include <unistd.h>

#include "core/app_state.hpp"
#include "system/atomic_file.hpp"
#include "core/backend.hpp"
#include "plugins/desktop_entry.hpp"
#include "plugins/plugin_support.hpp"
#include "core/context_access.hpp"
#include "shell/plugins.hpp"

namespace shell::plugins {
namespace {

// The per-user launch agent of a Linux desktop: ~/.config/autostart/<bundle id>.desktop.
Result<std::filesystem::path> entry_path(const ShellHandle& app) {
  // The identifier becomes a file name, so a '/' or a leading '.' is refused. For example
  // "../escape" is caught by its leading dot before any path is built.
  auto identifier = detail::bundle_identifier(app);
  if (identifier.empty()) return fail("the application has no bundle identifier");
  if (identifier.find('/') != std::string::npos || identifier.starts_with('.'))
    return fail(shell::format("the bundle identifier cannot name a file: {}", identifier));
  return app.state().backend->user_config_dir() / "autostart" / (identifier + ".desktop");
}

// /proc/self/exe is the Linux symlink to the running program's file, so the entry launches this
// same binary.
Result<std::filesystem::path> executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(shell::format("cannot find the running program: {}", error.message()));
  return path;
}

Result<void> enable(const ShellHandle& app, const std::vector<std::string>& arguments) {
  auto path = entry_path(app);
  if (!path) return std::unexpected(path.error());
  auto program = executable_path();
  if (!program) return std::unexpected(program.error());
  // When the product name is empty, the bundle identifier is used instead. It cannot be empty
  // here, because entry_path already succeeded.
  auto name = detail::product_name(app);
  if (name.empty()) name = detail::bundle_identifier(app);
  auto entry = detail::autostart_entry(name, program->string(), arguments);
  if (!entry) return fail(shell::format("cannot enable launch at login: {}", entry.error()));
  // The file is written atomically with mode 0644. Enabling again replaces the existing entry
  // instead of failing.
  auto written = detail::write_file_atomically(*path, *entry, 0644);
  if (!written) return fail(shell::format("cannot enable launch at login: {}", written.error()));
  return {};
}

Result<void> disable(const ShellHandle& app) {
  auto path = entry_path(app);
  if (!path) return std::unexpected(path.error());
  // ENOENT is tolerated, so disabling when no entry exists succeeds.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT)
    return fail(shell::format("cannot disable launch at login: {}: {}", path->string(),
                            std::generic_category().message(errno)));
  return {};
}

Result<bool> is_enabled(const ShellHandle& app) {
  auto path = entry_path(app);
  if (!path) return std::unexpected(path.error());
  std::error_code error;
  // A missing file, or a path component that is not a directory (such as a plain file named
  // autostart), means "not enabled" rather than an error.
  bool exists = std::filesystem::is_regular_file(*path, error);
  if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory)
    return fail(shell::format("cannot read {}: {}", path->string(), error.message()));
  return exists;
}

}  // namespace

Plugin autostart(std::vector<std::string> arguments) {
  Plugin plugin;
  plugin.name = "autostart";
  // The launch arguments are moved into the enable command, the only command that uses them.
  plugin.commands["enable"] = [arguments = std::move(arguments)](CommandCall call, const CommandScopes&) {
    auto enabled = enable(call.handle(), arguments);
    if (!enabled) return detail::reject(std::move(call), enabled.error().to_string());
    detail::reply_null(std::move(call));
  };
  plugin.commands["disable"] = [](CommandCall call, const CommandScopes&) {
    auto disabled = disable(call.handle());
    if (!disabled) return detail::reject(std::move(call), disabled.error().to_string());
    detail::reply_null(std::move(call));
  };
  plugin.commands["is_enabled"] = [](CommandCall call, const CommandScopes&) {
    auto enabled = is_enabled(call.handle());
    if (!enabled) return detail::reject(std::move(call), enabled.error().to_string());
    detail::reply_json(std::move(call), *enabled);
  };
  return plugin;
}

}  // namespace shell::plugins
