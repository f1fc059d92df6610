/*
 * Implements the commands of the "event" plug-in that pages call. listen registers a channel on
 * the calling window under an event name and replies with the channel's id, and unlisten removes
 * it again by that id. emit sends an event with an optional payload through emit_event, and
 * emit_to sends it to one window's web view found by its label. Each command first reads the event
 * name through is_valid_event_name and answers with a Rejection when an argument is missing or
 * bad, so a bad call never reaches a window. event_plugin registers the four handlers under their
 * command names.
 */
#include "gtk/event_plugin.hpp"

#include <cstdint>

#include "gtk/gtk_objects.hpp"
#include "shell/channel.hpp"
#include "shell/format.hpp"

namespace shell::gtk {
namespace {

// An error from reading the "event" argument passes through unchanged; a name that was read but
// holds any character outside letters, digits and - / : _ is rejected with the name quoted in the
// message.
std::expected<std::string, std::string> read_event_name(const CommandCall& call) {
  auto name = read_command_arg<std::string>(call, "event");
  if (!name) return name;
  if (!is_valid_event_name(*name))
    return std::unexpected(shell::format(
        "invalid event name `{}`: only letters, digits and the characters - / : _ are allowed", *name));
  return name;
}

// The payload is optional. A body that is not a JSON object, or an object without a "payload" key,
// gives a null Json rather than an error; e.g. {"event":"ready"} emits null.
Json optional_payload(const CommandCall& call) {
  const auto* args = std::get_if<Json>(&call.body());
  if (args == nullptr || !args->is_object()) return Json();
  auto found = args->find("payload");
  return found == args->end() ? Json() : *found;
}

// The target of emit_to: a window label, given as text or as {"label": text}.
std::expected<std::string, std::string> read_target(const CommandCall& call) {
  const auto* args = std::get_if<Json>(&call.body());
  // The iterator is only compared with end() when args is an object; otherwise the default
  // iterator is never read, because the same guard is repeated on the next line.
  auto found = args != nullptr && args->is_object() ? args->find("target") : Json::const_iterator();
  if (args != nullptr && args->is_object() && found != args->end()) {
    // An object target without a string "label" is not accepted here and falls through to
    // read_command_arg, which reads "target" as plain text.
    if (found->is_object() && found->contains("label") && found->at("label").is_string())
      return found->at("label").get<std::string>();
  }
  return read_command_arg<std::string>(call, "target");
}

void listen(CommandCall call, const CommandScopes&) {
  auto event = read_event_name(call);
  if (!event) return reply_command(std::move(call), Rejection{event.error()});
  auto channel = read_channel_arg(call, "handler");
  if (!channel) return reply_command(std::move(call), Rejection{channel.error()});
  // The window is looked up by the caller's own label, so a page can only add listeners to its own
  // window.
  auto webview = find_gtk_webview(call.handle(), call.caller().window_label);
  if (!webview) return reply_command(std::move(call), Rejection{"the calling window no longer exists"});
  // The id is read before the channel is moved into the window's listeners; it is the value the
  // page must later pass to unlisten as eventId.
  const auto id = channel->id();
  webview->window().listen(*event, std::move(*channel));
  reply_command(std::move(call), Json(id));
}

void unlisten(CommandCall call, const CommandScopes&) {
  auto event = read_event_name(call);
  if (!event) return reply_command(std::move(call), Rejection{event.error()});
  auto id = read_command_arg<std::uint64_t>(call, "eventId");
  if (!id) return reply_command(std::move(call), Rejection{id.error()});
  // A window that is already gone has no listeners left to remove, so the reply is still a
  // success.
  if (auto webview = find_gtk_webview(call.handle(), call.caller().window_label))
    webview->window().unlisten(*event, *id);
  reply_command(std::move(call), Json());
}

void emit(CommandCall call, const CommandScopes&) {
  auto event = read_event_name(call);
  if (!event) return reply_command(std::move(call), Rejection{event.error()});
  auto emitted = emit_event(call.handle(), *event, optional_payload(call));
  if (!emitted) return reply_command(std::move(call), Rejection{emitted.error().to_string()});
  reply_command(std::move(call), Json());
}

void emit_to(CommandCall call, const CommandScopes&) {
  auto event = read_event_name(call);
  if (!event) return reply_command(std::move(call), Rejection{event.error()});
  auto target = read_target(call);
  if (!target) return reply_command(std::move(call), Rejection{target.error()});
  auto webview = find_gtk_webview(call.handle(), *target);
  if (!webview) return reply_command(std::move(call), Rejection{shell::format("no window with the label `{}`", *target)});
  auto emitted = webview->emit(*event, optional_payload(call));
  if (!emitted) return reply_command(std::move(call), Rejection{emitted.error().to_string()});
  reply_command(std::move(call), Json());
}

}  // namespace

// Checks one byte at a time, so any non-ASCII byte fails. E.g. "app:ready/v2" passes, "app ready"
// fails on the space, and an empty name fails at once.
bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

Plugin event_plugin() {
  Plugin plugin;
  plugin.name = "event";
  plugin.commands.emplace("listen", &listen);
  plugin.commands.emplace("unlisten", &unlisten);
  plugin.commands.emplace("emit", &emit);
  plugin.commands.emplace("emit_to", &emit_to);
  return plugin;
}

}  // namespace shell::gtk
