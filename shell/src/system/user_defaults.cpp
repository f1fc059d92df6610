#include "system/user_defaults.hpp"

#include "shell/format.hpp"
#include <fstream>
#include <sstream>

#include "system/atomic_file.hpp"
#include "shell/log.hpp"

namespace shell::detail {
namespace {
constexpr std::string_view LOG_TARGET = "shell::user_defaults";
}

Json UserDefaultsFile::load() const {
  std::ifstream file(path_, std::ios::binary);
  if (!file) return Json::object();
  std::stringstream text;
  text << file.rdbuf();
  auto parsed = parse_json(text.str());
  if (!parsed || !parsed->is_object()) {
    log_message(LogLevel::Error, LOG_TARGET,
                shell::format("Ignoring the user defaults in {}: not a JSON object", path_.string()));
    return Json::object();
  }
  return std::move(*parsed);
}

std::optional<Json> UserDefaultsFile::read(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto values = load();
  auto found = values.find(key);
  if (found == values.end()) return std::nullopt;
  return *found;
}

std::expected<void, std::string> UserDefaultsFile::write(std::string_view key, Json value) {
  std::lock_guard lock(mutex_);
  auto values = load();
  values[std::string(key)] = std::move(value);
  return write_file_atomically(path_, values.dump(2) + "\n", 0600);
}

}  // namespace shell::detail
