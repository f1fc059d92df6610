#pragma once
// Reading the small files the application keeps for itself, which something else may have replaced.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/json.hpp"

namespace shell::detail {

// The content of a regular file of at most `max_bytes`; nothing when there is no file. The file is opened
// without following a link and without blocking, so a link to a device, a FIFO or an oversized file costs
// nothing: each is an error that says what was found.
std::expected<std::optional<std::string>, std::string> read_stored_file(const std::filesystem::path& path,
                                                                       std::size_t max_bytes);

// The JSON object a stored file holds, read as read_stored_file reads it. No file (a first run) is an empty object;
// so is anything else, logged as a warning at `log_target` that names the `kind` of file ("window state file"), the
// path and what was wrong.
Json read_stored_object(const std::filesystem::path& path, std::size_t max_bytes, std::string_view log_target,
                        std::string_view kind);

}  // namespace shell::detail
