// Wake-ups from logind, with the test's session bus standing in for the system bus and the test owning logind's
// name on it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gtk/glib_ptr.hpp"
#include "gtk/system_wake.hpp"
#include "gtk/test_support.hpp"

namespace shell::gtk {
namespace {

GObjectPtr<GDBusConnection> private_connection(const char* address) {
  return GObjectPtr<GDBusConnection>(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr));
}

void prepare_for_sleep(GDBusConnection* connection, bool sleeping) {
  g_dbus_connection_emit_signal(connection, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                "PrepareForSleep", g_variant_new("(b)", sleeping), nullptr);
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
}

bool own_name(GDBusConnection* connection, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) return false;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  return result == 1;
}

// Runs first: the process keeps the system bus once it has connected.
TEST(SystemWakeWatch, WithoutASystemBusSaysSo) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kestrelon-test-bus", 1);
  SystemWakeWatch watch;
  auto added = watch.add([] {});
  ASSERT_FALSE(added.has_value());
  EXPECT_NE(added.error().to_string().find("the system bus is not available"), std::string::npos);
}

TEST(SystemWakeWatch, HearsOnlyLogindWaking) {
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(session, nullptr);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", session, 1);

  SystemWakeWatch watch;
  int woken = 0;
  ASSERT_TRUE(watch.add([&] { ++woken; }).has_value());
  ASSERT_TRUE(watch.add([&] { woken += 10; }).has_value());  // every observer hears it

  // One connection sends everything, so the watch receives it in this order: a wake from a peer that is not
  // logind, then, as logind, going to sleep and waking.
  auto peer = private_connection(session);
  ASSERT_NE(peer, nullptr);
  prepare_for_sleep(peer.get(), false);
  ASSERT_TRUE(own_name(peer.get(), "org.freedesktop.login1"));
  prepare_for_sleep(peer.get(), true);
  prepare_for_sleep(peer.get(), false);

  ASSERT_TRUE(testing::pump_until([&] { return woken >= 11; }, std::chrono::seconds(10)));
  EXPECT_EQ(woken, 11);
}

}  // namespace
}  // namespace shell::gtk
