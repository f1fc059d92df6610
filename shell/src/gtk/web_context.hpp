#pragma once
// The process's web context: the application's custom scheme and the bridge's script world.
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <webkit2/webkit2.h>

#include "shell/command.hpp"

namespace shell::gtk {

class MainLoop;

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
};

// Answers one request of the custom scheme (given its whole URI). Runs wherever `run_task` puts it.
using SchemeHandler = std::function<SchemeResponse(const std::string& uri)>;
// Runs a task off the main thread; when empty, requests are answered on the main thread.
using TaskRunner = std::function<void(std::function<void()>)>;
// Takes one request for the bridge's path of the scheme, on the main thread, with what follows that path (the
// bridge itself takes requests on its path only).
using BridgeDoor = std::function<void(WebKitURISchemeRequest* request, std::string_view rest_of_path)>;

// Answers a request of the scheme; main thread.
void finish_scheme_request(WebKitURISchemeRequest* request, SchemeResponse response);

// What the bridge's door has seen, for tests.
struct BridgeDoorCounts {
  std::size_t refused = 0;
  std::size_t bodies_read = 0;
};

class WebContext {
 public:
  // The one context of the process; the scheme is registered on first use.
  static WebContext& instance(MainLoop& loop);
  void set_scheme_handler(SchemeHandler handler, TaskRunner run_task = {});
  WebKitWebContext* get() const { return context_; }

  // The bridge's requests of a web view go to its door; main thread. A request of any other web view, or
  // of none, is refused without its body being read.
  void open_bridge_door(WebKitWebView* view, BridgeDoor door);
  void close_bridge_door(WebKitWebView* view);
  void refuse_bridge_request(WebKitURISchemeRequest* request);
  void count_body_read() { ++door_counts_.bodies_read; }
  const BridgeDoorCounts& bridge_door_counts() const { return door_counts_; }

  // A page of a web view has loaded; main thread. After the process's first, the memory that start-up used
  // and freed goes back to the system.
  void page_loaded();

 private:
  explicit WebContext(MainLoop& loop);
  static void on_request(WebKitURISchemeRequest* request, gpointer self);
  bool to_bridge_door(WebKitURISchemeRequest* request, const std::string& uri);

  MainLoop& loop_;
  WebKitWebContext* context_;
  std::shared_ptr<const SchemeHandler> handler_;
  TaskRunner run_task_;
  std::map<WebKitWebView*, BridgeDoor> doors_;  // main thread
  BridgeDoorCounts door_counts_;                // main thread
  bool start_up_memory_returned_ = false;       // main thread
};

}  // namespace shell::gtk
