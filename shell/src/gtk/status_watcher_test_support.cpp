/*
 * Plays the panel's side of the status-notifier protocol for tests. A FakeStatusWatcher opens its
 * own session-bus connection, exports the watcher interface and asks for the watcher's well-known
 * name. Items that register are recorded by on_call and counted, which is what wait_registered
 * waits for. item_text, menu and click then call back to the last registered item through
 * call_item, which iterates the default main context until the reply arrives. menu turns the
 * item's dbusmenu layout into a tree of MenuEntry values.
 */
#include "gtk/status_watcher_test_support.hpp"

#include <cstring>

namespace shell::gtk::testing {
namespace {

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";

// Introspection data for the one interface registered in the constructor, which takes it as
// interfaces[0].
constexpr const char* WATCHER_XML = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>)";

// A private connection rather than the shared session bus, so closing it in the destructor drops
// the watcher's name the way a panel that exits would.
GDBusConnection* own_connection() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address == nullptr) return nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return bus;
}

// A dbusmenu layout is (ia{sv}av): the id, a property dictionary and children each boxed in a
// variant. A field keeps its MenuEntry default when its property is absent, and the borrowed "&s"
// strings are copied before the dictionary is released.
FakeStatusWatcher::MenuEntry read_entry(GVariant* layout) {
  FakeStatusWatcher::MenuEntry entry;
  g_variant_get_child(layout, 0, "i", &entry.id);
  GVariant* properties = g_variant_get_child_value(layout, 1);
  const char* text = nullptr;
  if (g_variant_lookup(properties, "label", "&s", &text)) entry.label = text;
  if (g_variant_lookup(properties, "type", "&s", &text)) entry.type = text;
  gboolean flag = TRUE;
  if (g_variant_lookup(properties, "enabled", "b", &flag)) entry.enabled = flag;
  flag = TRUE;
  if (g_variant_lookup(properties, "visible", "b", &flag)) entry.visible = flag;
  gint32 state = -1;
  if (g_variant_lookup(properties, "toggle-state", "i", &state)) entry.toggle_state = state;
  g_variant_unref(properties);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    entry.children.push_back(read_entry(child));
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  return entry;
}

}  // namespace

FakeStatusWatcher::FakeStatusWatcher() {
  bus_ = own_connection();
  if (bus_ == nullptr) return;
  node_ = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
  // `this` is the user data, so the destructor unregisters the object before the instance goes.
  static const GDBusInterfaceVTable vtable{&FakeStatusWatcher::on_call, &FakeStatusWatcher::on_get, nullptr, {}};
  registration_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable,
                                                    this, nullptr, nullptr);
  // Flag 4 is DO_NOT_QUEUE and reply 1 is primary owner, so owned_ stays false when another
  // watcher already holds the name, rather than waiting in the queue.
  GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", WATCHER_NAME, 4u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply != nullptr) {
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    owned_ = result == 1;
    g_variant_unref(reply);
  }
}

// Unregisters before closing and closes before the last unref, so no call can arrive for a freed
// instance.
FakeStatusWatcher::~FakeStatusWatcher() {
  if (bus_ == nullptr) return;
  g_dbus_connection_unregister_object(bus_, registration_);
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_dbus_node_info_unref(node_);
  g_object_unref(bus_);
}

// Runs every pending event without blocking and returns once none is ready.
void FakeStatusWatcher::pump() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// The blocking iteration could sleep forever with no traffic, hence the timer. Removing it when it
// has not fired matters because its callback writes to `late` on this stack frame; a fired timer
// has already removed itself.
bool FakeStatusWatcher::wait_registered(std::chrono::milliseconds limit, int count) {
  // A time-out source, so the wait ends on an event of its own even when nothing else happens.
  bool late = false;
  const guint timer = g_timeout_add(
      static_cast<guint>(limit.count()),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &late);
  while (registrations_ < count && !late) g_main_context_iteration(nullptr, TRUE);
  if (!late) g_source_remove(timer);
  return registrations_ >= count;
}

GVariant* FakeStatusWatcher::call_item(const std::string& path, const char* interface, const char* method,
                                       GVariant* parameters) {
  // Parameters from g_variant_new are floating; sinking and releasing them keeps the unsent call
  // from leaking.
  if (!item_ || bus_ == nullptr) {
    if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
    return nullptr;
  }
  struct Answer {
    bool done = false;
    GVariant* reply = nullptr;
  } answer;
  // The callback writes to `answer` on this stack frame, so the loop below must not return before
  // it runs. A failed or timed-out call (5000 ms) leaves reply null and drops its error.
  g_dbus_connection_call(
      bus_, item_->first.c_str(), path.c_str(), interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* answer = static_cast<Answer*>(data);
        answer->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        answer->done = true;
      },
      &answer);
  while (!answer.done) g_main_context_iteration(nullptr, TRUE);
  return answer.reply;
}

// Properties.Get replies (v). Only string and object-path values are read, so the Menu path works;
// any other type, or no item, gives an empty string.
std::string FakeStatusWatcher::item_text(const char* property) {
  if (!item_) return {};
  GVariant* reply = call_item(item_->second, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", property));
  if (reply == nullptr) return {};
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  std::string text;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return text;
}

std::vector<FakeStatusWatcher::MenuEntry> FakeStatusWatcher::menu() {
  const std::string path = item_text("Menu");
  if (path.empty()) return {};
  const char* none[] = {nullptr};
  // Parent 0 and depth -1 ask for the whole tree with every property; the reply is (u(ia{sv}av)),
  // whose child 1 is the layout.
  GVariant* reply = call_item(path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, none));
  if (reply == nullptr) return {};
  GVariant* layout = g_variant_get_child_value(reply, 1);
  auto root = read_entry(layout);
  g_variant_unref(layout);
  g_variant_unref(reply);
  // The root entry only holds the top level, so its children are the menu.
  return std::move(root.children);
}

// True once the item has answered the Event call, not once the click's action has run.
bool FakeStatusWatcher::click(int id) {
  const std::string path = item_text("Menu");
  if (path.empty()) return false;
  GVariant* reply = call_item(path, "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

void FakeStatusWatcher::on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                gpointer data) {
  auto* self = static_cast<FakeStatusWatcher*>(data);
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const char* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // An item names either its object path on the caller's connection, or a bus name of its own.
    if (service[0] == '/') self->item_ = std::pair<std::string, std::string>(sender, service);
    else self->item_ = std::pair<std::string, std::string>(service, "/StatusNotifierItem");
    ++self->registrations_;
  }
  // Every method, host registration included, gets an empty reply.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* FakeStatusWatcher::on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                    GError**, gpointer) {
  // Always claims a host, so items act as if a panel were present; any other property, including
  // the registered-items list, reads as an empty list.
  if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (std::strcmp(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

}  // namespace shell::gtk::testing
