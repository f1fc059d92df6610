/*
 * Carries a page's command call to the code that answers it and makes sure the page's promise
 * settles exactly once. A CommandCall owns the name, body, caller, app handle and a reply channel;
 * reply_command takes the channel out and delivers through it, while move assignment and the
 * destructor deliver a "dropped" rejection for a call that still holds one. route_command sends
 * "plugin:"-prefixed names through the context's grant tables to the registered plug-in, passing
 * along the merged scopes. Other names must pass the own-command check and then go to the
 * application's handler. The detail helpers and RecordFields build the exact error texts returned
 * by the argument readers.
 */
#include "shell/command.hpp"

#include <algorithm>
#include "shell/format.hpp"

#include "core/app_state.hpp"
#include "shell/app.hpp"
#include "shell/acl.hpp"
#include "shell/context.hpp"

namespace shell {

// ---- calls and replies ---------------------------------------------------------------------------------------

CommandCall::CommandCall(std::string name, CommandBody body, Caller caller, ShellHandle handle,
                         std::shared_ptr<detail::ReplyChannel> channel)
    : name_(std::move(name)),
      body_(std::move(body)),
      caller_(std::move(caller)),
      handle_(std::make_unique<ShellHandle>(std::move(handle))),
      channel_(std::move(channel)) {}

// Moving a shared_ptr leaves the source null, so a moved-from call reports answered() and its
// destructor delivers nothing.
CommandCall::CommandCall(CommandCall&&) noexcept = default;

CommandCall& CommandCall::operator=(CommandCall&& other) noexcept {
  if (this == &other) return *this;
  // Settles the call this object still holds before taking over the other's, so the old page
  // promise gets a rejection instead of never settling.
  if (channel_) channel_->deliver(name_, Rejection{shell::format("command {} was dropped without a reply", name_)});
  name_ = std::move(other.name_);
  body_ = std::move(other.body_);
  caller_ = std::move(other.caller_);
  handle_ = std::move(other.handle_);
  channel_ = std::move(other.channel_);
  return *this;
}

CommandCall::~CommandCall() {
  // The page's promise must settle even when a handler forgets the call.
  if (channel_) channel_->deliver(name_, Rejection{shell::format("command {} was dropped without a reply", name_)});
}

const ShellHandle& CommandCall::handle() const { return *handle_; }

// True after reply_command and also for a moved-from call, since both leave channel_ null.
bool CommandCall::answered() const { return channel_ == nullptr; }

void reply_command(CommandCall&& call, Reply reply) {
  // Nulling the channel before delivering means a second reply_command, or the destructor, finds
  // nothing to deliver, so the page hears exactly one reply.
  auto channel = std::exchange(call.channel_, nullptr);
  if (channel) channel->deliver(call.name_, std::move(reply));
}

// ---- argument texts ------------------------------------------------------------------------------------------

namespace detail {

std::string missing_key_cause(std::string_view command, std::string_view key) {
  return shell::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_cause(std::string_view command, std::string_view key) {
  return shell::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause) {
  return shell::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

// Names each value kind the way the "invalid type" texts show it: strings go through dump() so
// they keep their quotes (string "5"), numbers show their dumped form (floating point `1.0`), and
// containers are named only as sequence or map.
std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return shell::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return shell::format("integer `{}`", value.dump());
    case Json::value_t::number_float: return shell::format("floating point `{}`", value.dump());
    case Json::value_t::string: return shell::format("string {}", value.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "unknown value";
}

std::string invalid_type_text(const Json& value, std::string_view expected) {
  return shell::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

// Takes the integer as text, so values beyond the target type can be quoted as written, e.g.
// integer `70000`, expected u16.
std::string invalid_integer_text(std::string_view integer, std::string_view expected) {
  return shell::format("invalid value: integer `{}`, expected {}", integer, expected);
}

}  // namespace detail

// Accepts a record either as an object keyed by field name or as an array in field order. An array
// must have exactly one element per name: a short array gets "invalid length 2, expected struct
// Item with 3 elements", a long one a different text. Any other kind is an invalid type, expected
// "struct" plus the record name.
std::expected<RecordFields, std::string> RecordFields::open(const Json& value, std::string_view record_name,
                                                           std::vector<std::string_view> field_names) {
  if (value.is_object()) return RecordFields(&value, std::move(field_names));
  if (value.is_array()) {
    if (value.size() < field_names.size())
      return std::unexpected(shell::format("invalid length {}, expected struct {} with {} elements", value.size(),
                                         record_name, field_names.size()));
    if (value.size() > field_names.size())
      return std::unexpected(shell::format("invalid length {}, expected fewer elements in array", value.size()));
    return RecordFields(&value, std::move(field_names));
  }
  return std::unexpected(detail::invalid_type_text(value, shell::format("struct {}", record_name)));
}

// The object form looks fields up by key. The array form uses the key's position in names_, so
// with {"id","whenMs","note"} the key "whenMs" reads element 1. open has made the array exactly as
// long as names_, so that index is in range. An unknown key yields null.
const Json* RecordFields::find(std::string_view key) const {
  if (value_->is_object()) {
    auto found = value_->find(key);
    return found == value_->end() ? nullptr : &*found;
  }
  auto position = std::ranges::find(names_, key);
  if (position == names_.end()) return nullptr;
  return &(*value_)[static_cast<std::size_t>(position - names_.begin())];
}

std::string RecordFields::missing_field_text(std::string_view key) { return shell::format("missing field `{}`", key); }

// ---- routing -------------------------------------------------------------------------------------------------

namespace detail {

namespace {

constexpr std::string_view PLUGIN_PREFIX = "plugin:";

std::string not_allowed_text(std::string_view command) {
  return shell::format("Command {} not allowed by ACL", command);
}

// The access check for plug-in commands: the grant tables of the compiled-in context. Without a context
// nothing is granted.
std::expected<CommandScopes, std::string> check_plugin_access(const ShellHandle& app, const Caller& caller,
                                                              std::string_view command) {
  // Without a context every plug-in command gets the same ACL text that a missing grant gives.
  const AppContext* context = app.context();
  if (context == nullptr) return std::unexpected(not_allowed_text(command));
  auto plugins = app.state().plugin_snapshot();
  // Lets the grant check ask whether a plug-in name is registered, answering from the snapshot
  // taken just above.
  auto registered = [&](std::string_view name) {
    return std::ranges::any_of(plugins, [&](const auto& plugin) { return plugin->name == name; });
  };
  auto admitted = check_plugin_command(context->grants, command, caller, registered);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  CommandScopes scopes;
  // Concatenates the allow and deny lists of every admitting command scope in order; the global
  // scope, when present, is copied whole into its own fields.
  for (const ScopeGrant* scope : admitted->command_scopes) {
    scopes.allow.insert(scopes.allow.end(), scope->allow.begin(), scope->allow.end());
    scopes.deny.insert(scopes.deny.end(), scope->deny.begin(), scope->deny.end());
  }
  if (admitted->global_scope != nullptr) {
    scopes.global_allow = admitted->global_scope->allow;
    scopes.global_deny = admitted->global_scope->deny;
  }
  return scopes;
}

void reject(CommandCall&& call, std::string text) { reply_command(std::move(call), Rejection{std::move(text)}); }

}  // namespace

void route_command(const ShellHandle& app, CommandCall call) {
  // Copied because the call is moved into handlers and rejections below, while the name is still
  // needed for texts.
  const std::string name = call.name();
  std::string_view view = name;

  if (view.starts_with(PLUGIN_PREFIX)) {
    // Access is checked before any plug-in lookup, so an ungranted command reports "not allowed by
    // ACL" even when its plug-in is not registered.
    auto scopes = check_plugin_access(app, call.caller(), view);
    if (!scopes) return reject(std::move(call), std::move(scopes.error()));
    auto key = split_plugin_key(view);
    auto plugins = app.state().plugin_snapshot();
    // When the name does not split, key is empty and nothing matches, so the rejection names the
    // whole command text.
    auto plugin = std::ranges::find_if(plugins, [&](const auto& p) { return key && p->name == key->plugin; });
    if (plugin == plugins.end())
      return reject(std::move(call), shell::format("plugin {} not found", key ? key->plugin : view));
    // Only reached when a plug-in matched, which requires key to hold a value.
    auto command = (*plugin)->commands.find(std::string(key->command));
    // A registered command name whose handler is empty counts as not found.
    if (command == (*plugin)->commands.end() || !command->second)
      return reject(std::move(call), shell::format("Command {} not found", name));
    command->second(std::move(call), *scopes);
    return;
  }

  if (auto own = check_own_command(name, call.caller()); !own) return reject(std::move(call), std::move(own.error()));
  CommandHandler handler;
  {
    auto& state = app.state();
    std::lock_guard lock(state.mutex);
    // Only the handler is copied under the lock, so it runs without holding the state mutex.
    handler = state.command_handler;
  }
  // A true return means the handler has taken the call over; false means the name is not one of
  // its own.
  if (handler && handler(call)) return;
  // The handler declined the name; it has not answered the call.
  if (!call.answered()) reject(std::move(call), shell::format("Command {} not found", name));
}

}  // namespace detail

}  // namespace shell
