#pragma once
// Permission grants of the web view and the access check for plug-in commands ("plugin:NAME|command").

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/caller.hpp"
#include "shell/error.hpp"
#include "shell/json.hpp"

namespace shell {

// A glob over a whole text: "*" any run of characters, "?" one character, "[abc]", "[a-z]", "[!x]" classes,
// "[*]" a literal "*".
class GlobPattern {
 public:
  static Result<GlobPattern> compile(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& text() const { return pattern_; }

 private:
  explicit GlobPattern(std::string pattern) : pattern_(std::move(pattern)) {}
  std::string pattern_;
};

enum class OriginKind { Local, Remote };

struct CommandGrant {
  OriginKind origin = OriginKind::Local;
  std::optional<GlobPattern> remote_url;  // remote grants: the page URLs that they admit
  std::vector<GlobPattern> window_labels;
  std::vector<GlobPattern> webview_labels;
  std::optional<std::uint64_t> scope;  // key into GrantTables::command_scopes
};

struct ScopeGrant {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

using CommandGrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct GrantTables {
  CommandGrantMap granted_commands;
  CommandGrantMap refused_commands;
  std::map<std::uint64_t, ScopeGrant> command_scopes;
  std::map<std::string, ScopeGrant, std::less<>> global_scopes;
};

// A plug-in's own description of its permissions. The running system never consults it.
struct Permission {
  std::string identifier;
  std::string description;
  std::vector<std::string> allow_commands;
  std::vector<std::string> deny_commands;
  std::vector<Json> scope_allow;
  std::vector<Json> scope_deny;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct PluginManifest {
  std::optional<PermissionSet> default_permission;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<Json> global_scope_schema;
};

struct PluginCommandKey {
  std::string_view plugin;
  std::string_view command;
};
// "plugin:NAME|command" → its parts; nothing for a key without the plug-in prefix.
std::optional<PluginCommandKey> split_plugin_key(std::string_view key);

struct AdmittedCall {
  std::string plugin;
  std::string command;
  std::vector<const CommandGrant*> grants;
  std::vector<const ScopeGrant*> command_scopes;
  const ScopeGrant* global_scope = nullptr;  // the plug-in's, if it has one
};

// Whether a calling page is the embedded application (served on the custom scheme).
bool is_local_caller(const Caller& caller);

// The access check for a plug-in command key. On refusal the text is the exact rejection:
// "Command {key} not allowed by ACL" or "plugin {name} not found".
std::expected<AdmittedCall, std::string> check_plugin_command(
    const GrantTables& tables, std::string_view key, const Caller& caller,
    const std::function<bool(std::string_view plugin)>& plugin_registered);

// The application's own (unprefixed) commands are accepted only from the embedded application's origin.
std::expected<void, std::string> check_own_command(std::string_view name, const Caller& caller);

// The opener's URL check: the URL must parse, match no "url" pattern of the deny list and one of the allow list.
bool opener_allows(const ScopeGrant& scope, std::string_view url);

}  // namespace shell
