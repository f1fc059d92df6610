/*
 * Answers sysctlbyname from a process-wide source that tests and the headless backend can replace,
 * and otherwise from Linux files. hw.model comes from the firmware's vendor and product names or
 * from the device-tree model. kern.osproductversion comes from VERSION_ID of os-release. Answers
 * are byte strings ending in NUL, and copy_sysctl_value applies the call's size and errno rules to
 * them.
 */
#include "shell/sysctl.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "system/sysctl_facts.hpp"

namespace shell {
namespace detail {
namespace {

std::optional<std::string> read_file(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\r\n";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  // Blank or empty text gives an empty view; otherwise both ends are cut, so ' a \n' gives 'a'.
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// A firmware fact: its text without the padding around it; nothing when absent or blank.
std::optional<std::string> dmi_text(const std::string& path) {
  auto text = read_file(path.c_str());
  if (!text) return std::nullopt;
  auto value = trim(*text);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// The machine's model: the firmware's maker and product name, both or nothing. A machine without firmware
// tables (most boards with a device tree) has its model there, which names the maker already.
std::optional<std::string> hardware_model(const SysctlFactSources& sources) {
  auto vendor = dmi_text(sources.dmi_sys_vendor);
  auto product = dmi_text(sources.dmi_product_name);
  if (vendor && product) return *vendor + " " + *product;
  // Having only one of the two firmware facts means no model; the device tree is consulted only
  // when both are absent.
  if (vendor || product) return std::nullopt;
  if (auto model = read_file(sources.device_tree_model.c_str())) {
    // The device-tree value ends in a NUL, so it is cut there before trimming; without one, find
    // gives npos and the whole text stays.
    auto name = trim(std::string_view(*model).substr(0, model->find('\0')));
    if (!name.empty()) return std::string(name);
  }
  return std::nullopt;
}

// VERSION_ID of os-release, without its quotes.
std::optional<std::string> os_version(const SysctlFactSources& sources) {
  for (const auto& path : sources.os_release) {
    auto text = read_file(path.c_str());
    if (!text) continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      std::string_view line = trim(rest.substr(0, end));
      // The last line needs no newline: find gives npos and rest becomes empty.
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      constexpr std::string_view key = "VERSION_ID=";
      if (!line.starts_with(key)) continue;
      std::string_view value = line.substr(key.size());
      // Quotes go only when the same quote opens and closes: "12" and '39' lose them, while a
      // value opened by a double quote and closed by a single one keeps both.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      if (value.empty()) return std::nullopt;
      return std::string(value);
    }
    return std::nullopt;  // the first os-release found is the one that counts
  }
  return std::nullopt;
}

}  // namespace

std::optional<Bytes> linux_sysctl_value(std::string_view name, const SysctlFactSources& sources) {
  std::optional<std::string> text;
  if (name == "hw.model") text = hardware_model(sources);
  else if (name == "kern.osproductversion") text = os_version(sources);
  if (!text) return std::nullopt;
  // String variables carry their terminating NUL, as the system gives them.
  Bytes value(text->begin(), text->end());
  value.push_back(0);
  return value;
}

int copy_sysctl_value(const std::optional<Bytes>& answer, void* value, std::size_t* size) {
  if (!answer) {
    errno = ENOENT;
    return -1;
  }
  // A null buffer asks only for the size, which is reported without copying.
  if (value == nullptr) {
    *size = answer->size();
    return 0;
  }
  // Too small a buffer copies nothing and leaves *size unchanged.
  if (*size < answer->size()) {
    errno = ENOMEM;
    return -1;
  }
  if (!answer->empty()) std::memcpy(value, answer->data(), answer->size());
  *size = answer->size();
  return 0;
}

namespace {

struct SysctlSourceSlot {
  std::mutex mutex;
  SysctlSource source;
};

SysctlSourceSlot& sysctl_source_slot() {
  static SysctlSourceSlot slot;
  return slot;
}

}  // namespace

void set_sysctl_source(SysctlSource source) {
  auto& slot = sysctl_source_slot();
  std::lock_guard lock(slot.mutex);
  slot.source = std::move(source);
}

}  // namespace detail

int sysctlbyname(const char* name, void* value, std::size_t* size) {
  if (name == nullptr || size == nullptr) {
    errno = EINVAL;
    return -1;
  }
  detail::SysctlSource source;
  {
    auto& slot = detail::sysctl_source_slot();
    std::lock_guard lock(slot.mutex);
    // The source is copied under the lock and called after the lock is released, so a source that
    // calls set_sysctl_source does not deadlock.
    source = slot.source;
  }
  const std::string_view variable(name);
  return detail::copy_sysctl_value(source ? source(variable) : detail::linux_sysctl_value(variable), value, size);
}

}  // namespace shell
