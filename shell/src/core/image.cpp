/*
 * Builds images from raw RGBA bytes or from PNG file bytes, and checks that the pixel data matches
 * the stated size. make_image accepts a buffer only if it holds exactly four bytes per pixel.
 * decode_image checks the PNG signature, reads the header through libpng's simplified API and
 * refuses oversized images before any pixel buffer is allocated. It then decodes into 8-bit RGBA.
 * Every failure comes back as readable text in the unexpected branch.
 */
#include "shell/image.hpp"

#include <cstring>
#include "shell/format.hpp"
#include <memory>

#include <png.h>

namespace shell {

std::expected<Image, std::string> make_image(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                             std::uint32_t height) {
  // Width is widened to 64 bits before multiplying, so 65536x65536 gives 17,179,869,184 bytes
  // instead of wrapping in 32-bit arithmetic.
  const auto expected = std::uint64_t{width} * height * 4;
  if (rgba.size() != expected)
    return std::unexpected(shell::format("an image of {}x{} pixels needs {} bytes of RGBA, not {}", width, height,
                                       expected, rgba.size()));
  return Image{width, height, std::move(rgba)};
}

std::expected<Image, std::string> decode_image(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0)
    return std::unexpected("unsupported image format: only PNG images can be read");
  png_image image;
  // The simplified API requires a zeroed struct with its version set before the first read call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return std::unexpected(shell::format("invalid PNG image: {}", image.message));
  // Frees libpng's state on every path below.
  std::unique_ptr<png_image, void (*)(png_image*)> guard(&image, png_image_free);
  // Only the header has been read at this point, so a small file that declares huge dimensions is
  // refused without allocating its pixels.
  if (std::uint64_t{image.width} * image.height > max_pixels)
    return std::unexpected(shell::format("the image is too large: {}x{} pixels", image.width, image.height));
  image.format = PNG_FORMAT_RGBA;
  // PNG_IMAGE_SIZE uses the format set just above, so the format must be assigned first; for RGBA
  // this is width*height*4 bytes.
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  // A row stride of 0 lets libpng derive the stride from the width and format.
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr))
    return std::unexpected(shell::format("invalid PNG image: {}", image.message));
  return Image{image.width, image.height, std::move(rgba)};
}

}  // namespace shell
