#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/backend.hpp"
#include "plugins/plugin_listeners.hpp"
#include "plugins/plugin_support.hpp"
#include "shell/format.hpp"
#include "shell/plugins.hpp"
#include "shell/services.hpp"

namespace shell::plugins {
namespace {

// A desktop asks the user nothing: notifications may be shown wherever a notification server is there to show
// them, and not at all without one.
constexpr std::string_view GRANTED = "granted";
constexpr std::string_view DENIED = "denied";
// The event under which the page's listeners hear an action the user chose.
constexpr std::string_view ACTION_EVENT = "actionPerformed";

struct Content {
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> icon;
  std::optional<std::string> sound;
};

std::expected<Content, std::string> read_options(const Json& options) {
  if (!options.is_object()) return std::unexpected("invalid notification options: expected an object");
  auto title = detail::read_optional_field<std::string>(options, "title");
  auto body = detail::read_optional_field<std::string>(options, "body");
  auto icon = detail::read_optional_field<std::string>(options, "icon");
  auto sound = detail::read_optional_field<std::string>(options, "sound");
  for (const auto* field : {&title, &body, &icon, &sound})
    if (!*field) return std::unexpected("invalid notification options: " + field->error());
  if (!*title) return std::unexpected("invalid notification options: missing field `title`");
  if (options.contains("schedule") && !options["schedule"].is_null())
    return std::unexpected("scheduled notifications are not supported on desktop");
  return Content{**title, *body, *icon, *sound};
}

constexpr const char* ANDROID_ONLY_CHANNELS = "notification channels exist only on Android, not on Linux";

PluginCommand reply_with(Json value) {
  return [value = std::move(value)](CommandCall call, const CommandScopes&) {
    detail::reply_json(std::move(call), value);
  };
}

// What the page registered and what this process has shown and the desktop has not closed yet. A desktop that never
// reports its closes would let the shown ones grow, so the list keeps the latest MAX_ACTIVE.
constexpr std::size_t MAX_ACTIVE = 256;
constexpr std::size_t MAX_KEPT = 256;  // action types

struct Shown {
  std::uint64_t serial;  // this showing; the page may give the same id to a later one
  Json entry;
  std::shared_ptr<detail::NotificationCloser> closer;  // takes it off the desktop
};

struct NotificationState {
  std::mutex mutex;
  std::int64_t next_id = 1;
  std::uint64_t next_serial = 1;
  std::vector<Shown> active;
  std::map<std::string, Json> action_types;
  detail::PluginListeners listeners;
};

// The description the page gets back of a shown notification.
Json shown_entry(std::int64_t id, const Json& options) {
  Json entry{{"id", id}, {"title", options.value("title", "")}};
  for (const char* key : {"body", "group", "actionTypeId", "extra"})
    if (options.contains(key) && !options[key].is_null()) entry[key] = options[key];
  return entry;
}

std::expected<std::int64_t, std::string> id_of(NotificationState& state, const Json& options) {
  if (!options.contains("id") || options["id"].is_null()) {
    std::lock_guard lock(state.mutex);
    return state.next_id++;
  }
  if (!options["id"].is_number_integer()) return std::unexpected("invalid notification options: id: expected an integer");
  return options["id"].get<std::int64_t>();
}

// The actions of the page's action type named in the options; none for a notification without one or with a type
// the page never registered (it is shown all the same, without buttons).
std::vector<detail::NotificationAction> actions_of(NotificationState& state, const Json& options) {
  std::vector<detail::NotificationAction> actions;
  if (!options.contains("actionTypeId") || !options["actionTypeId"].is_string()) return actions;
  std::lock_guard lock(state.mutex);
  auto type = state.action_types.find(options["actionTypeId"].get<std::string>());
  if (type == state.action_types.end()) return actions;
  for (const auto& action : type->second["actions"]) {
    const auto id = action["id"].get<std::string>();
    actions.push_back({id, action.contains("title") ? action["title"].get<std::string>() : id});
  }
  return actions;
}

// Shows one notification and keeps it among the active ones until the desktop reports it closed. A chosen action
// reaches the page's listeners with the notification it was chosen on.
Result<void> show(const ShellHandle& app, const std::shared_ptr<NotificationState>& state, const Content& content,
                  std::int64_t id, const Json& options) {
  Json entry = shown_entry(id, options);
  auto closer = std::make_shared<detail::NotificationCloser>();
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(state->mutex);
    serial = state->next_serial++;
    std::erase_if(state->active, [&](const Shown& kept) { return kept.entry["id"] == entry["id"]; });
    if (state->active.size() >= MAX_ACTIVE) state->active.erase(state->active.begin());
    state->active.push_back({serial, entry, closer});
  }
  std::weak_ptr<NotificationState> weak = state;
  detail::NotificationContent shown{.title = content.title, .body = content.body, .icon = content.icon,
                                    .sound = content.sound, .actions = actions_of(*state, options),
                                    .closer = closer};
  shown.on_action = [weak, entry](const std::string& action_id) {
    if (auto kept = weak.lock())
      kept->listeners.trigger(std::string(ACTION_EVENT), Json{{"actionId", action_id}, {"notification", entry}});
  };
  shown.on_closed = [weak, serial] {
    auto kept = weak.lock();
    if (!kept) return;
    std::lock_guard lock(kept->mutex);
    std::erase_if(kept->active, [&](const Shown& active) { return active.serial == serial; });
  };
  auto result = app.state().backend->show_notification(shown);
  if (!result) {
    std::lock_guard lock(state->mutex);
    std::erase_if(state->active, [&](const Shown& active) { return active.serial == serial; });
  }
  return result;
}

// Answers with what the desktop can do: `granted` when a notification server is there, `denied` otherwise. The
// answer comes from the backend's thread; the call waits for it, the main thread does not.
PluginCommand permission(std::function<Json(bool available)> answer) {
  return [answer = std::move(answer)](CommandCall call, const CommandScopes&) {
    auto& backend = *call.handle().state().backend;
    auto pending = std::make_shared<CommandCall>(std::move(call));
    backend.ask_notifications_available(
        [pending, answer](bool available) { detail::reply_json(std::move(*pending), answer(available)); });
  };
}

// An action type as the page registers it: {id, actions: [{id, title?}, ...]}, with a few actions at most, as a
// notification has room for.
constexpr std::size_t MAX_ACTIONS = 8;
std::optional<std::string> check_action_type(const Json& type) {
  if (!type.is_object() || !type.contains("id") || !type["id"].is_string() || !type.contains("actions") ||
      !type["actions"].is_array())
    return "invalid action type: expected {id, actions: [...]}";
  if (type["actions"].size() > MAX_ACTIONS)
    return shell::format("invalid action type: at most {} actions", MAX_ACTIONS);
  for (const auto& action : type["actions"])
    if (!action.is_object() || !action.contains("id") || !action["id"].is_string() ||
        (action.contains("title") && !action["title"].is_string()))
      return "invalid action: expected {id, title}";
  return std::nullopt;
}

}  // namespace

Plugin notification() {
  auto state = std::make_shared<NotificationState>();
  Plugin plugin;
  plugin.name = "notification";
  auto show_and_remember = [state](CommandCall call, const CommandScopes&) {
    auto options = read_command_arg<Json>(call, "options");
    if (!options) return detail::reject(std::move(call), options.error());
    auto content = read_options(*options);
    if (!content) return detail::reject(std::move(call), content.error());
    auto id = id_of(*state, *options);
    if (!id) return detail::reject(std::move(call), id.error());
    auto shown = show(call.handle(), state, *content, *id, *options);
    if (!shown) return detail::reject(std::move(call), shown.error().to_string());
    detail::reply_null(std::move(call));
  };
  plugin.commands["notify"] = show_and_remember;
  plugin.commands["show"] = show_and_remember;
  plugin.commands["batch"] = [state](CommandCall call, const CommandScopes&) {
    auto notifications = read_command_arg<std::vector<Json>>(call, "notifications");
    if (!notifications) return detail::reject(std::move(call), notifications.error());
    // Read whole first, so a bad entry shows nothing.
    std::vector<std::pair<Content, std::int64_t>> contents;
    for (const auto& options : *notifications) {
      auto content = read_options(options);
      if (!content) return detail::reject(std::move(call), content.error());
      auto id = id_of(*state, options);
      if (!id) return detail::reject(std::move(call), id.error());
      contents.emplace_back(std::move(*content), *id);
    }
    for (std::size_t i = 0; i < contents.size(); ++i) {
      auto shown = show(call.handle(), state, contents[i].first, contents[i].second, (*notifications)[i]);
      if (!shown) return detail::reject(std::move(call), shown.error().to_string());
    }
    detail::reply_null(std::move(call));
  };

  auto state_text = [](bool available) { return Json(available ? GRANTED : DENIED); };
  plugin.commands["is_permission_granted"] = permission([](bool available) { return Json(available); });
  plugin.commands["request_permission"] = permission(state_text);
  plugin.commands["permission_state"] = permission(state_text);
  plugin.commands["check_permissions"] =
      permission([state_text](bool available) { return Json{{"display", state_text(available)}}; });

  // Scheduling is refused, so nothing is ever pending and cancelling changes nothing.
  plugin.commands["get_pending"] = reply_with(Json::array());
  plugin.commands["cancel"] = reply_with(nullptr);
  plugin.commands["get_active"] = [state](CommandCall call, const CommandScopes&) {
    Json list = Json::array();
    {
      std::lock_guard lock(state->mutex);
      for (const auto& shown : state->active) list.push_back(shown.entry);
    }
    detail::reply_json(std::move(call), std::move(list));
  };
  // {notifications: [{id}]}: those leave the desktop and the list of shown ones.
  plugin.commands["remove_active"] = [state](CommandCall call, const CommandScopes&) {
    auto given = read_command_arg<std::vector<Json>>(call, "notifications");
    if (!given) return detail::reject(std::move(call), given.error());
    std::vector<std::shared_ptr<detail::NotificationCloser>> closing;
    {
      std::lock_guard lock(state->mutex);
      for (const auto& removed : *given) {
        const Json id = removed.is_object() ? removed.value("id", Json()) : removed;
        std::erase_if(state->active, [&](const Shown& kept) {
          if (kept.entry["id"] != id) return false;
          closing.push_back(kept.closer);
          return true;
        });
      }
    }
    // Outside the lock: the backend reports the close back into this state.
    for (const auto& closer : closing) closer->close();
    detail::reply_null(std::move(call));
  };

  // Channels are where Android files its notifications; a Linux desktop has none, so there are none to list.
  plugin.commands["create_channel"] = detail::not_on_linux(ANDROID_ONLY_CHANNELS);
  plugin.commands["delete_channel"] = detail::not_on_linux(ANDROID_ONLY_CHANNELS);
  plugin.commands["list_channels"] = reply_with(Json::array());
  plugin.commands["register_action_types"] = [state](CommandCall call, const CommandScopes&) {
    auto types = read_command_arg<std::vector<Json>>(call, "types");
    if (!types) return detail::reject(std::move(call), types.error());
    for (const auto& type : *types)
      if (auto invalid = check_action_type(type)) return detail::reject(std::move(call), *invalid);
    {
      std::lock_guard lock(state->mutex);
      // All of them or none.
      std::size_t added = 0;
      for (const auto& type : *types) added += state->action_types.contains(type["id"].get<std::string>()) ? 0 : 1;
      if (state->action_types.size() + added > MAX_KEPT)
        return detail::reject(std::move(call), shell::format("at most {} action types may be registered", MAX_KEPT));
      for (const auto& type : *types) state->action_types[type["id"].get<std::string>()] = type;
    }
    detail::reply_null(std::move(call));
  };
  plugin.commands["register_listener"] = [state](CommandCall call, const CommandScopes&) {
    state->listeners.register_command(std::move(call));
  };
  plugin.commands["remove_listener"] = [state](CommandCall call, const CommandScopes&) {
    state->listeners.remove_command(std::move(call));
  };
  return plugin;
}

}  // namespace shell::plugins
