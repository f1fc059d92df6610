#pragma once
// Callback channels: the page makes a channel and passes it in a command's arguments as {"__channel__": id};
// the native side keeps it and sends it messages, as data, in order, from any thread. A channel whose page is
// gone (reloaded, closed) drops its messages without error.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "shell/command.hpp"
#include "shell/json.hpp"

namespace shell {

namespace detail {
class ChannelState;
}

// The key of a channel argument: {"__channel__": id}.
inline constexpr std::string_view CHANNEL_KEY = "__channel__";
// How many channels the native side keeps for one page at a time.
inline constexpr std::size_t MAX_CHANNELS_PER_PAGE = 1024;

class Channel {
 public:
  explicit Channel(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}

  std::uint64_t id() const;
  const std::string& webview_label() const;
  std::uint64_t page() const;
  // Safe from any thread; messages sent from one thread arrive in the order they were sent.
  void send(const Json& message) const;

  friend bool operator==(const Channel& a, const Channel& b) { return a.state_ == b.state_; }

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

// The channel of the calling page named by the argument `key`. While the native side keeps a channel, reading the
// same id from the same page again gives the same channel. Refused when the value is no channel, or when the page
// already has MAX_CHANNELS_PER_PAGE channels kept; the error is the complete rejection text.
std::expected<Channel, std::string> read_channel_arg(const CommandCall& call, std::string_view key);

// The same for a value the caller already took out of the arguments (`what` names it in the error).
std::expected<Channel, std::string> channel_from_value(const CommandCall& call, const Json& value, std::string_view what);

}  // namespace shell
