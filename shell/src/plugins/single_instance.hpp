#pragma once
// The hand-over between a later start of the program and the running instance, over a Unix stream socket.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/error.hpp"

namespace shell::detail {

struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
  friend bool operator==(const HandOver&, const HandOver&) = default;
};

// Limits of one hand-over: the whole message, and the number of arguments.
inline constexpr std::size_t MAX_HAND_OVER_BYTES = 1 << 20;
inline constexpr std::size_t MAX_HAND_OVER_ARGS = 4096;

// The message body: argument count, then each argument and the working directory, each as a 32-bit
// big-endian length and its bytes. The socket carries the body after its own 32-bit length.
std::expected<std::string, std::string> encode_hand_over(const HandOver& hand_over);
std::expected<HandOver, std::string> decode_hand_over(std::string_view body);

// This process's arguments as the kernel recorded them, and its working directory ("" when unknown).
HandOver own_hand_over();

std::filesystem::path single_instance_socket_path(const std::filesystem::path& runtime_dir,
                                                  const std::string& identifier);

}  // namespace shell::detail
