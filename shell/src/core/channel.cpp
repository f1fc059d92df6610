/*
 * Gives commands callback channels to web pages. channel_from_value accepts only an object whose
 * single member is the channel key holding a non-negative integer. It then asks the application's
 * ChannelRegistry, kept as managed state, for the ChannelState of that web view, page and id. The
 * registry holds states only weakly, so a channel lives as long as some Channel shares it, and a
 * state's destructor asks the registry to drop its entry. ChannelState::send serialises a message
 * and hands it to the matching web view, directly on the main thread or through the main thread's
 * queue from other threads.
 */
#include "shell/channel.hpp"

#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "core/app_state.hpp"
#include "shell/format.hpp"

namespace shell {
namespace detail {

class ChannelRegistry;

class ChannelState {
 public:
  ChannelState(std::weak_ptr<AppState> app, std::weak_ptr<ChannelRegistry> registry, std::string webview_label,
               std::uint64_t page, std::uint64_t id)
      : app_(std::move(app)),
        registry_(std::move(registry)),
        webview_label_(std::move(webview_label)),
        page_(page),
        id_(id) {}
  ChannelState(const ChannelState&) = delete;
  ChannelState& operator=(const ChannelState&) = delete;
  ~ChannelState();

  std::uint64_t id() const { return id_; }
  std::uint64_t page() const { return page_; }
  const std::string& webview_label() const { return webview_label_; }

  // Does nothing once the application is gone. dump with error_handler_t::replace substitutes
  // invalid UTF-8 instead of throwing.
  void send(const Json& message) const {
    auto app = app_.lock();
    if (!app) return;
    ShellHandle handle(app);
    auto text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    // On the main thread the message goes out immediately, ahead of anything already queued.
    if (in_main_thread(handle)) return deliver(handle, text);
    // The main thread runs its queue in order, so one thread's messages keep their order. The queued work holds
    // the application weakly: the application owns its queue.
    (void)post_to_main_thread(handle, [weak = app_, label = webview_label_, page = page_, id = id_,
                                       text = std::move(text)] {
      // The work copies label, page and id, so it does not need this ChannelState to still exist
      // when it runs.
      if (auto app = weak.lock()) deliver_to(ShellHandle(std::move(app)), label, page, id, text);
    });
  }

 private:
  void deliver(const ShellHandle& app, const std::string& text) const {
    deliver_to(app, webview_label_, page_, id_, text);
  }
  // Searches a snapshot of the windows for the web view with this label; the first match gets the
  // message. With no match the message is dropped without a report.
  static void deliver_to(const ShellHandle& app, const std::string& label, std::uint64_t page, std::uint64_t id,
                         const std::string& text) {
    for (const auto& window : app.state().window_snapshot()) {
      auto webview = window->webview();
      if (webview && webview->label() == label) return webview->send_to_channel(page, id, text);
    }
  }

  std::weak_ptr<AppState> app_;
  std::weak_ptr<ChannelRegistry> registry_;
  std::string webview_label_;
  std::uint64_t page_;
  std::uint64_t id_;
};

// The channels the native side keeps, per page, so reading one id twice gives one channel and a page cannot make
// the native side keep an unbounded number of them.
class ChannelRegistry : public std::enable_shared_from_this<ChannelRegistry> {
 public:
  using Key = std::tuple<std::string, std::uint64_t, std::uint64_t>;  // web view, page, channel

  // Returns the live state for (web view, page, id) when there is one. Otherwise it prunes this
  // web view's entries, checks the limit and adds a new state.
  std::expected<std::shared_ptr<ChannelState>, std::string> find_or_add(const ShellHandle& app, const Caller& caller,
                                                                        std::uint64_t id) {
    std::vector<std::shared_ptr<ChannelState>> released;  // destroyed after the lock
    std::lock_guard lock(mutex_);
    Key key{caller.webview_label, caller.page, id};
    // An entry whose state has expired falls through and is replaced below.
    if (auto found = channels_.find(key); found != channels_.end())
      if (auto state = found->second.lock()) return state;
    // Channels of the web view's earlier pages, and ones nobody keeps any more, go.
    std::size_t live = 0;
    // Keys sort by label first, so lower_bound at (label, 0, 0) starts at this web view's first
    // entry, and the loop stops at the next label. Example: entries for page 3 when page 4 calls
    // are all erased, so live counts only page 4's live channels.
    for (auto it = channels_.lower_bound(Key{caller.webview_label, 0, 0});
         it != channels_.end() && std::get<0>(it->first) == caller.webview_label;) {
      if (std::get<1>(it->first) != caller.page || it->second.expired()) {
        it = channels_.erase(it);
        continue;
      }
      ++live;
      ++it;
    }
    // The count is taken before adding, so a page holds at most MAX_CHANNELS_PER_PAGE live
    // channels.
    if (live >= MAX_CHANNELS_PER_PAGE)
      return std::unexpected(shell::format("too many callback channels: a page may have {} at a time",
                                           MAX_CHANNELS_PER_PAGE));
    auto state = std::make_shared<ChannelState>(app.state().self, weak_from_this(), caller.webview_label,
                                                caller.page, id);
    channels_[key] = state;
    return state;
  }

  // Erases only an expired entry, so a destructor running after its key was reused leaves the new
  // live channel registered.
  void forget(const Key& key) {
    std::lock_guard lock(mutex_);
    auto found = channels_.find(key);
    if (found != channels_.end() && found->second.expired()) channels_.erase(found);
  }

 private:
  std::mutex mutex_;
  std::map<Key, std::weak_ptr<ChannelState>> channels_;
};

ChannelState::~ChannelState() {
  // If the registry is already gone, there is nothing to forget.
  if (auto registry = registry_.lock()) registry->forget({webview_label_, page_, id_});
}

namespace {
// Registers an empty registry on first use. The first registration of a type wins, so callers that
// both find it absent still read back the same registry.
std::shared_ptr<ChannelRegistry> channel_registry(const ShellHandle& app) {
  if (auto registry = managed_state<ChannelRegistry>(app)) return registry;
  register_managed_state<ChannelRegistry>(app);
  return managed_state<ChannelRegistry>(app);
}
}  // namespace

}  // namespace detail

std::uint64_t Channel::id() const { return state_->id(); }
const std::string& Channel::webview_label() const { return state_->webview_label(); }
std::uint64_t Channel::page() const { return state_->page(); }
void Channel::send(const Json& message) const { state_->send(message); }

std::expected<Channel, std::string> channel_from_value(const CommandCall& call, const Json& value,
                                                       std::string_view what) {
  // find is only called on objects; other values use end(), and the check below rejects them.
  const auto found = value.is_object() ? value.find(CHANNEL_KEY) : value.end();
  // For example, an object holding only the channel key with 5 gives id 5; a negative value, a
  // non-integer or any extra member is refused.
  if (!value.is_object() || found == value.end() || !found->is_number_integer() || found->get<std::int64_t>() < 0 ||
      value.size() != 1)
    return std::unexpected(shell::format("invalid args `{}` for command `{}`: expected a callback channel",
                                         what, call.name()));
  // The web view label and page come from the call's caller, not from the argument.
  auto state = detail::channel_registry(call.handle())->find_or_add(call.handle(), call.caller(),
                                                                     found->get<std::uint64_t>());
  if (!state) return std::unexpected(std::move(state.error()));
  return Channel(std::move(*state));
}

std::expected<Channel, std::string> read_channel_arg(const CommandCall& call, std::string_view key) {
  // The error texts name key as the argument.
  auto value = read_command_arg<Json>(call, key);
  if (!value) return std::unexpected(std::move(value.error()));
  return channel_from_value(call, *value, key);
}

}  // namespace shell
