#pragma once
// Self-update through the update plug-in (plugins::updater): ask the feed once, download the announced update,
// verify its signature with the configured key and switch the installed application over to it, then restart.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/context.hpp"
#include "shell/error.hpp"
#include "shell/json.hpp"

namespace shell {

class ShellHandle;

namespace detail {
struct UpdaterService;
struct AnnouncedUpdate;
}  // namespace detail

// An update that the feed announced: newer than the running version.
class Update {
 public:
  explicit Update(std::shared_ptr<const detail::AnnouncedUpdate> announced) : announced_(std::move(announced)) {}
  // An update known only by its version, with nothing to download: what a scripted updater hands out.
  static Update named(std::string version);
  const std::string& version() const;          // as the feed wrote it
  const std::string& current_version() const;  // the running version
  const std::optional<std::string>& date() const;
  const std::optional<std::string>& notes() const;
  const Json& raw_json() const;  // the whole feed
  const std::shared_ptr<const detail::AnnouncedUpdate>& announced() const { return announced_; }

 private:
  std::shared_ptr<const detail::AnnouncedUpdate> announced_;
};

class Updater {
 public:
  explicit Updater(std::shared_ptr<detail::UpdaterService> service) : service_(std::move(service)) {}
  const std::shared_ptr<detail::UpdaterService>& service() const { return service_; }

 private:
  std::shared_ptr<detail::UpdaterService> service_;
};

// Download progress: each piece's length, with the whole length when the server announced it.
using DownloadChunk = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;
using DownloadFinished = std::function<void()>;

// The updater of the registered update plug-in; fails when the plug-in is not registered.
Result<Updater> open_updater(const ShellHandle& app);

// Asks the feed once: an update, none (the feed's version is not newer than the running one), or the error.
Result<std::optional<Update>> check_update(const Updater& updater);

// Downloads the update, verifies its signature over exactly the downloaded bytes, checks that the signed version
// is the announced one, and switches the installed application over to it. One installation at a time per
// installed copy, across processes: a second one asked for meanwhile fails with "another update is being
// installed". The error says which step failed.
Result<void> install_update(const Updater& updater, const Update& update, const DownloadChunk& on_chunk,
                            const DownloadFinished& on_finished);

// The framework's restart, starting the installed update when one was installed. Returns at once; the process
// ends once the event loop has let the exit through.
Result<void> restart_application(const ShellHandle& app);

}  // namespace shell
