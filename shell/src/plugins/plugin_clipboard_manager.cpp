/*
 * Connects the system clipboard to page commands through the backend held in the app state. Text
 * writes, image writes and clears are synchronous, while reads pass a callback that replies
 * whenever the backend delivers. An incoming image is either the id of an image resource or
 * encoded bytes to decode. A read image is stored as a new ImageResource, and the page receives
 * its id. Backend errors reject with their text, and an empty clipboard is a rejection rather than
 * null.
 */
#include <cstdint>
#include <vector>

#include "core/app_state.hpp"
#include "core/backend.hpp"
#include "plugins/image_resource.hpp"
#include "plugins/plugin_support.hpp"
#include "shell/plugins.hpp"

namespace shell::plugins {
namespace {

detail::Backend& backend(const CommandCall& call) { return *call.handle().state().backend; }

// An image argument: the id of an image resource, or the bytes of an encoded image.
std::expected<Image, std::string> read_image_arg(const CommandCall& call) {
  auto value = read_command_arg<Json>(call, "image");
  if (!value) return std::unexpected(value.error());
  // The JSON type decides the path: an integer is a resource id, an array is encoded bytes, and
  // anything else, such as a string, falls through to the final error.
  if (value->is_number_integer()) {
    auto id = read_json<detail::ResourceId>(*value);
    // An id that fails to parse and a lookup that yields null give the same rejection.
    auto image = id ? detail::resources(call.handle()).get<detail::ImageResource>(*id) : nullptr;
    if (!image) return std::unexpected("the image resource does not exist");
    return image->image();
  }
  if (value->is_array()) {
    // Every element must fit in a byte; for example 256 fails here, and its error is prefixed with
    // "invalid image bytes: ".
    auto bytes = read_json<std::vector<std::uint8_t>>(*value);
    if (!bytes) return std::unexpected("invalid image bytes: " + bytes.error());
    // Decoding errors from decode_image pass through unchanged.
    return decode_image(*bytes);
  }
  return std::unexpected("expected an image resource id or the bytes of an image");
}

}  // namespace

Plugin clipboard_manager() {
  Plugin plugin;
  plugin.name = "clipboard-manager";
  plugin.commands["write_text"] = [](CommandCall call, const CommandScopes&) {
    auto text = read_command_arg<std::string>(call, "text");
    if (!text) return detail::reject(std::move(call), text.error());
    auto written = backend(call).write_clipboard_text(*text);
    if (!written) return detail::reject(std::move(call), written.error().to_string());
    detail::reply_null(std::move(call));
  };
  plugin.commands["read_text"] = [](CommandCall call, const CommandScopes&) {
    auto& system = backend(call);
    // The callback takes ownership of call, so the reply happens whenever the backend answers. A
    // failed read and an empty clipboard give different rejections.
    system.read_clipboard_text([call = std::move(call)](Result<std::optional<std::string>> text) mutable {
      if (!text) return detail::reject(std::move(call), text.error().to_string());
      if (!*text) return detail::reject(std::move(call), "the clipboard holds no text");
      detail::reply_json(std::move(call), std::move(**text));
    });
  };
  plugin.commands["clear"] = [](CommandCall call, const CommandScopes&) {
    auto cleared = backend(call).clear_clipboard();
    if (!cleared) return detail::reject(std::move(call), cleared.error().to_string());
    detail::reply_null(std::move(call));
  };
  plugin.commands["write_image"] = [](CommandCall call, const CommandScopes&) {
    auto image = read_image_arg(call);
    if (!image) return detail::reject(std::move(call), image.error());
    auto written = backend(call).write_clipboard_image(*image);
    if (!written) return detail::reject(std::move(call), written.error().to_string());
    detail::reply_null(std::move(call));
  };
  // The image stays native: the page gets a resource id to read it with the image plug-in.
  plugin.commands["read_image"] = [](CommandCall call, const CommandScopes&) {
    auto& system = backend(call);
    system.read_clipboard_image([call = std::move(call)](Result<std::optional<Image>> image) mutable {
      if (!image) return detail::reject(std::move(call), image.error().to_string());
      if (!*image) return detail::reject(std::move(call), "the clipboard holds no image");
      // Each read adds a new resource, which lives until the page closes it through the resources
      // plug-in.
      auto id = detail::resources(call.handle()).add(std::make_shared<detail::ImageResource>(std::move(**image)));
      detail::reply_json(std::move(call), id);
    });
  };
  return plugin;
}

}  // namespace shell::plugins
