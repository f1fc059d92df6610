#pragma once
#include "plugins/resources.hpp"
#include "shell/image.hpp"

namespace shell::detail {

// An image the web application holds by resource id.
class ImageResource : public Resource {
 public:
  explicit ImageResource(Image image) : image_(std::move(image)) {}
  const Image& image() const { return image_; }

 private:
  Image image_;
};

}  // namespace shell::detail
