// libFuzzer target: any bytes as what a connection sends to the loopback HTTP server. Reading the head must not
// crash, finds the same end whether the bytes arrive at once or in pieces, and a head that is accepted has a
// target of visible ASCII without "#", '"', "<" or ">", and a well-formed version.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "net/http_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The server never looks past its bound.
  const std::string_view received(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 8 * 1024));
  const std::size_t end = shell::detail::find_head_end(received);
  // The same bytes in pieces of seven, each search resuming where the last stopped.
  std::size_t pieces_end = std::string_view::npos;
  for (std::size_t size = 7, searched = 0; pieces_end == std::string_view::npos; size += 7) {
    const std::string_view arrived = received.substr(0, size);
    pieces_end = shell::detail::find_head_end(arrived, searched);
    searched = arrived.size();
    if (size >= received.size()) break;
  }
  if (pieces_end != end) {
    std::fprintf(stderr, "a head that arrives in pieces ends elsewhere\n");
    std::abort();
  }
  if (end == std::string_view::npos) return 0;
  if (end > received.size()) std::abort();
  auto head = shell::detail::parse_request_head(received.substr(0, end));
  if (!head) return 0;
  const bool visible = std::all_of(head->target.begin(), head->target.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f &&
           std::string_view("#\"<>").find(c) == std::string_view::npos;
  });
  if (head->target.empty() || !visible || (head->version != "HTTP/1.1" && head->version != "HTTP/1.0")) {
    std::fprintf(stderr, "accepted a head it should refuse\n");
    std::abort();
  }
  return 0;
}
