#pragma once
// Text with "{}" placeholders filled in order ("{{" and "}}" stand for braces). The toolchain's standard
// library has no std::format yet; this covers what the system's messages need.
#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace shell {

namespace detail {

inline void append_text(std::string& out, std::string_view text) { out.append(text); }
inline void append_text(std::string& out, const std::string& text) { out.append(text); }
inline void append_text(std::string& out, const char* text) { out.append(text); }
inline void append_text(std::string& out, char c) { out.push_back(c); }
inline void append_text(std::string& out, bool value) { out.append(value ? "true" : "false"); }

template <class T>
  requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
void append_text(std::string& out, T value) {
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

template <class T>
  requires std::floating_point<T>
void append_text(std::string& out, T value) {
  char buffer[32];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

// Appends the pattern up to its next placeholder; false when none is left.
bool append_until_placeholder(std::string& out, std::string_view& pattern);

}  // namespace detail

template <class... Args>
std::string format(std::string_view pattern, const Args&... args) {
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(Args));
  auto fill = [&](const auto& arg) {
    if (detail::append_until_placeholder(out, pattern)) detail::append_text(out, arg);
  };
  (fill(args), ...);
  while (detail::append_until_placeholder(out, pattern)) {
    // More placeholders than arguments: they stay empty.
  }
  return out;
}

}  // namespace shell
