#pragma once
// How the core answers kernel variables on Linux. Not part of the public API.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/command.hpp"

namespace shell::detail {

// Where the facts are read from; tests point these at files of their own.
struct SysctlFactSources {
  std::string dmi_sys_vendor = "/sys/class/dmi/id/sys_vendor";
  std::string dmi_product_name = "/sys/class/dmi/id/product_name";
  std::string device_tree_model = "/sys/firmware/devicetree/base/model";
  std::vector<std::string> os_release = {"/etc/os-release", "/usr/lib/os-release"};
};

// "hw.model" (the machine's maker and product, "LENOVO ThinkPad X1 Carbon") and "kern.osproductversion" as
// NUL-terminated text; nothing for a name without a Linux fact.
std::optional<Bytes> linux_sysctl_value(std::string_view name, const SysctlFactSources& sources = {});

// Where sysctlbyname's answers come from, process-wide (nothing: no such variable). An empty function restores
// the Linux facts. The headless backend scripts answers through this.
using SysctlSource = std::function<std::optional<Bytes>(std::string_view name)>;
void set_sysctl_source(SysctlSource source);

// The copy-out rules of sysctlbyname over one answer (nothing: no such variable).
int copy_sysctl_value(const std::optional<Bytes>& answer, void* value, std::size_t* size);

}  // namespace shell::detail
