#include "gtk/main_loop.hpp"

#include <memory>

namespace shell::gtk {

MainLoop::MainLoop() : owner_(std::this_thread::get_id()), loop_(g_main_loop_new(nullptr, FALSE)) {}

MainLoop::~MainLoop() { g_main_loop_unref(loop_); }

bool MainLoop::post(std::function<void()> work) {
  if (ended_.load()) return false;
  // The idle source owns the job and deletes it when it is dispatched or dropped.
  auto* job = std::make_unique<std::function<void()>>(std::move(work)).release();
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return true;
}

void MainLoop::run() {
  g_main_loop_run(loop_);
  ended_.store(true);
}

void MainLoop::quit() {
  ended_.store(true);
  g_main_loop_quit(loop_);
}

}  // namespace shell::gtk
