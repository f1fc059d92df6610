#pragma once
#include <cstdint>
#include <string>

namespace shell {

// Who made a command call, as the backend saw it — never as the page claims.
struct Caller {
  std::string window_label{};
  std::string webview_label{};
  std::string url{};  // the calling page's URL
  // The document that called: each page load in a web view gets a new number, so what a page made dies with it.
  std::uint64_t page = 0;
};

}  // namespace shell
