// The headless backend's "event" plug-in: the page's listeners are kept by their channels, and an event emitted
// to a web view reaches each listener of its name through the listener's channel, as on a real web view.
#include <map>
#include <mutex>

#include "shell/channel.hpp"
#include "shell/format.hpp"
#include "state.hpp"

namespace shell::headless {
namespace {

// Accepts the "event" argument only when it is non-empty and every character is a letter, a digit
// or one of - / : _; for example "app:ready" passes and "app ready" fails.
std::expected<std::string, std::string> read_event_name(const CommandCall& call) {
  auto name = read_command_arg<std::string>(call, "event");
  if (!name) return name;
  for (char c : *name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Clearing the name on a bad character lets the single empty check below catch both an empty
    // name and a bad one.
    if (!plain && c != '-' && c != '/' && c != ':' && c != '_') name->clear();
  }
  if (name->empty())
    return std::unexpected(shell::format(
        "invalid event name `{}`: only letters, digits and the characters - / : _ are allowed",
        read_command_arg<std::string>(call, "event").value_or("")));
  return name;
}

// The payload is optional: a body that is not a JSON object, or that has no "payload" key, gives a
// null Json.
Json optional_payload(const CommandCall& call) {
  const auto* args = std::get_if<Json>(&call.body());
  if (args == nullptr || !args->is_object()) return Json();
  auto found = args->find("payload");
  return found == args->end() ? Json() : *found;
}

void reject(CommandCall&& call, std::string text) { reply_command(std::move(call), Rejection{std::move(text)}); }

}  // namespace

Plugin event_plugin(std::shared_ptr<Headless::State> state) {
  Plugin plugin;
  plugin.name = "event";
  // Replies with the channel's id, read before the channel is moved into the web view, so the page
  // can pass it back to unlisten as eventId.
  plugin.commands["listen"] = [state](CommandCall call, const CommandScopes&) {
    auto event = read_event_name(call);
    if (!event) return reject(std::move(call), event.error());
    auto channel = read_channel_arg(call, "handler");
    if (!channel) return reject(std::move(call), channel.error());
    // The listener belongs to the calling window's web view; a caller whose window is gone is
    // refused.
    auto model = find_model(*state, call.caller().window_label);
    if (!model) return reject(std::move(call), "the calling window no longer exists");
    const auto id = channel->id();
    model->webview->listen(*event, std::move(*channel));
    reply_command(std::move(call), Json(id));
  };
  plugin.commands["unlisten"] = [state](CommandCall call, const CommandScopes&) {
    auto event = read_event_name(call);
    if (!event) return reject(std::move(call), event.error());
    auto id = read_command_arg<std::uint64_t>(call, "eventId");
    if (!id) return reject(std::move(call), id.error());
    // A caller whose window is gone is not refused here: the reply is null either way.
    if (auto model = find_model(*state, call.caller().window_label)) model->webview->unlisten(*event, *id);
    reply_command(std::move(call), Json());
  };
  plugin.commands["emit"] = [](CommandCall call, const CommandScopes&) {
    auto event = read_event_name(call);
    if (!event) return reject(std::move(call), event.error());
    // Emits through emit_event on the whole application, whereas emit_to reaches only one window's
    // web view.
    auto emitted = emit_event(call.handle(), *event, optional_payload(call));
    if (!emitted) return reject(std::move(call), emitted.error().to_string());
    reply_command(std::move(call), Json());
  };
  plugin.commands["emit_to"] = [](CommandCall call, const CommandScopes&) {
    auto event = read_event_name(call);
    if (!event) return reject(std::move(call), event.error());
    std::string target;
    const auto& args = std::get<Json>(call.body());
    // The target is either an object with a string "label" or a plain string argument; in the last
    // branch label.error() explains why the string read failed.
    if (auto found = args.find("target"); found != args.end() && found->is_object() && found->contains("label") &&
                                          found->at("label").is_string())
      target = found->at("label").get<std::string>();
    else if (auto label = read_command_arg<std::string>(call, "target"))
      target = *label;
    else
      return reject(std::move(call), label.error());
    auto window = find_window(call.handle(), target);
    if (!window) return reject(std::move(call), shell::format("no window with the label `{}`", target));
    // The event goes straight to the target window's web view and to no other window.
    auto emitted = window->impl().webview()->emit(*event, optional_payload(call));
    if (!emitted) return reject(std::move(call), emitted.error().to_string());
    reply_command(std::move(call), Json());
  };
  return plugin;
}

}  // namespace shell::headless
