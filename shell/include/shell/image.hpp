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

// Larger images are refused rather than allocated: 16384 × 16384 RGBA is already 1 GiB.
inline constexpr std::uint64_t MAX_IMAGE_PIXELS = 16384ull * 16384ull;

// An image made from encoded bytes (PNG), refused beyond `max_pixels` before its pixels are read. The error says why
// the bytes are not an image.
std::expected<Image, std::string> decode_image(std::span<const std::uint8_t> bytes,
                                               std::uint64_t max_pixels = MAX_IMAGE_PIXELS);

// Checks that the pixel buffer fits the size.
std::expected<Image, std::string> make_image(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                             std::uint32_t height);

}  // namespace shell
