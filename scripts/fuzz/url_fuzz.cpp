// libFuzzer target: any bytes as a URL. Parsing must not crash, and a URL that parses serialises to text that
// parses back to the same URL.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "shell/url.hpp"

namespace shell {
// The parser's only fatal error is ICU failing to start; the harness has no error reporting to hand it to.
[[noreturn]] void fatal(std::string_view message, std::source_location) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}
}  // namespace shell

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto url = shell::parse_url(input);
  if (!url) return 0;
  const std::string href = url->href();
  (void)url->origin_text();
  auto again = shell::parse_url(href);
  if (!again || again->href() != href) {
    std::fprintf(stderr, "href does not parse back to itself: %s\n", href.c_str());
    std::abort();
  }
  return 0;
}
