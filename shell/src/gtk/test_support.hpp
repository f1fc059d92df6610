#pragma once
// Helpers for tests that drive real windows: pumping the loop and running script in a page.
#include <chrono>
#include <atomic>
#include <functional>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "shell/json.hpp"

namespace shell::gtk::testing {

// Iterates the default main context until `done` holds or the time is up; false on time-out.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
void pump_for(std::chrono::milliseconds duration);

// The children of a container widget, in order.
std::vector<GtkWidget*> children(GtkWidget* container);

// Runs an async function body in the page world (or the named world) and waits for its settled result.
// A rejection or an exception comes back as {"error": text}; a time-out as {"error": "timeout"}.
Json run_page_script(WebKitWebView* view, const std::string& body, const char* world = nullptr,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

// A page of another origin: one HTML document served on 127.0.0.1 by a thread of its own.
class LoopbackPage {
 public:
  explicit LoopbackPage(std::string html);
  ~LoopbackPage();
  LoopbackPage(const LoopbackPage&) = delete;
  LoopbackPage& operator=(const LoopbackPage&) = delete;
  std::string url() const;

 private:
  void serve();
  std::string html_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace shell::gtk::testing
