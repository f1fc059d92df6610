#pragma once
#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The error of a framework operation. It keeps the chain of errors that caused it, outermost first,
// so an error report can show every layer.
class ShellError {
 public:
  explicit ShellError(std::string message) : message_(std::move(message)) {}
  ShellError(std::string message, ShellError source)
      : message_(std::move(message)), source_(std::make_shared<ShellError>(std::move(source))) {}

  const std::string& message() const { return message_; }
  // The error this one wraps, if any.
  const ShellError* source() const { return source_.get(); }
  // This error's message followed by each source's message.
  std::vector<std::string> chain() const;
  // What users and logs see: the outermost message.
  const std::string& to_string() const { return message_; }

 private:
  std::string message_;
  std::shared_ptr<const ShellError> source_;
};

template <class T>
using Result = std::expected<T, ShellError>;

inline std::unexpected<ShellError> fail(std::string message) {
  return std::unexpected(ShellError(std::move(message)));
}

// A broken expectation: one report (thread, place, message) on standard error, handed to the error-reporting
// client when one runs, then abort. Nothing unwinds.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace shell
