#pragma once
// Calendar files opened with the application or imported from the menu, held as raw bytes until the web
// application takes them. Nothing here looks inside a file.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/command.hpp"
#include "shell/json.hpp"

namespace kestrelon_desktop_lib::ics_file {

// The most read from one file: 10 MiB and one byte. A longer file is held as its first ICS_READ_LIMIT bytes.
inline constexpr std::size_t ICS_READ_LIMIT = 10'485'761;

enum class IcsFileSource : std::uint8_t {
  OpenWith = 0,  // the system opened the file with the application
  Menu = 1,      // imported through the menu's file dialog
};

// "open_with" or "menu".
std::string_view source_name(IcsFileSource source);

struct HeldIcsFile {
  IcsFileSource source;
  shell::Bytes bytes;
};

// The most recently arrived calendar file. Files are read off the main thread, so a slow read may finish after
// a file that arrived later: each arrival takes a ticket, and a file is stored only when no later arrival is held
// already.
class PendingIcsFile {
 public:
  std::uint64_t next_ticket();
  // False (nothing changes) when a file of a later ticket has been stored.
  bool store(std::uint64_t ticket, HeldIcsFile file);
  std::optional<HeldIcsFile> take();
  std::optional<IcsFileSource> source() const;

 private:
  mutable std::mutex mutex_;
  std::optional<HeldIcsFile> held_;
  std::uint64_t issued_ = 0;
  std::uint64_t stored_ = 0;
};

// Reads a regular file's first ICS_READ_LIMIT bytes. Anything else (a directory, a FIFO, a device) is refused
// without waiting for it. The error is the system's text.
std::expected<shell::Bytes, std::string> read_ics_file(const std::filesystem::path& path);

// Reads the file, holds it, opens the main window once start-up has finished and tells the web application.
// Called on the main thread the read moves to a background task; elsewhere it runs on the calling thread.
// Either way the file is stored before the event is emitted.
void hold_ics_file(const shell::ShellHandle& app, const std::filesystem::path& path, IcsFileSource source);

// The menu's import: an open-file dialog for one calendar file. Returns at once; the chosen file is held from
// the dialog's waiting thread.
void choose_file_to_import(const shell::ShellHandle& app);

// Bodies of the commands.
shell::Bytes take_pending_ics_file(const shell::ShellHandle& app);
shell::Json pending_ics_file_source(const shell::ShellHandle& app);

}  // namespace kestrelon_desktop_lib::ics_file
