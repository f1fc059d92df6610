#pragma once
// Listeners that a page registers with a plug-in ("register_listener" / "remove_listener"): an event name and the
// channel that hears it. A page's listeners go when a new page is loaded in its web view.
#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/plugin_support.hpp"
#include "shell/channel.hpp"

namespace shell::detail {

class PluginListeners {
 public:
  // {event, handler: channel} → the listener's id (its channel's id).
  void register_command(CommandCall call) {
    auto event = read_command_arg<std::string>(call, "event");
    if (!event) return reject(std::move(call), event.error());
    auto channel = read_channel_arg(call, "handler");
    if (!channel) return reject(std::move(call), channel.error());
    const auto id = channel->id();
    {
      std::lock_guard lock(mutex_);
      for (auto& [name, channels] : listeners_)
        std::erase_if(channels, [&](const Channel& kept) {
          return kept.webview_label() == channel->webview_label() && kept.page() != channel->page();
        });
      auto& channels = listeners_[*event];
      if (std::ranges::find(channels, *channel) == channels.end()) channels.push_back(std::move(*channel));
    }
    reply_json(std::move(call), Json(id));
  }

  // {event, channelId}: the calling page's listener goes; removing one that is not there changes nothing.
  void remove_command(CommandCall call) {
    auto event = read_command_arg<std::string>(call, "event");
    if (!event) return reject(std::move(call), event.error());
    auto id = read_command_arg<std::uint64_t>(call, "channelId");
    if (!id) return reject(std::move(call), id.error());
    {
      std::lock_guard lock(mutex_);
      if (auto found = listeners_.find(*event); found != listeners_.end())
        std::erase_if(found->second, [&](const Channel& kept) {
          return kept.id() == *id && kept.webview_label() == call.caller().webview_label &&
                 kept.page() == call.caller().page;
        });
    }
    reply_null(std::move(call));
  }

  // Every listener of the event hears the payload.
  void trigger(const std::string& event, const Json& payload) const {
    std::vector<Channel> channels;
    {
      std::lock_guard lock(mutex_);
      if (auto found = listeners_.find(event); found != listeners_.end()) channels = found->second;
    }
    for (const auto& channel : channels) channel.send(payload);
  }

  std::size_t count(const std::string& event) const {
    std::lock_guard lock(mutex_);
    auto found = listeners_.find(event);
    return found == listeners_.end() ? 0 : found->second.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Channel>> listeners_;
};

}  // namespace shell::detail
