/*
 * Implements the opener plugin with two commands. open_url refuses any request for a particular
 * application and parses the URL. It refuses unparseable or file-scheme URLs, checks the parser's
 * serialised href against the global allow/deny scope and hands that href to the default handler.
 * reveal_item_in_dir takes either a "paths" list or a single "path", requires each entry to be
 * absolute and existing, and passes the lexically normalised paths to the backend's file manager
 * in one call.
 */
#include <filesystem>
#include "shell/format.hpp"
#include <system_error>

#include "core/app_state.hpp"
#include "core/backend.hpp"
#include "plugins/plugin_support.hpp"
#include "shell/acl.hpp"
#include "shell/plugins.hpp"
#include "shell/services.hpp"
#include "shell/url.hpp"

namespace shell::plugins {
namespace {

// Quotes the URL as the caller gave it, not its parsed form, so refusals echo the input text.
std::string refusal(std::string_view url) { return shell::format("Not allowed to open url {}", url); }

void open_url(CommandCall call, const CommandScopes& scopes) {
  auto url = read_command_arg<std::string>(call, "url");
  if (!url) return detail::reject(std::move(call), url.error());
  auto with = detail::read_optional_arg<std::string>(call, "with");
  if (!with) return detail::reject(std::move(call), with.error());
  // Any value for "with" is refused; only its absence lets the call go on.
  if (*with) return detail::reject(std::move(call), "opening with a particular application is not supported");

  // Decided on the parsed URL: what the default handler receives is the parser's serialisation, never the raw text.
  auto parsed = parse_url(*url);
  // The scheme is compared after parsing, so an upper-case "FILE:" URL is refused here as well.
  if (!parsed || parsed->scheme == "file") return detail::reject(std::move(call), refusal(*url));
  auto href = parsed->href();
  if (!opener_allows(ScopeGrant{scopes.global_allow, scopes.global_deny}, href))
    return detail::reject(std::move(call), refusal(*url));
  auto opened = open_external_url(call.handle(), href);
  if (!opened) return detail::reject(std::move(call), opened.error().to_string());
  detail::reply_null(std::move(call));
}

void reveal_item_in_dir(CommandCall call, const CommandScopes&) {
  std::vector<std::string> given;
  // When "paths" is present it wins and "path" is never read. An empty list is caught below by the
  // no-path check.
  if (auto paths = detail::read_optional_arg<std::vector<std::string>>(call, "paths"); !paths) {
    return detail::reject(std::move(call), paths.error());
  } else if (*paths) {
    given = std::move(**paths);
  } else {
    auto path = read_command_arg<std::string>(call, "path");
    if (!path) return detail::reject(std::move(call), path.error());
    given.push_back(std::move(*path));
  }
  if (given.empty()) return detail::reject(std::move(call), "no path to reveal");
  std::vector<std::filesystem::path> paths;
  for (const auto& text : given) {
    std::filesystem::path path(text);
    std::error_code error;
    // The error_code overload of exists does not throw; a filesystem error counts as the path not
    // existing. Relative paths get the same message.
    if (!path.is_absolute() || !std::filesystem::exists(path, error))
      return detail::reject(std::move(call), shell::format("the path does not exist: {}", text));
    // lexically_normal removes "." and ".." parts textually, without touching the filesystem or
    // resolving links.
    paths.push_back(path.lexically_normal());
  }
  auto revealed = call.handle().state().backend->reveal_in_file_manager(paths);
  if (!revealed) return detail::reject(std::move(call), revealed.error().to_string());
  detail::reply_null(std::move(call));
}

}  // namespace

// The command map holds exactly these two names; no other opener command is registered.
Plugin opener() {
  Plugin plugin;
  plugin.name = "opener";
  plugin.commands["open_url"] = open_url;
  plugin.commands["reveal_item_in_dir"] = reveal_item_in_dir;
  return plugin;
}

}  // namespace shell::plugins
