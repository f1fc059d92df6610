#pragma once
#include <atomic>
#include <functional>
#include <thread>

#include <glib.h>

namespace shell::gtk {

// The GLib main loop of the default context, bound to the thread that made it.
class MainLoop {
 public:
  MainLoop();
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Queues work for the loop's thread (never runs it inline); false once the loop has ended.
  // Work queued before run() waits for it.
  bool post(std::function<void()> work);
  bool in_main_thread() const { return std::this_thread::get_id() == owner_; }
  // Runs until quit(); afterwards post() refuses.
  void run();
  void quit();
  bool ended() const { return ended_.load(); }

 private:
  std::thread::id owner_;
  GMainLoop* loop_;
  std::atomic<bool> ended_{false};
};

}  // namespace shell::gtk
