#pragma once
// Small helpers shared by the plug-ins' command bodies.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/app.hpp"
#include "shell/command.hpp"

namespace shell::detail {

inline void reply_json(CommandCall&& call, Json value) { reply_command(std::move(call), Reply{std::move(value)}); }
inline void reply_null(CommandCall&& call) { reply_json(std::move(call), Json(nullptr)); }
inline void reject(CommandCall&& call, std::string text) {
  reply_command(std::move(call), Reply{Rejection{std::move(text)}});
}

// An argument that may be left out or given as null.
template <class T>
std::expected<std::optional<T>, std::string> read_optional_arg(const CommandCall& call, std::string_view key) {
  const auto* object = std::get_if<Json>(&call.body());
  if (object == nullptr || !object->is_object()) return std::optional<T>();
  auto found = object->find(key);
  if (found == object->end() || found->is_null()) return std::optional<T>();
  auto value = read_command_arg<T>(call, key);
  if (!value) return std::unexpected(value.error());
  return std::optional<T>(std::move(*value));
}

// A field of an options object: absent or null gives none; a value of another type is an error naming the field.
template <class T>
std::expected<std::optional<T>, std::string> read_optional_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::optional<T>();
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<T>();
  auto value = read_json<T>(*found);
  if (!value) return std::unexpected(std::string(key) + ": " + value.error());
  return std::optional<T>(std::move(*value));
}

// A command that cannot work on a Linux desktop: the page hears why, in a text that names the platform.
inline PluginCommand not_on_linux(std::string text) {
  return [text = std::move(text)](CommandCall call, const CommandScopes&) { reject(std::move(call), text); };
}

// A command's full name as the page called it, for texts.
inline std::string command_key(std::string_view plugin, std::string_view command) {
  return "plugin:" + std::string(plugin) + "|" + std::string(command);
}

}  // namespace shell::detail
