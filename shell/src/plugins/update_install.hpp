#pragma once
// The installed application and its replacement. An installed copy lives in a folder per version beside a link
// named "current" that points at one of them:
//   <root>/current -> 2.0.32
//   <root>/2.0.32/bin/kestrelon-desktop …
// An update is unpacked into a staging folder inside <root>, renamed to its version's folder, and the link is
// switched by renaming a new link over it, so a reader sees the old tree or the new one, never a mixture. The
// running version's folder stays until the next update.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace shell::update {

struct ExtractLimits {
  std::uint64_t max_total_bytes = std::uint64_t{1} << 30;  // the unpacked files together
  std::size_t max_entries = 100'000;
};

// Unpacks a tar archive (plain or gzip-compressed) held in memory into `destination`, an existing empty folder.
// Refuses absolute names, "..", links (symbolic or hard) that point out of the tree, devices, FIFOs and sockets,
// a name given twice, and more than the limits allow; what was unpacked before a refusal stays for the caller
// to remove.
std::expected<void, std::string> extract_archive(std::string_view archive, const std::filesystem::path& destination,
                                                 const ExtractLimits& limits = {});

struct InstalledCopy {
  std::filesystem::path root;           // holds "current" and the version folders
  std::filesystem::path running_tree;   // the version folder the program runs from
  std::filesystem::path program;        // the program inside a version folder, e.g. "bin/kestrelon-desktop"
  std::filesystem::path link() const { return root / "current"; }
};

// The installed copy that `program` (a path to the running executable) belongs to; an error saying why not
// when it is not one (a build tree, a copy elsewhere).
std::expected<InstalledCopy, std::string> find_installed_copy(const std::filesystem::path& program);

// Installs `version` from a verified archive: unpacks it beside the installed trees, checks that it holds the
// program, and switches the link to it. On any failure the installed trees and the link are as they were.
std::expected<void, std::string> install_archive(const InstalledCopy& copy, std::string_view version,
                                                 std::string_view archive, const ExtractLimits& limits = {});

}  // namespace shell::update
