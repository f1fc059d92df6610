#include "system/user_defaults.hpp"

#include <memory>

#include "shell/threads.hpp"
#include "system/atomic_file.hpp"
#include "system/stored_file.hpp"

namespace shell::detail {
namespace {
constexpr std::string_view LOG_TARGET = "shell::user_defaults";
// A few preferences take a few dozen bytes; anything past this is not ours.
constexpr std::size_t MAX_USER_DEFAULTS_BYTES = 64 * 1024;
}  // namespace

UserDefaultsFile::UserDefaultsFile(std::filesystem::path path) : path_(std::move(path)) {
  auto promise = std::make_shared<std::promise<Json>>();
  reading_ = promise->get_future();
  // Off the caller's thread, which is the main thread when the menu is built: the file system may be slow.
  start_background_task([promise, file = path_] {
    promise->set_value(read_stored_object(file, MAX_USER_DEFAULTS_BYTES, LOG_TARGET, "user defaults file"));
  });
}

Json& UserDefaultsFile::values() const {
  if (!values_) values_ = reading_.get();
  return *values_;
}

std::optional<Json> UserDefaultsFile::read(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto& held = values();
  auto found = held.find(key);
  if (found == held.end()) return std::nullopt;
  return *found;
}

std::expected<void, std::string> UserDefaultsFile::write(std::string_view key, Json value) {
  std::lock_guard lock(mutex_);
  auto changed = values();
  changed[std::string(key)] = std::move(value);
  // A caller's text that is not UTF-8 is written repaired rather than thrown at the caller.
  auto written = write_file_atomically(path_, changed.dump(2, ' ', false, Json::error_handler_t::replace) + "\n", 0600);
  // Kept only once stored: a value that could not be written reads as before.
  if (written) values_ = std::move(changed);
  return written;
}

}  // namespace shell::detail
