#pragma once
// Reading the small files the application keeps for itself, which something else may have replaced.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace shell::detail {

// The content of a regular file of at most `max_bytes`; nothing when there is no file. The file is opened
// without following a link and without blocking, so a link to a device, a FIFO or an oversized file costs
// nothing: each is an error that says what was found.
std::expected<std::optional<std::string>, std::string> read_stored_file(const std::filesystem::path& path,
                                                                       std::size_t max_bytes);

}  // namespace shell::detail
