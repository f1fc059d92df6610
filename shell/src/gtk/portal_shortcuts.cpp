/*
 * Binds global hot keys through the desktop portal's GlobalShortcuts interface on the session bus.
 * open() takes the session bus connection and reads the interface's "version" property to confirm
 * the portal offers it, then hands the connection to Impl. Each bind() creates a portal session of
 * its own with CreateSession, subscribes to Activated and Deactivated, and asks BindShortcuts for
 * one shortcut. Both portal calls go through call_with_request, which blocks until the request's
 * Response signal or a timeout. A granted binding is kept in Impl; destroying Impl unsubscribes
 * its signals and asks the portal to close its session.
 */
#include "gtk/portal_shortcuts.hpp"

#include <gio/gio.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "gtk/glib_ptr.hpp"
#include "gtk/hotkeys.hpp"
#include "shell/format.hpp"
#include "shell/log.hpp"

namespace shell::gtk {
namespace {

constexpr std::string_view LOG_TARGET = "shell::gtk::hotkeys";
constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* SHORTCUTS_INTERFACE = "org.freedesktop.portal.GlobalShortcuts";
// Limits each synchronous call, which returns only a request handle or a property, not the user's
// answer.
constexpr gint CALL_TIMEOUT_MS = 5000;
// Binding may wait for the user to confirm the key in a dialog of the desktop.
constexpr guint ANSWER_TIMEOUT_MS = 60000;
// The portal's answer codes of a request.
constexpr guint32 RESPONSE_SUCCESS = 0;
// Any other nonzero response is reported as the portal ending the request.
constexpr guint32 RESPONSE_CANCELLED = 1;

struct GVariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GMainContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};

// A null error still yields a message, so failure texts never format a null pointer.
std::string error_text(GError* error) { return error != nullptr ? error->message : "unknown error"; }

// A text or object-path entry of a result dictionary.
std::optional<std::string> lookup_text(GVariant* dictionary, const char* key) {
  GVariantPtr value(g_variant_lookup_value(dictionary, key, nullptr));
  // A missing key or a value of any other type gives nullopt, so callers need not check types.
  if (!value) return std::nullopt;
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) &&
      !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH))
    return std::nullopt;
  return std::string(g_variant_get_string(value.get(), nullptr));
}

// Filled in on the waiting thread. `arrived` stops later Response signals from replacing the first
// one; `timed_out` is set by the timeout source.
struct Answer {
  bool arrived = false;
  bool timed_out = false;
  guint32 response = 0;
  GVariantPtr results;
};

// Calls a portal method that answers later through a request object, and waits for that answer. The wait runs
// a context of its own, so no other work of the main loop runs meanwhile.
std::expected<GVariantPtr, PortalFailure> call_with_request(GDBusConnection* bus, const char* method,
                                                            GVariant* parameters, const std::string& token) {
  // Sinking the floating parameters gives this function a reference, so they are released on every
  // return path.
  GVariantPtr owned_parameters(g_variant_ref_sink(parameters));
  // The request's path is known before the call, so its answer cannot arrive before we listen.
  std::string sender = g_dbus_connection_get_unique_name(bus) + 1;
  for (char& c : sender)
    if (c == '.') c = '_';
  const std::string expected_path = shell::format("{}/request/{}/{}", PORTAL_PATH, sender, token);

  std::unique_ptr<GMainContext, GMainContextUnref> context(g_main_context_new());
  // The private context must be the thread default before subscribing, because GDBus delivers the
  // signals to the context that was current at subscribe time.
  g_main_context_push_thread_default(context.get());
  Answer answer;
  auto on_response = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* values,
                        gpointer data) {
    auto* answer = static_cast<Answer*>(data);
    // Ignores a second Response, and any Response whose body is not a code plus a dictionary.
    if (answer->arrived || !g_variant_is_of_type(values, G_VARIANT_TYPE("(ua{sv})"))) return;
    GVariant* results = nullptr;
    // "@a{sv}" hands over a reference to the dictionary, which `results` then owns.
    g_variant_get(values, "(u@a{sv})", &answer->response, &results);
    answer->results.reset(results);
    answer->arrived = true;
  };
  std::vector<guint> subscriptions;
  auto listen = [&](const char* path) {
    subscriptions.push_back(g_dbus_connection_signal_subscribe(bus, PORTAL_NAME, "org.freedesktop.portal.Request",
                                                               "Response", path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                               on_response, &answer, nullptr));
  };
  listen(expected_path.c_str());

  GError* raw_error = nullptr;
  GVariantPtr reply(g_dbus_connection_call_sync(bus, PORTAL_NAME, PORTAL_PATH, SHORTCUTS_INTERFACE, method,
                                                owned_parameters.get(), G_VARIANT_TYPE("(o)"),
                                                G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &raw_error));
  GErrorPtr error(raw_error);
  if (reply) {
    const char* handle = nullptr;
    g_variant_get(reply.get(), "(&o)", &handle);
    // Listens on the returned handle as well, keeping the first subscription in case that path is
    // answered too.
    if (expected_path != handle) listen(handle);  // an older portal chose its own path
    // The answer's timeout starts only after the call has returned a handle.
    GSource* timeout = g_timeout_source_new(ANSWER_TIMEOUT_MS);
    g_source_set_callback(
        timeout,
        [](gpointer data) -> gboolean {
          static_cast<Answer*>(data)->timed_out = true;
          return G_SOURCE_REMOVE;
        },
        &answer, nullptr);
    g_source_attach(timeout, context.get());
    while (!answer.arrived && !answer.timed_out) g_main_context_iteration(context.get(), TRUE);
    // Destroying the source first means its callback can no longer touch `answer`, which lives on
    // this stack frame.
    g_source_destroy(timeout);
    g_source_unref(timeout);
  }
  // Runs on success and on failure, before the context is popped, so no callback fires after this
  // frame returns.
  for (guint subscription : subscriptions) g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_main_context_pop_thread_default(context.get());

  if (!reply) return std::unexpected(PortalFailure{true, shell::format("the desktop portal refused {}: {}", method,
                                                                       error_text(error.get()))});
  if (!answer.arrived)
    return std::unexpected(PortalFailure{true, shell::format("the desktop portal did not answer {}", method)});
  if (answer.response == RESPONSE_CANCELLED)
    return std::unexpected(PortalFailure{true, shell::format("the user declined {}", method)});
  if (answer.response != RESPONSE_SUCCESS)
    return std::unexpected(PortalFailure{true, shell::format("the desktop portal ended {}", method)});
  return std::move(answer.results);
}

// Builds the options dictionary. The same token is used as the request's handle token and, for
// CreateSession, as the session token.
GVariant* token_options(const std::string& token, bool with_session_token) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  if (with_session_token)
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(token.c_str()));
  return g_variant_builder_end(&options);
}

}  // namespace

// Builds the portal's trigger text. An unnamed key gives an empty string. Modifiers always come in
// the order CTRL, LOGO, ALT, SHIFT, so Control+Shift with a key named "F5" gives "CTRL+SHIFT+F5".
std::string portal_trigger(const Hotkey& hotkey) {
  auto key = hotkey_key_name(hotkey.key_code);
  if (!key) return {};
  std::string trigger;
  if (hotkey.modifiers & modifiers::CONTROL) trigger += "CTRL+";
  if (hotkey.modifiers & modifiers::SUPER) trigger += "LOGO+";
  if (hotkey.modifiers & modifiers::ALT) trigger += "ALT+";
  if (hotkey.modifiers & modifiers::SHIFT) trigger += "SHIFT+";
  return trigger + *key;
}

// Holds the bus connection and every granted binding. Each binding is heap-allocated because its
// address is the user data of its signal subscriptions and must not move when the vector grows.
struct PortalShortcuts::Impl {
  struct Binding {
    std::string session;
    std::string id;
    std::function<void(HotkeyState)> event;
    std::vector<guint> subscriptions;
  };

  GObjectPtr<GDBusConnection> bus;
  unsigned next_token = 0;
  std::vector<std::unique_ptr<Binding>> bindings;

  // Increments before formatting, so the first token is "kestrelon1". Each call returns a new
  // token, so request paths within one Impl never repeat.
  std::string token() { return shell::format("kestrelon{}", ++next_token); }

  // Close is sent asynchronously with no reply handler, so destruction does not wait on the
  // portal.
  ~Impl() {
    for (const auto& binding : bindings) {
      for (guint subscription : binding->subscriptions) g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
      g_dbus_connection_call(bus.get(), PORTAL_NAME, binding->session.c_str(), "org.freedesktop.portal.Session",
                             "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
  }
};

PortalShortcuts::PortalShortcuts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PortalShortcuts::~PortalShortcuts() = default;

// The version is read only to learn whether the portal answers for the interface; its value is not
// used.
std::expected<std::unique_ptr<PortalShortcuts>, PortalFailure> PortalShortcuts::open() {
  GError* raw_error = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
  GErrorPtr error(raw_error);
  if (!bus) return std::unexpected(PortalFailure{true, shell::format("no session bus: {}", error_text(error.get()))});
  raw_error = nullptr;
  GVariantPtr version(g_dbus_connection_call_sync(
      bus.get(), PORTAL_NAME, PORTAL_PATH, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", SHORTCUTS_INTERFACE, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      CALL_TIMEOUT_MS, nullptr, &raw_error));
  error.reset(raw_error);
  if (!version)
    return std::unexpected(
        PortalFailure{true, shell::format("the desktop portal offers no global shortcuts: {}", error_text(error.get()))});
  auto impl = std::make_unique<Impl>();
  impl->bus = std::move(bus);
  return std::make_unique<PortalShortcuts>(std::move(impl));
}

std::expected<void, PortalFailure> PortalShortcuts::bind(const Hotkey& hotkey, std::function<void(HotkeyState)> event) {
  const auto trigger = portal_trigger(hotkey);
  // An unnamed key fails before any bus traffic.
  if (trigger.empty())
    return std::unexpected(PortalFailure{false, shell::format("the key with code {} cannot be bound", hotkey.key_code)});
  GDBusConnection* bus = impl_->bus.get();

  // Each hot key gets a portal session of its own, created with a fresh token.
  const auto session_token = impl_->token();
  auto created = call_with_request(bus, "CreateSession", g_variant_new("(@a{sv})", token_options(session_token, true)),
                                   session_token);
  if (!created) return std::unexpected(created.error());
  auto session = lookup_text(created->get(), "session_handle");
  // The handle is later used as an object path, so a value that is not a valid path is refused
  // here.
  if (!session || !g_variant_is_object_path(session->c_str()))
    return std::unexpected(PortalFailure{true, "the desktop portal gave no shortcut session"});

  auto binding = std::make_unique<Impl::Binding>();
  binding->session = *session;
  // A hot key with id 7 is bound as "hotkey-7"; signals are matched by this id.
  binding->id = shell::format("hotkey-{}", hotkey.id);
  binding->event = std::move(event);

  // Listen before binding: a subscription to the portal's well-known name drops signals until its owner is
  // looked up, and that look-up is answered before the bind only when it is asked first.
  auto on_signal = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                      GVariant* values, gpointer data) {
    auto* binding = static_cast<Impl::Binding*>(data);
    // Activated and Deactivated carry the session, the shortcut id, a timestamp and options; any
    // other shape is ignored.
    if (!g_variant_is_of_type(values, G_VARIANT_TYPE("(osta{sv})"))) return;
    const char* session = nullptr;
    const char* id = nullptr;
    g_variant_get(values, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
    // All sessions' signals arrive on the same path, so each binding takes only those naming its
    // own session and id.
    if (binding->session != session || binding->id != id) return;
    binding->event(std::string_view(signal) == "Activated" ? HotkeyState::Pressed : HotkeyState::Released);
  };
  for (const char* signal : {"Activated", "Deactivated"})
    binding->subscriptions.push_back(g_dbus_connection_signal_subscribe(
        bus, PORTAL_NAME, SHORTCUTS_INTERFACE, signal, PORTAL_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal,
        binding.get(), nullptr));
  // Must run before `binding` is dropped on a failure path, since the subscriptions point at it.
  const auto stop_listening = [&] {
    for (guint subscription : binding->subscriptions) g_dbus_connection_signal_unsubscribe(bus, subscription);
  };

  GVariantBuilder shortcuts;
  g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string("Show the application window"));
  g_variant_builder_add(&properties, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
  // Sends a single shortcut entry and an empty parent window identifier.
  g_variant_builder_add(&shortcuts, "(s@a{sv})", binding->id.c_str(), g_variant_builder_end(&properties));
  const auto bind_token = impl_->token();
  auto bound = call_with_request(bus, "BindShortcuts",
                                 g_variant_new("(@oa(sa{sv})s@a{sv})", g_variant_new_object_path(session->c_str()),
                                               &shortcuts, "", token_options(bind_token, false)),
                                 bind_token);
  if (!bound) {
    stop_listening();
    return std::unexpected(bound.error());
  }

  bool granted = false;
  // The portal reports which shortcuts it granted. The bind counts as granted only when our id is
  // in that list.
  if (GVariantPtr list{g_variant_lookup_value(bound->get(), "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))}) {
    GVariantIter iter;
    g_variant_iter_init(&iter, list.get());
    const char* id = nullptr;
    GVariant* props = nullptr;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
      GVariantPtr owned(props);
      if (binding->id == id) granted = true;
    }
  }
  if (!granted) {
    stop_listening();
    // The session serves no shortcut, so it is closed without waiting for a reply.
    g_dbus_connection_call(bus, PORTAL_NAME, session->c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    return std::unexpected(PortalFailure{false, shell::format("the hot key {} is taken", trigger)});
  }

  log_message(LogLevel::Debug, LOG_TARGET, shell::format("hot key {} bound through the desktop portal", trigger));
  // From here Impl owns the binding, which keeps the subscriptions' user data valid until Impl is
  // destroyed.
  impl_->bindings.push_back(std::move(binding));
  return {};
}

}  // namespace shell::gtk
