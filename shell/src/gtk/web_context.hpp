#pragma once
// The process's web context: the application's custom scheme and the bridge's script world.
#include <functional>
#include <string>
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

class WebContext {
 public:
  // The one context of the process; the scheme is registered on first use.
  static WebContext& instance(MainLoop& loop);
  void set_scheme_handler(SchemeHandler handler, TaskRunner run_task = {});
  WebKitWebContext* get() const { return context_; }

 private:
  explicit WebContext(MainLoop& loop);
  static void on_request(WebKitURISchemeRequest* request, gpointer self);

  MainLoop& loop_;
  WebKitWebContext* context_;
  std::shared_ptr<const SchemeHandler> handler_;
  TaskRunner run_task_;
};

}  // namespace shell::gtk
