/*
 * Reads calendar files handed over by the system or by the import dialog, keeps only the newest in
 * PendingIcsFile, and tells the page with an "ics-file-opened" event carrying null. hold_ics_file
 * takes a ticket on the calling thread, in arrival order. It then reads either on a background
 * task (when called on the main thread) or in place. read_and_hold stores the bytes under that
 * ticket, and only then opens the window and emits. The page later calls the two command bodies to
 * see the source and to take the bytes, which empties the slot; PendingIcsFile's mutex guards the
 * slot and both counters, because reads finish on other threads.
 */
#include "ics_file.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/format.hpp"
#include "shell/log.hpp"
#include "shell/services.hpp"
#include "shell/threads.hpp"
#include "shell/window.hpp"
#include "window.hpp"

namespace kestrelon_desktop_lib::ics_file {
namespace {

constexpr std::string_view LOG_TARGET = "kestrelon_desktop_lib::ics_file";
// Reads go in slices of at most 1 MiB, so the buffer grows with the data actually read rather than
// with the size fstat reported.
constexpr std::size_t READ_CHUNK = 1 << 20;

std::string system_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Owns one descriptor and closes it on every return from read_ics_file; a negative value from a
// failed open is never closed. Copying is deleted so the descriptor cannot be closed twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Runs on whichever thread hold_ics_file chose. A read error is only logged, so a file held
// earlier stays. When PendingIcsFile is not registered the bytes are not kept, yet the window and
// the event still follow.
void read_and_hold(const shell::ShellHandle& app, const std::filesystem::path& path, IcsFileSource source,
                   std::uint64_t ticket) {
  auto bytes = read_ics_file(path);
  if (!bytes) {
    shell::log_message(shell::LogLevel::Error, LOG_TARGET,
                       shell::format("Failed to read the ICS file to import: {}", bytes.error()));
    return;
  }
  auto pending = shell::managed_state<PendingIcsFile>(app);
  // A file that arrived later is held already: this one is stale, and the web application was told of the newer.
  if (pending && !pending->store(ticket, HeldIcsFile{source, std::move(*bytes)})) return;
  window::open_main_window_after_startup(app);
  // A failed emission is only logged; the file stays held for the page to take.
  if (auto emitted = shell::emit_event(app, "ics-file-opened", nullptr); !emitted)
    shell::log_message(shell::LogLevel::Error, LOG_TARGET,
                       shell::format("Failed to emit ics-file-opened event: {}", emitted.error().to_string()));
}

}  // namespace

std::string_view source_name(IcsFileSource source) {
  return source == IcsFileSource::OpenWith ? "open_with" : "menu";
}

// Tickets start at 1, because issued_ starts at 0 and is incremented before it is returned. The
// value 0 is what hold_ics_file uses when no PendingIcsFile exists.
std::uint64_t PendingIcsFile::next_ticket() {
  std::lock_guard lock(mutex_);
  return ++issued_;
}

bool PendingIcsFile::store(std::uint64_t ticket, HeldIcsFile file) {
  std::lock_guard lock(mutex_);
  // Equal or higher tickets pass, so with stored_ at 0 the first store of ticket 1 succeeds. take
  // leaves stored_ as it is, so a stale ticket stays refused after the slot is emptied. Example:
  // tickets 1 and 2 are issued and 2 is stored; store(1) then sees 1 < 2 and returns false.
  if (ticket < stored_) return false;
  stored_ = ticket;
  held_ = std::move(file);
  return true;
}

std::optional<HeldIcsFile> PendingIcsFile::take() {
  std::lock_guard lock(mutex_);
  // Moves the held file out and leaves the slot empty, so a second take returns nullopt.
  return std::exchange(held_, std::nullopt);
}

std::optional<IcsFileSource> PendingIcsFile::source() const {
  std::lock_guard lock(mutex_);
  if (!held_) return std::nullopt;
  return held_->source;
}

std::expected<shell::Bytes, std::string> read_ics_file(const std::filesystem::path& path) {
  // Non-blocking, so that opening a FIFO without a writer (or a device) returns at once; the type check then
  // refuses it before anything is read.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  // errno is read straight after the failing call, before anything else can change it.
  if (file.get() < 0) return std::unexpected(system_error_text(errno));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return std::unexpected(system_error_text(errno));
  // A directory is reported with the system's text for EISDIR; other types that are not regular
  // files get the fixed text on the next line.
  if (S_ISDIR(status.st_mode)) return std::unexpected(system_error_text(EISDIR));
  if (!S_ISREG(status.st_mode)) return std::unexpected("not a regular file");

  shell::Bytes bytes;
  // The size is a hint only: the file may change while it is read.
  bytes.reserve(std::min(static_cast<std::size_t>(std::max<off_t>(status.st_size, 0)), ICS_READ_LIMIT));
  // The loop ends at the limit, at end of file (a read that returns 0), or on an error. With the
  // limit of 10'485'761, ten full 1 MiB reads fill 10'485'760 bytes, and the last read asks for a
  // single byte.
  while (bytes.size() < ICS_READ_LIMIT) {
    const std::size_t filled = bytes.size();
    const std::size_t wanted = std::min(READ_CHUNK, ICS_READ_LIMIT - filled);
    // The buffer is grown before the read so read() has room, then cut back to the count actually
    // read; on an error it returns to its earlier size.
    bytes.resize(filled + wanted);
    const ssize_t got = ::read(file.get(), bytes.data() + filled, wanted);
    if (got < 0) {
      const int error = errno;
      bytes.resize(filled);
      // An interrupted read is retried with the same request.
      if (error == EINTR) continue;
      return std::unexpected(system_error_text(error));
    }
    bytes.resize(filled + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  return bytes;
}

void hold_ics_file(const shell::ShellHandle& app, const std::filesystem::path& path, IcsFileSource source) {
  auto pending = shell::managed_state<PendingIcsFile>(app);
  // The ticket is taken here, before any change of thread, so ticket order is arrival order even
  // when reads finish out of order. It is 0 when nothing is registered.
  const std::uint64_t ticket = pending ? pending->next_ticket() : 0;
  // A file on a stalled network mount must not freeze the window.
  if (shell::in_main_thread(app)) {
    // The task captures the handle, path, source and ticket by value, since the caller's
    // references may be gone by the time it runs.
    shell::start_background_task([app, path, source, ticket] { read_and_hold(app, path, source, ticket); });
    return;
  }
  read_and_hold(app, path, source, ticket);
}

void choose_file_to_import(const shell::ShellHandle& app) {
  shell::OpenFileDialog dialog;
  dialog.filters.push_back(shell::FileFilter{"Calendar Files", {"ics"}});
  // The dialog is parented to the main window only when that window exists.
  if (shell::find_window(app, window::MAIN_WINDOW_LABEL)) dialog.parent_window = window::MAIN_WINDOW_LABEL;
  // Once the event loop has ended there is nobody to show a dialog to; nothing to report.
  (void)shell::show_open_file_dialog(app, std::move(dialog), [app](std::optional<std::filesystem::path> chosen) {
    // A cancelled dialog passes nullopt, and nothing happens.
    if (chosen) hold_ics_file(app, *chosen, IcsFileSource::Menu);
  });
}

// Returns empty bytes both when nothing is held and when an empty file is held;
// pending_ics_file_source tells the two apart.
shell::Bytes take_pending_ics_file(const shell::ShellHandle& app) {
  auto pending = shell::managed_state<PendingIcsFile>(app);
  auto held = pending ? pending->take() : std::nullopt;
  return held ? std::move(held->bytes) : shell::Bytes{};
}

shell::Json pending_ics_file_source(const shell::ShellHandle& app) {
  auto pending = shell::managed_state<PendingIcsFile>(app);
  auto source = pending ? pending->source() : std::nullopt;
  // The source's name as a JSON string, or JSON null when nothing is held.
  return source ? shell::Json(std::string(source_name(*source))) : shell::Json(nullptr);
}

}  // namespace kestrelon_desktop_lib::ics_file
