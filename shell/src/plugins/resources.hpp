#pragma once
// Native objects that the web application holds by number (a resource id), such as an open file or an image,
// until it closes them with "plugin:resources|close".
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace shell {
class ShellHandle;
}

namespace shell::detail {

using ResourceId = std::uint32_t;

class Resource {
 public:
  virtual ~Resource() = default;
};

class ResourceTable {
 public:
  ResourceId add(std::shared_ptr<Resource> resource);
  // The resource, when `id` names one of type T.
  template <class T>
  std::shared_ptr<T> get(ResourceId id) const {
    return std::dynamic_pointer_cast<T>(find(id));
  }
  // False when `id` names nothing.
  bool close(ResourceId id);

 private:
  std::shared_ptr<Resource> find(ResourceId id) const;

  mutable std::mutex mutex_;
  ResourceId next_ = 1;
  std::map<ResourceId, std::shared_ptr<Resource>> resources_;
};

// The application's table, made on first use.
ResourceTable& resources(const ShellHandle& app);

}  // namespace shell::detail
