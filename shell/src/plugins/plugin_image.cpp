/*
 * Implements the image plug-in: pages make an image from RGBA pixels, from encoded bytes or from a
 * file, and receive a resource id. Later commands read the pixels or the size through that id.
 * Every maker ends in reply_image, which stores the Image in the application's resource table, and
 * image_of looks it up again. File reads pass the same fs scope check as the fs plug-in, and files
 * over 64 MiB are refused.
 */
#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "plugins/fs_scope.hpp"
#include "plugins/image_resource.hpp"
#include "plugins/plugin_support.hpp"
#include "shell/format.hpp"
#include "plugins/built_in_plugins.hpp"

namespace shell::plugins {
namespace {

// An image file larger than this is refused before it is read.
constexpr std::uintmax_t MAX_IMAGE_FILE = 64u * 1024u * 1024u;

// Rejects with the maker's error text, or stores the image and replies with its new id.
void reply_image(CommandCall&& call, std::expected<Image, std::string> image) {
  if (!image) return detail::reject(std::move(call), image.error());
  auto id = detail::resources(call.handle()).add(std::make_shared<detail::ImageResource>(std::move(*image)));
  detail::reply_json(std::move(call), id);
}

// Shared by rgba and size; a closed or unknown id gives the invalid-resource text.
std::expected<std::shared_ptr<detail::ImageResource>, std::string> image_of(const CommandCall& call) {
  auto id = read_command_arg<detail::ResourceId>(call, "rid");
  if (!id) return std::unexpected(id.error());
  auto image = detail::resources(call.handle()).get<detail::ImageResource>(*id);
  if (!image) return std::unexpected(shell::format("resource id {} is invalid", *id));
  return image;
}

// Only files the page may reach anyway: what the user chose in the save dialog.
std::expected<Image, std::string> read_image_file(const ShellHandle& app, const std::string& given) {
  // Resolved before the scope check, as in fs open, so any spelling of a chosen file is accepted.
  auto resolved = detail::resolve_path(given);
  if (!resolved || !detail::fs_scope(app).is_allowed(*resolved))
    return std::unexpected(shell::format("forbidden path: {}", given));
  std::error_code error;
  // The size is checked before reading, so a file over 64 * 1024 * 1024 = 67108864 bytes is never
  // loaded.
  auto size = std::filesystem::file_size(*resolved, error);
  if (error) return std::unexpected(shell::format("cannot read {}: {}", given, error.message()));
  if (size > MAX_IMAGE_FILE) return std::unexpected(shell::format("the image file is too large: {}", given));
  std::ifstream file(*resolved, std::ios::binary);
  // The extra parentheses make this a variable and not a function declaration.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), {});
  if (!file.eof() && file.fail()) return std::unexpected(shell::format("cannot read {}", given));
  return decode_image(bytes);
}

}  // namespace

Plugin image() {
  Plugin plugin;
  plugin.name = "image";
  // make_image checks the size: 1x1 needs 1*1*4 = 4 bytes, so 3 bytes are refused.
  plugin.commands["new"] = [](CommandCall call, const CommandScopes&) {
    auto rgba = read_command_arg<std::vector<std::uint8_t>>(call, "rgba");
    if (!rgba) return detail::reject(std::move(call), rgba.error());
    auto width = read_command_arg<std::uint32_t>(call, "width");
    if (!width) return detail::reject(std::move(call), width.error());
    auto height = read_command_arg<std::uint32_t>(call, "height");
    if (!height) return detail::reject(std::move(call), height.error());
    reply_image(std::move(call), make_image(std::move(*rgba), *width, *height));
  };
  plugin.commands["from_bytes"] = [](CommandCall call, const CommandScopes&) {
    auto bytes = read_command_arg<std::vector<std::uint8_t>>(call, "bytes");
    if (!bytes) return detail::reject(std::move(call), bytes.error());
    reply_image(std::move(call), decode_image(*bytes));
  };
  // The scope and size checks run in read_image_file, then the bytes are decoded as in from_bytes.
  plugin.commands["from_path"] = [](CommandCall call, const CommandScopes&) {
    auto path = read_command_arg<std::string>(call, "path");
    if (!path) return detail::reject(std::move(call), path.error());
    auto image = read_image_file(call.handle(), *path);
    reply_image(std::move(call), std::move(image));
  };
  plugin.commands["rgba"] = [](CommandCall call, const CommandScopes&) {
    auto image = image_of(call);
    if (!image) return detail::reject(std::move(call), image.error());
    // The pixels are sent back as binary bytes, not as a JSON array.
    reply_command(std::move(call), Reply{Bytes((*image)->image().rgba)});
  };
  plugin.commands["size"] = [](CommandCall call, const CommandScopes&) {
    auto image = image_of(call);
    if (!image) return detail::reject(std::move(call), image.error());
    const auto& pixels = (*image)->image();
    detail::reply_json(std::move(call), Json{{"width", pixels.width}, {"height", pixels.height}});
  };
  return plugin;
}

}  // namespace shell::plugins
