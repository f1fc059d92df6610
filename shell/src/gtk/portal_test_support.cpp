#include "gtk/portal_test_support.hpp"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

namespace shell::gtk::testing {
namespace {

constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";

constexpr const char* SHORTCUTS_XML = R"XML(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="BindShortcuts">
      <arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)XML";

// A portal without global shortcuts still answers on its other interfaces.
constexpr const char* OTHER_XML = R"XML(<node>
  <interface name="org.freedesktop.portal.Settings">
    <property name="version" type="u" access="read"/>
  </interface>
</node>)XML";

// Drops the first character unconditionally, so the sender must be a unique name: ":1.42" becomes
// "1_42".
std::string escaped_sender(const char* sender) {
  std::string text = sender + 1;  // without the leading ':'
  for (char& c : text)
    if (c == '.') c = '_';
  return text;
}

// "&s" borrows the string from `options`, so it is copied into the result before the caller unrefs
// them; a missing or non-string key gives an empty string.
std::string option_text(GVariant* options, const char* key) {
  const char* value = nullptr;
  if (!g_variant_lookup(options, key, "&s", &value)) return {};
  return value;
}

}  // namespace

// Shared by the test thread and the portal thread; `mutex` guards `owned` and `bound`, and
// `changed` wakes the constructor once `owned` is set.
struct FakePortal::State {
  Options options;
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool owned = false;
  bool stopping = false;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  struct Bound {
    std::string session;
    std::string id;
    std::string trigger;
  };
  std::vector<Bound> bound;
  std::thread thread;

  // The method reply carries the request path before the Response signal is sent only to the
  // caller on that path; response code 0 marks success.
  void answer(GDBusMethodInvocation* invocation, const std::string& sender, const std::string& token,
              GVariant* results) {
    const auto path = std::string(PORTAL_PATH) + "/request/" + escaped_sender(sender.c_str()) + "/" + token;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    g_dbus_connection_emit_signal(bus, sender.c_str(), path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", 0u, results), nullptr);
  }

  // Methods other than CreateSession are handled as BindShortcuts.
  void call(const char* sender, const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (std::string_view(method) == "CreateSession") {
      GVariant* call_options = g_variant_get_child_value(parameters, 0);
      const auto token = option_text(call_options, "handle_token");
      // For sender ":1.42" and session token "s1" this gives
      // "/org/freedesktop/portal/desktop/session/1_42/s1".
      const auto session = std::string(PORTAL_PATH) + "/session/" + escaped_sender(sender) + "/" +
                           option_text(call_options, "session_handle_token");
      g_variant_unref(call_options);
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
      return answer(invocation, sender, token, g_variant_builder_end(&results));
    }
    // BindShortcuts
    const char* session = nullptr;
    GVariant* shortcuts = nullptr;
    const char* parent = nullptr;
    GVariant* call_options = nullptr;
    // The "&" strings borrow from `parameters`, while the "@" values are new references that are
    // unreffed once the loop ends.
    g_variant_get(parameters, "(&o@a(sa{sv})&s@a{sv})", &session, &shortcuts, &parent, &call_options);
    const auto token = option_text(call_options, "handle_token");
    GVariantBuilder granted;
    g_variant_builder_init(&granted, G_VARIANT_TYPE("a(sa{sv})"));
    GVariantIter iter;
    g_variant_iter_init(&iter, shortcuts);
    const char* id = nullptr;
    GVariant* properties = nullptr;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
      const auto trigger = option_text(properties, "preferred_trigger");
      // With `grants_keys` false nothing is recorded and the granted array stays empty, so the
      // caller finds its key absent from the answer.
      if (options.grants_keys) {
        {
          // Held only for the push, because the test thread reads `bound` concurrently.
          std::lock_guard lock(mutex);
          bound.push_back({session, id, trigger});
        }
        GVariantBuilder described;
        g_variant_builder_init(&described, G_VARIANT_TYPE_VARDICT);
        // The trigger description echoes the preferred trigger.
        g_variant_builder_add(&described, "{sv}", "trigger_description", g_variant_new_string(trigger.c_str()));
        g_variant_builder_add(&granted, "(s@a{sv})", id, g_variant_builder_end(&described));
      }
      g_variant_unref(properties);
    }
    g_variant_unref(shortcuts);
    g_variant_unref(call_options);
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&granted));
    answer(invocation, sender, token, g_variant_builder_end(&results));
  }
  void run() {
    // Makes the new connection and its callbacks dispatch on this thread's context rather than the
    // test's.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // If the address or connection fails, `bus` stays null and the loop still runs. The name is
    // then never owned, so the constructor waits out its timeout and ready() stays false.
    if (address != nullptr)
      bus = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
    g_free(address);
    if (error != nullptr) g_error_free(error);
    if (bus != nullptr) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(options.offers_shortcuts ? SHORTCUTS_XML : OTHER_XML, nullptr);
      // Any property read answers version 1; there is no set-property handler.
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
            static_cast<State*>(data)->call(sender, method, parameters, invocation);
          },
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) -> GVariant* {
            return g_variant_new_uint32(1);
          },
          nullptr, {}};
      // Each XML declares exactly one interface, so index 0 is the one to export.
      g_dbus_connection_register_object(bus, PORTAL_PATH, node->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      // The name-acquired callback sets `owned` and wakes the waiting constructor; losing the name
      // is not handled.
      g_bus_own_name_on_connection(
          bus, PORTAL_NAME, G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer data) {
            auto* state = static_cast<State*>(data);
            std::lock_guard lock(state->mutex);
            state->owned = true;
            state->changed.notify_all();
          },
          nullptr, this, nullptr);
    }
    // Runs until the destructor quits the loop; the connection is closed and released afterwards
    // on this same thread.
    g_main_loop_run(loop);
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context);
  }
};

FakePortal::FakePortal(Options options) : state_(std::make_shared<State>()) {
  state_->options = options;
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  // The raw pointer stays valid because the destructor joins the thread before `state_` is
  // released.
  state_->thread = std::thread([state = state_.get()] { state->run(); });
  std::unique_lock lock(state_->mutex);
  // Returns after ten seconds even if the name is never owned; tests check ready() for that case.
  state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->owned; });
}

FakePortal::~FakePortal() {
  // The loop must be quit before joining, or join would block for ever.
  g_main_loop_quit(state_->loop);
  state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

bool FakePortal::ready() const {
  std::lock_guard lock(state_->mutex);
  return state_->owned;
}

std::vector<std::string> FakePortal::bound_triggers() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> triggers;
  for (const auto& bound : state_->bound) triggers.push_back(bound.trigger);
  return triggers;
}

// Copies the list under the lock so that signals are emitted without holding it. Each shortcut is
// broadcast on the portal path with timestamp 0 and empty options.
void FakePortal::press_bound_shortcuts() {
  std::vector<State::Bound> bound;
  {
    std::lock_guard lock(state_->mutex);
    bound = state_->bound;
  }
  for (const auto& shortcut : bound)
    for (const char* signal : {"Activated", "Deactivated"})
      g_dbus_connection_emit_signal(state_->bus, nullptr, PORTAL_PATH, "org.freedesktop.portal.GlobalShortcuts", signal,
                                    g_variant_new("(ost@a{sv})", shortcut.session.c_str(), shortcut.id.c_str(),
                                                  guint64{0}, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                    nullptr);
}

}  // namespace shell::gtk::testing
