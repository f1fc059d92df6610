#include <cerrno>
#include <cmath>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system/app_dirs.hpp"
#include "core/app_state.hpp"
#include "core/backend.hpp"
#include "system/stored_file.hpp"
#include "core/window_placement.hpp"
#include "shell/threads.hpp"
#include "shell/format.hpp"
#include "shell/log.hpp"
#include "shell/plugins.hpp"

namespace shell {
namespace {

namespace kinds = plugins::window_state_kinds;

constexpr std::string_view PLUGIN_NAME = "window-state";
constexpr std::string_view LOG_TARGET = "shell::window_state";
// The state of a few windows takes a few hundred bytes; anything past this is not ours.
constexpr std::size_t MAX_STATE_FILE_BYTES = 64 * 1024;

std::optional<double> finite_number(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_number()) return std::nullopt;
  double value = found->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<bool> flag(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

// Writes the whole file or leaves the old one: a crash mid-write never leaves half a file behind.
Result<void> write_atomically(const std::filesystem::path& file, const std::string& content) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return fail(shell::format("cannot create {}: {}", file.parent_path().string(), error.message()));
  auto temp = file;
  temp += shell::format(".tmp-{}", ::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(shell::format("cannot write {}: {}", temp.string(), std::strerror(errno)));
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(shell::format("cannot write {}: {}", temp.string(), std::strerror(saved)));
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  // No fsync: this runs on the main thread for every move; a file torn by a power cut reads as corrupt and is
  // ignored, which costs one window placement.
  if (::close(fd) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    return fail(shell::format("cannot write {}: {}", temp.string(), std::strerror(saved)));
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    return fail(shell::format("cannot replace {}: {}", file.string(), std::strerror(saved)));
  }
  return {};
}

// The saved state of every window by label, as kept in the file.
class WindowStateStore {
 public:
  explicit WindowStateStore(plugins::WindowStateSettings settings) : settings_(std::move(settings)) {}

  // The file is read on the async run time from now on, so the first window finds it read and the main thread
  // never waits on the file system for it.
  Result<void> open(const ShellHandle& app) {
    auto dir = detail::app_config_dir(app);
    if (!dir) return std::unexpected(dir.error());
    std::lock_guard lock(mutex_);
    app_ = app.state().self;
    file_ = *dir / settings_.filename;
    auto promise = std::make_shared<std::promise<Json>>();
    pending_ = promise->get_future();
    // What the file holds, as an object; anything else is logged and ignored.
    start_background_task([promise, file = file_] {
      promise->set_value(detail::read_stored_object(file, MAX_STATE_FILE_BYTES, LOG_TARGET, "window state file"));
    });
    return {};
  }

  void restore(const Window& window) {
    std::optional<Json> entry;
    {
      std::lock_guard lock(mutex_);
      load_once();
      known_labels_.insert(window.label());
      auto found = saved_.find(window.label());
      if (found == saved_.end() || !found->is_object()) return;
      entry = *found;
    }
    auto geometry = window.geometry();
    if (!geometry) return;
    WindowGeometry restored = *geometry;
    const auto want = settings_.kinds;
    const bool size_saved = (want & kinds::SIZE) && entry->contains("width");
    const bool position_saved = (want & kinds::POSITION) && entry->contains("x");
    if (want & kinds::SIZE) {
      auto width = finite_number(*entry, "width");
      auto height = finite_number(*entry, "height");
      if (width && height && *width > 0 && *height > 0) restored.size = {*width, *height};
    }
    if (want & kinds::POSITION) {
      auto x = finite_number(*entry, "x");
      auto y = finite_number(*entry, "y");
      if (x && y) restored.position = {*x, *y};
    }
    if (auto value = flag(*entry, "maximized"); value && (want & kinds::MAXIMIZED)) restored.maximized = *value;
    if (auto value = flag(*entry, "visible"); value && (want & kinds::VISIBLE)) restored.visible = *value;
    if (auto value = flag(*entry, "decorated"); value && (want & kinds::DECORATIONS)) restored.decorated = *value;
    if (auto value = flag(*entry, "fullscreen"); value && (want & kinds::FULLSCREEN)) restored.fullscreen = *value;
    if (size_saved || position_saved) {
      std::vector<Monitor> monitors;
      if (auto state = app_.lock())
        if (auto listed = state->backend->monitors()) monitors = std::move(*listed);
      restored = detail::sane_geometry(restored, *geometry, window.impl().min_inner_size(), monitors);
    } else {
      restored.visible = restored.visible || geometry->visible;
    }
    if (auto applied = window.apply_geometry(restored); !applied)
      log_message(LogLevel::Warn, LOG_TARGET,
                  shell::format("cannot restore the state of window {}: {}", window.label(), applied.error().to_string()));
  }

  // Takes the window's current state and writes the file when anything changed.
  void update(const Window& window) {
    auto geometry = window.geometry();
    if (!geometry) return;  // a window on its way out keeps what was saved last
    std::lock_guard lock(mutex_);
    load_once();
    known_labels_.insert(window.label());
    auto& entry = saved_[window.label()];
    if (!entry.is_object()) entry = Json::object();
    const auto want = settings_.kinds;
    // A maximized or full-screen window keeps the size and place it returns to.
    bool spread = geometry->maximized || geometry->fullscreen;
    if ((want & kinds::SIZE) && (!spread || !entry.contains("width"))) {
      entry["width"] = geometry->size.width;
      entry["height"] = geometry->size.height;
    }
    if ((want & kinds::POSITION) && (!spread || !entry.contains("x"))) {
      entry["x"] = geometry->position.x;
      entry["y"] = geometry->position.y;
    }
    if (want & kinds::MAXIMIZED) entry["maximized"] = geometry->maximized;
    if (want & kinds::VISIBLE) entry["visible"] = geometry->visible;
    if (want & kinds::DECORATIONS) entry["decorated"] = geometry->decorated;
    if (want & kinds::FULLSCREEN) entry["fullscreen"] = geometry->fullscreen;
    save_locked();
  }

  // Takes the current state of every window this store has seen; hiding a window, for one, sends no event.
  void save_all(const ShellHandle& app) {
    std::set<std::string> labels;
    {
      std::lock_guard lock(mutex_);
      labels = known_labels_;
    }
    for (const auto& label : labels)
      if (auto window = find_window(app, label)) update(*window);
  }

 private:
  void load_once() {
    if (loaded_ || !pending_.valid()) return;
    loaded_ = true;
    saved_ = pending_.get();
    written_ = saved_.empty() ? std::string() : saved_.dump(2);
  }

  void save_locked() {
    if (file_.empty()) return;
    auto content = saved_.dump(2);
    if (content == written_) return;
    if (auto written = write_atomically(file_, content); !written) {
      log_message(LogLevel::Error, LOG_TARGET,
                  shell::format("cannot save the window state: {}", written.error().to_string()));
      return;
    }
    written_ = std::move(content);
  }

  plugins::WindowStateSettings settings_;
  std::mutex mutex_;
  std::weak_ptr<detail::AppState> app_;  // weak: the application owns this plug-in
  bool loaded_ = false;
  std::future<Json> pending_;  // the file's content, until load_once takes it
  std::filesystem::path file_;
  Json saved_ = Json::object();
  std::string written_;
  std::set<std::string> known_labels_;
};

}  // namespace

namespace plugins {

Plugin window_state(WindowStateSettings settings) {
  auto store = std::make_shared<WindowStateStore>(std::move(settings));
  Plugin plugin;
  plugin.name = std::string(PLUGIN_NAME);
  plugin.initialize = [store](const ShellHandle& app) { return store->open(app); };
  plugin.on_window_created = [store](const ShellHandle&, const Window& window) {
    store->restore(window);
    // Records the size a window returns to even when its first change is to maximize it.
    store->update(window);
  };
  plugin.on_window_event = [store](const ShellHandle&, const Window& window, const WindowEvent& event) {
    if (std::holds_alternative<MovedEvent>(event) || std::holds_alternative<ResizedEvent>(event) ||
        std::holds_alternative<CloseRequestedEvent>(event) || std::holds_alternative<DestroyedEvent>(event))
      store->update(window);
  };
  plugin.on_run_event = [store](const ShellHandle& app, const RunEvent& event) {
    if (std::holds_alternative<ExitRequestedEvent>(event)) store->save_all(app);
  };
  return plugin;
}

}  // namespace plugins
}  // namespace shell
