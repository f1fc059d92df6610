/*
 * Calls every registered observer when logind announces that the system has woken. The first
 * successful add connects to the system bus and subscribes to PrepareForSleep, and later adds only
 * append. The signal callback ignores going-to-sleep signals and runs the observers from a copy of
 * the list taken under the mutex.
 */
#include "gtk/system_wake.hpp"

#include "gtk/glib_ptr.hpp"
#include "shell/format.hpp"

namespace shell::gtk {

SystemWakeWatch::~SystemWakeWatch() {
  // A null bus means no add ever connected, so there is no subscription to drop and no connection
  // to release.
  if (bus_ == nullptr) return;
  g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  g_object_unref(bus_);
}

Result<void> SystemWakeWatch::add(std::function<void()> observer) {
  std::lock_guard lock(mutex_);
  if (bus_ == nullptr) {
    GError* raw_error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw_error);
    GErrorPtr error(raw_error);
    // On failure bus_ stays null, so the next add tries to connect again.
    if (bus == nullptr)
      return fail(shell::format("the system bus is not available: {}", error ? error->message : "unknown error"));
    bus_ = bus;
    // Only logind itself is heard: the sender must be the current owner of its name.
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &SystemWakeWatch::on_signal, this, nullptr);
  }
  observers_.push_back(std::move(observer));
  return {};
}

void SystemWakeWatch::on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean going_to_sleep = TRUE;
  g_variant_get(parameters, "(b)", &going_to_sleep);
  if (going_to_sleep) return;
  auto* self = static_cast<SystemWakeWatch*>(data);
  std::vector<std::function<void()>> observers;
  {
    std::lock_guard lock(self->mutex_);
    // The list is copied under the lock and run outside it, so an observer may call add without
    // deadlocking on the mutex.
    observers = self->observers_;
  }
  for (const auto& observer : observers) observer();
}

}  // namespace shell::gtk
