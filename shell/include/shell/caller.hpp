#pragma once
#include <string>

namespace shell {

// Who made a command call, as the backend saw it — never as the page claims.
struct Caller {
  std::string window_label{};
  std::string webview_label{};
  std::string url{};  // the calling page's URL
};

}  // namespace shell
