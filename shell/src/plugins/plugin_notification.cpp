#include "shell/format.hpp"
#include <string>

#include "plugins/plugin_support.hpp"
#include "shell/plugins.hpp"
#include "shell/services.hpp"

namespace shell::plugins {
namespace {

// A desktop shows notifications at once and always may: there is nothing to ask the user, no schedule, no
// channel and no action type.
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

void show_command(CommandCall call, const CommandScopes&) {
  auto options = read_command_arg<Json>(call, "options");
  if (!options) return detail::reject(std::move(call), options.error());
  auto content = read_options(*options);
  if (!content) return detail::reject(std::move(call), content.error());
  auto shown = show(call.handle(), *content);
  if (!shown) return detail::reject(std::move(call), shown.error().to_string());
  detail::reply_null(std::move(call));
}

PluginCommand reply_with(Json value) {
  return [value = std::move(value)](CommandCall call, const CommandScopes&) {
    detail::reply_json(std::move(call), value);
  };
}

PluginCommand unsupported(std::string text) {
  return [text = std::move(text)](CommandCall call, const CommandScopes&) {
    detail::reject(std::move(call), text);
  };
}

}  // namespace

Plugin notification() {
  Plugin plugin;
  plugin.name = "notification";
  plugin.commands["notify"] = show_command;
  plugin.commands["show"] = show_command;
  plugin.commands["batch"] = [](CommandCall call, const CommandScopes&) {
    auto notifications = read_command_arg<std::vector<Json>>(call, "notifications");
    if (!notifications) return detail::reject(std::move(call), notifications.error());
    // Read whole first, so a bad entry shows nothing.
    std::vector<Content> contents;
    for (const auto& options : *notifications) {
      auto content = read_options(options);
      if (!content) return detail::reject(std::move(call), content.error());
      contents.push_back(std::move(*content));
    }
    for (const auto& content : contents) {
      auto shown = show(call.handle(), content);
      if (!shown) return detail::reject(std::move(call), shown.error().to_string());
    }
    detail::reply_null(std::move(call));
  };

  plugin.commands["is_permission_granted"] = reply_with(true);
  plugin.commands["request_permission"] = reply_with(GRANTED);
  plugin.commands["permission_state"] = reply_with(GRANTED);
  plugin.commands["check_permissions"] = reply_with(Json{{"display", GRANTED}});

  // Nothing is ever pending or kept as active, so these lists are empty and removing from them changes nothing.
  plugin.commands["get_pending"] = reply_with(Json::array());
  plugin.commands["get_active"] = reply_with(Json::array());
  plugin.commands["list_channels"] = reply_with(Json::array());
  plugin.commands["cancel"] = reply_with(nullptr);
  plugin.commands["remove_active"] = reply_with(nullptr);

  plugin.commands["create_channel"] = unsupported("notification channels are not supported on desktop");
  plugin.commands["delete_channel"] = unsupported("notification channels are not supported on desktop");
  plugin.commands["register_action_types"] = unsupported("notification actions are not supported on desktop");
  plugin.commands["register_listener"] = unsupported("notification listeners are not supported on desktop");
  plugin.commands["remove_listener"] = unsupported("notification listeners are not supported on desktop");
  return plugin;
}

}  // namespace shell::plugins
