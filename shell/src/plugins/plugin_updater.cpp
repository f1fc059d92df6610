/*
 * Implements the updater plug-in, which asks a configured feed for a newer version, downloads the
 * archive, checks its minisign signature and signed version, and installs it into the program's
 * installed copy. Initialization reads the configuration and registers one UpdaterService as
 * managed state. The page's commands and the native update API both reach that service, and they
 * share its atomic installing flag so that one installation runs at a time. Page commands do their
 * network work in background tasks and hand results back as resource ids: "check" gives an
 * UpdateResource, "download" records a VerifiedUpdate on it and returns a VerifiedResource, and
 * "install" accepts either. Each path runs ask_feed, then download_verified, then
 * install_verified, which points the restart plan at the new program.
 */
#include <atomic>
#include <mutex>
#include <string>

#include "net/http_client.hpp"
#include "plugins/minisign.hpp"
#include "plugins/plugin_support.hpp"
#include "plugins/resources.hpp"
#include "plugins/update_feed.hpp"
#include "plugins/update_install.hpp"
#include "shell/channel.hpp"
#include "shell/format.hpp"
#include "shell/plugins.hpp"
#include "shell/process.hpp"
#include "shell/threads.hpp"
#include "shell/updater.hpp"
#include "shell/url.hpp"
#include "system/restart_plan.hpp"

namespace shell {

namespace detail {

// What the feed announced, kept with the version that was running when it was asked; Update wraps
// a shared pointer to it, and its accessors read from it.
struct AnnouncedUpdate {
  update::FeedEntry entry;
  std::string current_version;
};

// Registered once per application during initialization; every field except installing is const
// after construction, so background tasks read them without locking.
struct UpdaterService {
  UpdaterService(plugins::UpdaterSettings settings, plugins::UpdaterOptions options, minisign::PublicKey key,
                 SemVer current, std::shared_ptr<RestartPlan> restart)
      : settings(std::move(settings)),
        options(std::move(options)),
        key(key),
        current(std::move(current)),
        restart(std::move(restart)) {}
  // The endpoint URL and public key bytes, as accepted by read_updater_config.
  const plugins::UpdaterSettings settings;
  // Supplied by the embedding program: size caps, timeouts, the program path and the loopback http
  // permission.
  const plugins::UpdaterOptions options;
  // Parsed from the settings' key bytes in initialize, then used for every signature check.
  const minisign::PublicKey key;
  // The running package's version; both the announced version and the signed version must compare
  // greater than it.
  const SemVer current;
  const std::shared_ptr<RestartPlan> restart;  // told the installed program, whichever path installed it
  std::atomic<bool> installing{false};  // one installation at a time, whoever asked
};

}  // namespace detail

namespace {

// The name under which the page reaches these commands, as "plugin:updater|check" and so on.
constexpr std::string_view PLUGIN_NAME = "updater";
using Failure = std::unexpected<std::string>;

// An archive whose signature was checked and whose signed version is the announced one.
struct VerifiedUpdate {
  // The signed version in SemVer's normalized text, which names the install directory in
  // install_archive.
  std::string version;
  // The exact downloaded bytes that the signature was checked over.
  std::string archive;
};

// Claims the one installation slot; a second claim fails until the first lets go.
class InstallSlot {
 public:
  // exchange returns the earlier value, so false means the slot was free and is now taken by this
  // object; true leaves the flag set and owned by whoever set it.
  explicit InstallSlot(detail::UpdaterService& service) : service_(service) {
    claimed_ = !service_.installing.exchange(true);
  }
  // Only the claimant clears the flag, so a failed claim never frees a slot that someone else
  // holds.
  ~InstallSlot() {
    if (claimed_) service_.installing.store(false);
  }
  // A copy would run a second destructor that clears the same claim.
  InstallSlot(const InstallSlot&) = delete;
  InstallSlot& operator=(const InstallSlot&) = delete;
  bool claimed() const { return claimed_; }

 private:
  detail::UpdaterService& service_;
  bool claimed_ = false;
};

// The feed and the download build their clients here and differ only in the response size cap.
net::HttpClientOptions client_options(const detail::UpdaterService& service, std::size_t max_bytes) {
  net::HttpClientOptions options;
  options.allow_plain_http_loopback = service.options.allow_plain_http_loopback;
  options.max_response_bytes = max_bytes;
  return options;
}

// Gives an Update only when the feed answers 200 with an entry for this platform that is newer;
// e.g. with current 1.2.0, an entry of 1.2.0 gives none and 1.3.0 gives an Update. A failure to
// reach the feed, any other status, or an unparsable body gives an error text.
std::expected<std::optional<Update>, std::string> ask_feed(const detail::UpdaterService& service) {
  net::HttpClient client(client_options(service, service.options.max_feed_bytes));
  net::HttpRequest request;
  request.url = service.settings.endpoint;
  request.headers = {{"Accept", "application/json"}};
  request.timeout = service.options.feed_timeout;
  auto response = client.send(request);
  if (!response) return Failure(shell::format("cannot reach the update feed: {}", response.error()));
  // 204 is the feed's way of saying there is nothing new, so it is answered with none rather than
  // an error.
  if (response->status == 204) return std::optional<Update>();
  if (response->status != 200)
    return Failure(shell::format("the update feed answered with status {}", response->status));
  // The feed may list several platforms; parse_feed takes the entry for the one this program runs
  // on.
  auto entry = update::parse_feed(response->body, update::platform_target());
  if (!entry) return Failure(entry.error());
  if (update::compare_versions(entry->semver, service.current) != std::strong_ordering::greater)
    return std::optional<Update>();
  // The current version is stored as text at asking time for the page's currentVersion field.
  auto announced = std::make_shared<detail::AnnouncedUpdate>(
      detail::AnnouncedUpdate{std::move(*entry), service.current.to_string()});
  return std::optional<Update>(Update(std::move(announced)));
}

// Downloads the archive and checks it before anything else looks at it: the signature over exactly these
// bytes with the compiled-in key, then the version inside the signed comment, which must be the announced one.
// The feed alone cannot make the program install a signed older build.
std::expected<VerifiedUpdate, std::string> download_verified(const detail::UpdaterService& service,
                                                             const detail::AnnouncedUpdate& update,
                                                             const DownloadChunk& on_chunk,
                                                             const DownloadFinished& on_finished) {
  // The body is capped by max_download_bytes rather than by the feed's smaller cap.
  net::HttpClient client(client_options(service, service.options.max_download_bytes));
  net::HttpRequest request;
  request.url = update.entry.url;
  request.timeout = service.options.download_timeout;
  // The chunk callback is attached only when one was given, so callers without a listener pass an
  // empty function.
  if (on_chunk) request.on_body_chunk = on_chunk;
  auto response = client.send(request);
  if (!response) return Failure(shell::format("cannot download the update: {}", response.error()));
  if (response->status != 200)
    return Failure(shell::format("the update's download answered with status {}", response->status));
  // Finished is reported after the body arrives and before it is checked, so a listener can see
  // Finished for an archive that is then refused.
  if (on_finished) on_finished();

  // Returns the trusted data only when the signature covers exactly this body under the configured
  // key.
  auto trusted = minisign::verify(service.key, update.entry.signature, response->body);
  if (!trusted) return Failure(shell::format("the update's signature is not valid: {}", trusted.error()));
  // The version comes from the signed trusted comment, not from the feed's unsigned text.
  auto signed_text = minisign::trusted_field(*trusted, "version");
  if (!signed_text) return Failure(shell::format("the update's signature names no version: {}", signed_text.error()));
  auto signed_version = SemVer::parse(*signed_text);
  // Both sides are compared in normalized form; a signed text that does not parse, or that names
  // another version, is refused with both texts in the message.
  if (!signed_version || signed_version->to_string() != update.entry.semver.to_string())
    return Failure(shell::format("the signed version {} is not the announced version {}", *signed_text,
                                 update.entry.version));
  // Newness is checked again on the signed version itself, not only on what the feed announced.
  if (update::compare_versions(*signed_version, service.current) != std::strong_ordering::greater)
    return Failure(shell::format("the signed version {} is not newer than {}", *signed_text,
                                 service.current.to_string()));
  // The body is moved out of the response, so the archive is not copied.
  return VerifiedUpdate{signed_version->to_string(), std::move(response->body)};
}

// Finds the installed copy of the configured program, unpacks the archive under the verified
// version within the unpacked-size cap, then retargets the restart.
std::expected<void, std::string> install_verified(const detail::UpdaterService& service,
                                                  const VerifiedUpdate& verified) {
  auto copy = update::find_installed_copy(service.options.program);
  if (!copy) return Failure(copy.error());
  update::ExtractLimits limits;
  limits.max_total_bytes = service.options.max_unpacked_bytes;
  auto installed = update::install_archive(*copy, verified.version, verified.archive, limits);
  if (!installed) return Failure(installed.error());
  // The restart starts the new version's program through the link.
  service.restart->set_program(copy->link() / copy->program);
  return {};
}

// Null until initialize has registered the service; the commands and open_updater turn that into
// an error.
std::shared_ptr<detail::UpdaterService> find_service(const ShellHandle& app) {
  return managed_state<detail::UpdaterService>(app);
}

// ---- the page's commands ------------------------------------------------------------------------------------

// The update the page holds by number, and what "download" verified for it.
struct UpdateResource final : detail::Resource {
  // The number that "check" returns; "download" sets verified on it, and "install" reads it
  // through updateRid or rid.
  explicit UpdateResource(Update update) : update(std::move(update)) {}
  Update update;
  // Guards verified, which a download task writes while an install command may read it on another
  // thread.
  std::mutex mutex;
  std::shared_ptr<const VerifiedUpdate> verified;
};

// What "download" returns; "install" accepts it as bytesRid without needing the update's number.
struct VerifiedResource final : detail::Resource {
  explicit VerifiedResource(std::shared_ptr<const VerifiedUpdate> verified) : verified(std::move(verified)) {}
  std::shared_ptr<const VerifiedUpdate> verified;
};

// Missing date or notes become null, so the page always receives every key.
Json update_metadata(detail::ResourceId rid, const Update& update) {
  return Json{{"rid", rid},
              {"currentVersion", update.current_version()},
              {"version", update.version()},
              {"date", update.date() ? Json(*update.date()) : Json(nullptr)},
              {"body", update.notes() ? Json(*update.notes()) : Json(nullptr)},
              {"rawJson", update.raw_json()}};
}

// Progress as the page's download listener expects it: Started once, a Progress per piece, then Finished.
struct ProgressEvents {
  // Empty when the page gave no onEvent; every event is then dropped.
  std::optional<Channel> channel;
  bool started = false;
  // The callbacks capture this, so the ProgressEvents must outlive the download; download_command
  // keeps it local to the task, which waits for download_verified.
  DownloadChunk chunk() {
    return [this](std::size_t length, std::optional<std::uint64_t> total) {
      start(total);
      send(Json{{"event", "Progress"}, {"data", {{"chunkLength", length}}}});
    };
  }
  DownloadFinished finished() {
    return [this] {
      start(std::nullopt);
      send(Json{{"event", "Finished"}});
    };
  }
  // exchange lets Started go out once: chunks of 100 and 50 with total 150 give Started{150},
  // Progress{100}, Progress{50}, Finished; if Finished comes first, Started carries null.
  void start(std::optional<std::uint64_t> total) {
    if (std::exchange(started, true)) return;
    send(Json{{"event", "Started"}, {"data", {{"contentLength", total ? Json(*total) : Json(nullptr)}}}});
  }
  void send(const Json& message) const {
    if (channel) channel->send(message);
  }
};

// Fails with read_command_arg's text when the id is missing or malformed, or with its own text
// when no UpdateResource is held under it.
std::expected<std::shared_ptr<UpdateResource>, std::string> update_arg(const CommandCall& call, const char* key) {
  auto rid = read_command_arg<detail::ResourceId>(call, key);
  if (!rid) return Failure(rid.error());
  auto resource = detail::resources(call.handle()).get<UpdateResource>(*rid);
  if (!resource) return Failure("no update is known by that resource id");
  return resource;
}

// A body that is not an object, or an onEvent that is absent or null, gives no channel; only an
// onEvent that is present and cannot be read is an error.
std::expected<std::optional<Channel>, std::string> channel_arg(const CommandCall& call) {
  const auto* args = std::get_if<Json>(&call.body());
  if (args == nullptr || !args->is_object() || !args->contains("onEvent") || (*args)["onEvent"].is_null())
    return std::optional<Channel>();
  auto channel = read_channel_arg(call, "onEvent");
  if (!channel) return Failure(channel.error());
  return std::optional<Channel>(std::move(*channel));
}

// The service is looked up on the calling thread; the feed request runs on a background task, and
// every path there replies exactly once through the shared call.
void check_command(CommandCall call, const CommandScopes&) {
  auto service = find_service(call.handle());
  if (!service) return detail::reject(std::move(call), "the updater is not set up");
  // The page's options (headers, target, timeout, allowDowngrades) are not taken: what is installed and from where
  // is the configuration's and the signature's to decide.
  start_background_task([call = std::make_shared<CommandCall>(std::move(call)), service]() mutable {
    auto found = ask_feed(*service);
    if (!found) return detail::reject(std::move(*call), found.error());
    if (!*found) return detail::reply_null(std::move(*call));
    // A resource is registered only when an update exists; none is answered with null.
    auto rid = detail::resources(call->handle()).add(std::make_shared<UpdateResource>(**found));
    detail::reply_json(std::move(*call), update_metadata(rid, **found));
  });
}

// Shared by "download" and "download_and_install"; argument errors are rejected before any
// background work starts.
void download_command(CommandCall call, const CommandScopes&, bool and_install) {
  auto service = find_service(call.handle());
  if (!service) return detail::reject(std::move(call), "the updater is not set up");
  auto resource = update_arg(call, "rid");
  if (!resource) return detail::reject(std::move(call), resource.error());
  auto channel = channel_arg(call);
  if (!channel) return detail::reject(std::move(call), channel.error());
  start_background_task([call = std::make_shared<CommandCall>(std::move(call)), service, resource = *resource,
                         channel = std::move(*channel), and_install]() mutable {
    const ShellHandle app = call->handle();
    // Claimed only when installing, and held until the task returns, so the slot covers both the
    // download and the install.
    std::optional<InstallSlot> slot;
    if (and_install) {
      slot.emplace(*service);
      if (!slot->claimed()) return detail::reject(std::move(*call), "another update is being installed");
      // Checked before downloading, so a program that is not an installed copy fails without
      // touching the network.
      if (auto copy = update::find_installed_copy(service->options.program); !copy)
        return detail::reject(std::move(*call), copy.error());
    }
    ProgressEvents progress{channel};
    auto verified = download_verified(*service, *resource->update.announced(), progress.chunk(), progress.finished());
    if (!verified) return detail::reject(std::move(*call), verified.error());
    auto shared = std::make_shared<const VerifiedUpdate>(std::move(*verified));
    // Installing at once neither records the verified update on the resource nor returns a number;
    // the reply is null.
    if (and_install) {
      auto installed = install_verified(*service, *shared);
      if (!installed) return detail::reject(std::move(*call), installed.error());
      return detail::reply_null(std::move(*call));
    }
    {
      // Replaces any earlier verification of the same update, so a later "install" uses the latest
      // download.
      std::lock_guard lock(resource->mutex);
      resource->verified = shared;
    }
    // Each download registers a new VerifiedResource and replies with its number.
    detail::reply_json(std::move(*call), Json(detail::resources(app).add(std::make_shared<VerifiedResource>(shared))));
  });
}

// Arguments are resolved on the calling thread; the install runs in the background under the slot.
void install_command(CommandCall call, const CommandScopes&) {
  auto service = find_service(call.handle());
  if (!service) return detail::reject(std::move(call), "the updater is not set up");
  // Either the downloaded bytes by their own number, or the update that "download" verified.
  std::shared_ptr<const VerifiedUpdate> verified;
  // A readable, non-null bytesRid takes precedence; if it names no VerifiedResource, verified
  // stays empty. A bytesRid that fails to read falls through to the else branch.
  if (auto bytes = detail::read_optional_arg<detail::ResourceId>(call, "bytesRid"); bytes && *bytes) {
    if (auto held = detail::resources(call.handle()).get<VerifiedResource>(**bytes)) verified = held->verified;
  } else {
    // updateRid is used when present and readable; otherwise the number is read from rid.
    const char* key = detail::read_optional_arg<detail::ResourceId>(call, "updateRid").value_or(std::nullopt)
                          ? "updateRid"
                          : "rid";
    auto resource = update_arg(call, key);
    if (!resource) return detail::reject(std::move(call), resource.error());
    // Copies the pointer under the lock; the install keeps the copy even if a later download
    // replaces it.
    std::lock_guard lock((*resource)->mutex);
    verified = (*resource)->verified;
  }
  // Reached when no download finished for that update, or when bytesRid named nothing held.
  if (!verified) return detail::reject(std::move(call), "the update has not been downloaded");
  start_background_task([call = std::make_shared<CommandCall>(std::move(call)), service, verified]() mutable {
    // Claimed inside the task, so of two installs that overlap, the later one is rejected.
    InstallSlot slot(*service);
    if (!slot.claimed()) return detail::reject(std::move(*call), "another update is being installed");
    auto installed = install_verified(*service, *verified);
    if (!installed) return detail::reject(std::move(*call), installed.error());
    detail::reply_null(std::move(*call));
  });
}

}  // namespace

// ---- the update API -----------------------------------------------------------------------------------------

Update Update::named(std::string version) {
  // Only the version is set; the date, notes, raw JSON and current version stay at their defaults.
  auto announced = std::make_shared<detail::AnnouncedUpdate>();
  announced->entry.version = std::move(version);
  return Update(std::move(announced));
}

// Copies of an Update share one AnnouncedUpdate, so these references stay valid while any copy
// lives.
const std::string& Update::version() const { return announced_->entry.version; }
const std::string& Update::current_version() const { return announced_->current_version; }
const std::optional<std::string>& Update::date() const { return announced_->entry.date; }
const std::optional<std::string>& Update::notes() const { return announced_->entry.notes; }
const Json& Update::raw_json() const { return announced_->entry.raw; }

// Fails until the plug-in's initialize has registered the service.
Result<Updater> open_updater(const ShellHandle& app) {
  auto service = find_service(app);
  if (!service) return fail("the updater plug-in is not registered");
  return Updater(std::move(service));
}

// The same feed request as "check", run on the caller's thread without a resource id.
Result<std::optional<Update>> check_update(const Updater& updater) {
  auto found = ask_feed(*updater.service());
  if (!found) return fail(found.error());
  return std::move(*found);
}

// Runs the whole path on the caller's thread and holds the slot from before the download until the
// install ends.
Result<void> install_update(const Updater& updater, const Update& update, const DownloadChunk& on_chunk,
                            const DownloadFinished& on_finished) {
  auto& service = *updater.service();
  InstallSlot slot(service);
  if (!slot.claimed()) return fail("another update is being installed");
  // Refused before downloading anything: a copy that is not installed cannot be replaced.
  if (auto copy = update::find_installed_copy(service.options.program); !copy) return fail(copy.error());
  auto verified = download_verified(service, *update.announced(), on_chunk, on_finished);
  if (!verified) return fail(verified.error());
  auto installed = install_verified(service, *verified);
  if (!installed) return fail(installed.error());
  return {};
}

Result<void> restart_application(const ShellHandle& app) { return request_restart(app); }

namespace plugins {

Result<UpdaterSettings> read_updater_config(const Json& entry, bool allow_plain_http_loopback) {
  auto invalid = [](std::string why) { return fail(shell::format("invalid updater configuration: {}", why)); };
  if (!entry.is_object()) return invalid("not an object");
  auto endpoints = entry.find("endpoints");
  if (endpoints == entry.end() || !endpoints->is_array() || endpoints->size() != 1 ||
      !endpoints->front().is_string())
    return invalid("\"endpoints\" must hold exactly one URL");
  auto endpoint = endpoints->front().get<std::string>();
  auto url = parse_url(endpoint);
  if (!url) return invalid(shell::format("the endpoint is not a URL: {}", url.error().to_string()));
  const bool loopback = allow_plain_http_loopback && url->scheme == "http" && url->host == "127.0.0.1";
  if ((url->scheme != "https" && !loopback) || !url->host || url->host->empty())
    return invalid("the endpoint must be an https URL");

  auto pubkey = entry.find("pubkey");
  if (pubkey == entry.end() || !pubkey->is_string()) return invalid("\"pubkey\" must be a text");
  auto key_file = minisign::decode_base64(pubkey->get<std::string>());
  if (!key_file) return invalid(shell::format("\"pubkey\" is {}", key_file.error()));
  if (auto key = minisign::parse_public_key(*key_file); !key)
    return invalid(shell::format("\"pubkey\": {}", key.error()));
  return UpdaterSettings{std::move(endpoint), std::move(*key_file)};
}

// The configuration is checked in initialize rather than here, so errors surface when the
// application starts; until then, every command rejects with "not set up".
Plugin updater(Json config, UpdaterOptions options) {
  Plugin plugin;
  plugin.name = std::string(PLUGIN_NAME);
  plugin.initialize = [config = std::move(config), options = std::move(options)](const ShellHandle& app) -> Result<void> {
    auto settings = read_updater_config(config, options.allow_plain_http_loopback);
    if (!settings) return std::unexpected(settings.error());
    const auto* context = app.context();
    // The current version comes from the context's package info, so an application without a
    // context cannot use the updater.
    if (context == nullptr) return fail("invalid updater configuration: the application has no version");
    auto key = minisign::parse_public_key(settings->public_key);
    if (!key) return fail(key.error());
    // Called ahead of the managed_state<RestartPlan> read that follows, whose plan the service
    // keeps.
    detail::restart_plan(app);
    register_managed_state<detail::UpdaterService>(app, *settings, options, *key, context->package_info.version,
                                                   managed_state<detail::RestartPlan>(app));
    // The settings are registered a second time on their own, as separate managed state.
    register_managed_state<UpdaterSettings>(app, std::move(*settings));
    // A start clears what earlier installs left behind in the copy it runs from.
    if (auto copy = update::find_installed_copy(options.program)) update::tidy_installed_copy(*copy);
    return {};
  };
  // "download" and "download_and_install" share one body and differ only in whether they install.
  plugin.commands["check"] = check_command;
  plugin.commands["download"] = [](CommandCall call, const CommandScopes& scopes) {
    download_command(std::move(call), scopes, false);
  };
  plugin.commands["download_and_install"] = [](CommandCall call, const CommandScopes& scopes) {
    download_command(std::move(call), scopes, true);
  };
  plugin.commands["install"] = install_command;
  return plugin;
}

}  // namespace plugins
}  // namespace shell
