#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "shell/caller.hpp"
#include "shell/json.hpp"
#include "shell/json_reader.hpp"

namespace shell {

class ShellHandle;
using Bytes = std::vector<std::uint8_t>;

// What a command call carries: named JSON arguments, or raw bytes.
using CommandBody = std::variant<Json, Bytes>;

// A reply: a JSON value, raw bytes, or a rejection (an error text the page's promise is rejected with).
struct Rejection {
  std::string text;
};
using Reply = std::variant<Json, Bytes, Rejection>;

namespace detail {
class ReplyChannel;
}

// One call from a web view. Move-only; answered exactly once through reply_command. A call that is
// destroyed unanswered is rejected so the page's promise never hangs.
class CommandCall {
 public:
  CommandCall(std::string name, CommandBody body, Caller caller, ShellHandle handle,
              std::shared_ptr<detail::ReplyChannel> channel);
  CommandCall(CommandCall&&) noexcept;
  CommandCall& operator=(CommandCall&&) noexcept;
  CommandCall(const CommandCall&) = delete;
  CommandCall& operator=(const CommandCall&) = delete;
  ~CommandCall();

  const std::string& name() const { return name_; }
  const CommandBody& body() const { return body_; }
  const Caller& caller() const { return caller_; }
  const ShellHandle& handle() const;
  bool answered() const;

 private:
  friend void reply_command(CommandCall&& call, Reply reply);
  std::string name_;
  CommandBody body_;
  Caller caller_;
  std::unique_ptr<ShellHandle> handle_;
  std::shared_ptr<detail::ReplyChannel> channel_;
};

// Answers the call; it is consumed.
void reply_command(CommandCall&& call, Reply reply);

namespace detail {
std::string missing_key_cause(std::string_view command, std::string_view key);
std::string bytes_payload_cause(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause);
}  // namespace detail

// Reads one named argument of the call. The error is the complete rejection text:
// "invalid args `{key}` for command `{command}`: {cause}".
template <class T>
std::expected<T, std::string> read_command_arg(const CommandCall& call, std::string_view key) {
  const auto* object = std::get_if<Json>(&call.body());
  if (object == nullptr)
    return std::unexpected(
        detail::invalid_args_text(key, call.name(), detail::bytes_payload_cause(call.name(), key)));
  auto found = object->is_object() ? object->find(key) : object->end();
  if (found == object->end())
    return std::unexpected(
        detail::invalid_args_text(key, call.name(), detail::missing_key_cause(call.name(), key)));
  auto value = read_json<T>(*found);
  if (!value) return std::unexpected(detail::invalid_args_text(key, call.name(), value.error()));
  return value;
}

}  // namespace shell
