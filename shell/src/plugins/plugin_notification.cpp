#include "shell/format.hpp"
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/plugin_listeners.hpp"
#include "plugins/plugin_support.hpp"
#include "shell/plugins.hpp"
#include "shell/services.hpp"

namespace shell::plugins {
namespace {

// A desktop shows notifications at once and always may: there is nothing to ask the user and no schedule.
constexpr std::string_view GRANTED = "granted";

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

Result<void> show(const ShellHandle& app, const Content& content) {
  return show_notification(app, content.title, content.body, content.icon, content.sound);
}

PluginCommand reply_with(Json value) {
  return [value = std::move(value)](CommandCall call, const CommandScopes&) {
    detail::reply_json(std::move(call), value);
  };
}

// What the page registered and what this process has shown. Notifications the desktop closes on its own are not
// reported back, so the list of shown ones keeps the latest MAX_ACTIVE.
constexpr std::size_t MAX_ACTIVE = 256;
constexpr std::size_t MAX_KEPT = 256;  // channels and action types

struct NotificationState {
  std::mutex mutex;
  std::int64_t next_id = 1;
  std::vector<Json> active;
  std::map<std::string, Json> channels;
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

void remember(NotificationState& state, Json entry) {
  std::lock_guard lock(state.mutex);
  std::erase_if(state.active, [&](const Json& kept) { return kept["id"] == entry["id"]; });
  if (state.active.size() >= MAX_ACTIVE) state.active.erase(state.active.begin());
  state.active.push_back(std::move(entry));
}

// A map of the page's records by their "id" text, bounded.
void keep_by_id(CommandCall call, NotificationState& state, std::map<std::string, Json> NotificationState::*table,
                const Json& record) {
  if (!record.is_object() || !record.contains("id") || !record["id"].is_string())
    return detail::reject(std::move(call), "invalid args: expected an object with the text field `id`");
  {
    std::lock_guard lock(state.mutex);
    auto& kept = state.*table;
    const auto id = record["id"].get<std::string>();
    if (!kept.contains(id) && kept.size() >= MAX_KEPT)
      return detail::reject(std::move(call), shell::format("at most {} may be registered", MAX_KEPT));
    kept[id] = record;
  }
  detail::reply_null(std::move(call));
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
    auto shown = show(call.handle(), *content);
    if (!shown) return detail::reject(std::move(call), shown.error().to_string());
    remember(*state, shown_entry(*id, *options));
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
      auto shown = show(call.handle(), contents[i].first);
      if (!shown) return detail::reject(std::move(call), shown.error().to_string());
      remember(*state, shown_entry(contents[i].second, (*notifications)[i]));
    }
    detail::reply_null(std::move(call));
  };

  plugin.commands["is_permission_granted"] = reply_with(true);
  plugin.commands["request_permission"] = reply_with(GRANTED);
  plugin.commands["permission_state"] = reply_with(GRANTED);
  plugin.commands["check_permissions"] = reply_with(Json{{"display", GRANTED}});

  // Scheduling is refused, so nothing is ever pending and cancelling changes nothing.
  plugin.commands["get_pending"] = reply_with(Json::array());
  plugin.commands["cancel"] = reply_with(nullptr);
  plugin.commands["get_active"] = [state](CommandCall call, const CommandScopes&) {
    Json list = Json::array();
    {
      std::lock_guard lock(state->mutex);
      for (const auto& entry : state->active) list.push_back(entry);
    }
    detail::reply_json(std::move(call), std::move(list));
  };
  // {notifications: [{id}]}: those leave the list of shown ones.
  plugin.commands["remove_active"] = [state](CommandCall call, const CommandScopes&) {
    auto given = read_command_arg<std::vector<Json>>(call, "notifications");
    if (!given) return detail::reject(std::move(call), given.error());
    {
      std::lock_guard lock(state->mutex);
      for (const auto& removed : *given) {
        const Json id = removed.is_object() ? removed.value("id", Json()) : removed;
        std::erase_if(state->active, [&](const Json& kept) { return kept["id"] == id; });
      }
    }
    detail::reply_null(std::move(call));
  };

  plugin.commands["create_channel"] = [state](CommandCall call, const CommandScopes&) {
    const Json record = std::get_if<Json>(&call.body()) ? std::get<Json>(call.body()) : Json();
    keep_by_id(std::move(call), *state, &NotificationState::channels, record);
  };
  plugin.commands["delete_channel"] = [state](CommandCall call, const CommandScopes&) {
    auto id = read_command_arg<std::string>(call, "id");
    if (!id) return detail::reject(std::move(call), id.error());
    {
      std::lock_guard lock(state->mutex);
      state->channels.erase(*id);
    }
    detail::reply_null(std::move(call));
  };
  plugin.commands["list_channels"] = [state](CommandCall call, const CommandScopes&) {
    Json list = Json::array();
    {
      std::lock_guard lock(state->mutex);
      for (const auto& [id, channel] : state->channels) list.push_back(channel);
    }
    detail::reply_json(std::move(call), std::move(list));
  };
  plugin.commands["register_action_types"] = [state](CommandCall call, const CommandScopes&) {
    auto types = read_command_arg<std::vector<Json>>(call, "types");
    if (!types) return detail::reject(std::move(call), types.error());
    for (const auto& type : *types)
      if (!type.is_object() || !type.contains("id") || !type["id"].is_string() || !type.contains("actions") ||
          !type["actions"].is_array())
        return detail::reject(std::move(call), "invalid action type: expected {id, actions: [...]}");
    {
      std::lock_guard lock(state->mutex);
      for (const auto& type : *types) {
        if (!state->action_types.contains(type["id"].get<std::string>()) && state->action_types.size() >= MAX_KEPT)
          return detail::reject(std::move(call), shell::format("at most {} action types may be registered", MAX_KEPT));
        state->action_types[type["id"].get<std::string>()] = type;
      }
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
