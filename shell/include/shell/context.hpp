#pragma once
// The compiled-in application context: configuration, web assets, package metadata, window icon and grants.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/acl.hpp"
#include "shell/assets.hpp"
#include "shell/csp.hpp"
#include "shell/error.hpp"
#include "shell/json.hpp"
#include "shell/url.hpp"

namespace shell {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;

  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const SemVer&) const = default;
};

struct PackageMetadata {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct WindowConfig {
  std::string label;
  std::string url;
};

struct AppSettings {
  std::vector<WindowConfig> windows;  // windows the framework creates on its own
  bool tray_icon = false;
  bool macos_private_api = false;
  bool with_global_script_api = false;
};

struct SecuritySettings {
  ContentSecurityPolicy csp;
  std::optional<ContentSecurityPolicy> dev_csp;
  std::vector<std::string> csp_modification_exempt;  // directives the server adds nothing to
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::vector<std::string> capabilities;
};

struct BuildSettings {
  std::optional<Url> dev_url;
  std::string frontend_dist;
  std::optional<std::string> before_dev_command;
  std::optional<std::string> before_build_command;
  std::optional<std::string> before_bundle_command;
};

struct BundleSettings {
  std::vector<std::string> icons;
  std::string copyright;
};

struct ShellConfig {
  std::string product_name;
  std::optional<std::string> version;  // unset: the package version is used
  std::string identifier;              // bundle identifier
  AppSettings app;
  SecuritySettings security;
  BuildSettings build;
  BundleSettings bundle;
  std::map<std::string, Json, std::less<>> plugins;  // configuration per framework plug-in

  // The configuration entry of a plug-in, if it has one.
  const Json* plugin_config(std::string_view name) const;
};

enum class IpcLink { Direct };

struct AppContext {
  ShellConfig config;
  AssetCatalogue assets;
  WindowIcon default_window_icon;
  PackageMetadata package_info;
  IpcLink ipc_link = IpcLink::Direct;
  std::map<std::string, PluginManifest, std::less<>> plugin_manifests;
  GrantTables grants;
  std::vector<std::string> plugin_page_scripts;
};

}  // namespace shell
