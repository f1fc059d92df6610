#pragma once
// Build-time generator of the compiled-in application context.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/error.hpp"

namespace kestrelon_gen {

struct ExportFile {
  std::string key;  // "/" + path relative to the export root
  std::string bytes;
};

struct Options {
  std::optional<std::filesystem::path> settings_file;
  std::optional<std::filesystem::path> config_file;
  std::optional<std::filesystem::path> capabilities_dir;
  std::optional<std::filesystem::path> manifests_dir;
  std::optional<std::filesystem::path> icons_dir;
  std::filesystem::path export_dir;
  std::string cpp_namespace;
  std::string assets_function;
  std::optional<std::filesystem::path> out_context;
  std::filesystem::path out_assets;
};

// Every regular file of the export, sorted by key. Symbolic links and other non-regular files fail.
shell::Result<std::vector<ExportFile>> scan_export(const std::filesystem::path& root);
// The text of each inline script element (no "src" attribute), in page order.
std::vector<std::string> inline_scripts(std::string_view html);
// "'sha256-" + base64 of the SHA-256 digest + "'".
std::string sha256_source(std::string_view bytes);
bool is_utf8(std::string_view text);

// Build settings: KEY=VALUE lines. Every value is checked; a bad one fails.
shell::Result<std::map<std::string, std::string>> read_settings(const std::filesystem::path& file);

shell::Result<void> generate(const Options& options);

}  // namespace kestrelon_gen
