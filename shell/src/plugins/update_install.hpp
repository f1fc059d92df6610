#pragma once
// The installed application and its replacement. An installed copy lives in a folder per version beside a link
// named "current" that points at one of them:
//   <root>/current -> 2.0.32
//   <root>/2.0.32/bin/kestrelon-desktop …
// An update is unpacked into a staging folder inside <root>, renamed to its version's folder, and the link is
// switched by renaming a new link over it, so a reader sees the old tree or the new one, never a mixture. One
// install at a time per installed copy, whichever process runs it: each holds the lock file <root>/.update.lock
// from staging to the switch. The version before the switch stays for going back; older ones go at a later start.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace shell::update {

struct ExtractLimits {
  std::uint64_t max_total_bytes = std::uint64_t{1} << 30;  // every byte the entries write, together
  std::size_t max_entries = 100'000;
};

// Unpacks a tar archive (plain or gzip-compressed) held in memory into `destination`, an existing empty folder.
// Refuses absolute names, "..", a name given twice or below something that is not a folder, symbolic links that
// lead out of the tree (followed through every link of the archive, however chained), hard links to anything
// but a file of the archive, devices, FIFOs and sockets, and more than the limits allow. Folders get mode 0755,
// files 0644, or 0755 where the archive marks them executable, whatever the umask. What was unpacked before a
// refusal stays for the caller to remove.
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
// program, and switches the link to it. Fails at once with "another update is being installed" while another
// install of the same copy runs, in this process or another. On any failure the installed trees and the link
// are as they were.
std::expected<void, std::string> install_archive(const InstalledCopy& copy, std::string_view version,
                                                 std::string_view archive, const ExtractLimits& limits = {});

// What a start does to the installed copy it runs from, unless an install is running: removes what installs that
// died left behind, and the version folders older than the one before "current" (kept for going back), never
// the running one. Each removal leaves a log record; what cannot be done is left for the next start.
void tidy_installed_copy(const InstalledCopy& copy);

}  // namespace shell::update
