#pragma once
// Whole-file replacement that never leaves a half-written file behind.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace shell::detail {

// Writes `content` to a temporary file beside `path`, flushes it to disk and renames it over `path`, so a reader
// sees the old content or the new, never a mix. Missing parent directories are created. The error is a text
// naming the step and the system's reason.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                                       mode_t mode);

}  // namespace shell::detail
