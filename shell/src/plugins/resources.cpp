/*
 * Keeps the per-application table of resources. Ids come from a counter, each operation runs under
 * one mutex, and the table is stored as the application's managed state, made on first request.
 */
#include "plugins/resources.hpp"

#include "shell/app.hpp"

namespace shell::detail {

ResourceId ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mutex_);
  // Ids count up from 1, so each add gets a new id and a closed id is not handed out again.
  auto id = next_++;
  resources_.emplace(id, std::move(resource));
  return id;
}

bool ResourceTable::close(ResourceId id) {
  std::shared_ptr<Resource> closing;  // released after the lock, in case its destructor takes long
  std::lock_guard lock(mutex_);
  auto found = resources_.find(id);
  if (found == resources_.end()) return false;
  closing = std::move(found->second);
  resources_.erase(found);
  return true;
}

std::shared_ptr<Resource> ResourceTable::find(ResourceId id) const {
  std::lock_guard lock(mutex_);
  auto found = resources_.find(id);
  return found == resources_.end() ? nullptr : found->second;
}

ResourceTable& resources(const ShellHandle& app) {
  if (auto table = managed_state<ResourceTable>(app)) return *table;
  // When no table exists it is registered and then looked up again, so the reference returned is
  // to the stored table.
  register_managed_state<ResourceTable>(app);
  return *managed_state<ResourceTable>(app);
}

}  // namespace shell::detail
