#pragma once
// Images as the plug-ins pass them around: straight RGBA pixels, 4 bytes per pixel, rows top to bottom.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace shell {

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
  friend bool operator==(const Image&, const Image&) = default;
};

// An image made from encoded bytes (PNG). The error says why the bytes are not an image.
std::expected<Image, std::string> decode_image(std::span<const std::uint8_t> bytes);

// Checks that the pixel buffer fits the size.
std::expected<Image, std::string> make_image(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                             std::uint32_t height);

}  // namespace shell
