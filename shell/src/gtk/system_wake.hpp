#pragma once
// Wake-ups from logind: its PrepareForSleep(false) signal on the system bus.
#include <gio/gio.h>

#include <functional>
#include <mutex>
#include <vector>

#include "shell/error.hpp"

namespace shell::gtk {

class SystemWakeWatch {
 public:
  SystemWakeWatch() = default;
  SystemWakeWatch(const SystemWakeWatch&) = delete;
  SystemWakeWatch& operator=(const SystemWakeWatch&) = delete;
  ~SystemWakeWatch();

  // Connects to the system bus on first use. Observers run on the thread of the default main context.
  Result<void> add(std::function<void()> observer);

 private:
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer self);

  std::mutex mutex_;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  std::vector<std::function<void()>> observers_;
};

}  // namespace shell::gtk
