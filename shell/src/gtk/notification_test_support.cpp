/*
 * Runs a throwaway dbus-daemon and a fake desktop notification server on it for tests. PrivateBus
 * spawns the daemon on a socket in a given folder, optionally with a generated config, and waits
 * until a client connection succeeds. NotificationServer runs its own GLib main loop on a
 * dedicated thread, where it connects, registers the notifications interface, owns the well-known
 * name and answers calls. Test-thread methods hand work to that loop through its context, and read
 * or wait on the results that the loop publishes under mutex_ and changed_. send_forged_signal
 * emits the server's signals from a connection that owns no name.
 */
#include "gtk/notification_test_support.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <string_view>
#include <utility>

// Passed to posix_spawnp so the daemon inherits the test's environment.
extern char** environ;

namespace shell::gtk::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* PATH = "/org/freedesktop/Notifications";
constexpr const char* INTERFACE = "org.freedesktop.Notifications";

constexpr const char* INTERFACE_XML = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

// Returns a new connection owned by the caller, or null on any failure; the error text is
// discarded.
GDBusConnection* connect(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return bus;
}

}  // namespace

PrivateBus::PrivateBus(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& services)
    : socket_(folder / "bus") {
  address_ = "unix:path=" + socket_.string();
  // Without `services`, the daemon uses the --session defaults; with it, argument 1 is replaced by
  // --config-file.
  std::vector<std::string> text{"dbus-daemon", "--session", "--nofork", "--address=" + address_};
  if (services) {
    const auto config = folder / "bus.conf";
    // The config listens on the same address, uses EXTERNAL auth and names a single service
    // folder, and its policy lets any connection own any name and send anywhere.
    std::ofstream(config) << "<busconfig><type>session</type><listen>" << address_
                          << "</listen><auth>EXTERNAL</auth><servicedir>" << services->string()
                          << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    text[1] = "--config-file=" + config.string();
  }
  // argv points into the strings of `text`, so `text` must outlive the spawn; the list ends with
  // nullptr as execvp-style calls require.
  std::vector<char*> argv;
  for (auto& arg : text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // On spawn failure pid_ becomes -1, which skips the wait loop, makes ready() false and leaves
  // the destructor with nothing to do.
  if (::posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  // The socket appears before the daemon listens on it: ready once a connection is taken.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls every 20 ms for at most 10 s. If the deadline passes, listening_ stays false but pid_ is
  // kept, so the destructor still stops the daemon.
  while (pid_ > 0 && !listening_ && std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(socket_))
      if (GDBusConnection* probe = connect(address_)) {
        g_object_unref(probe);
        listening_ = true;
        break;
      }
    std::this_thread::sleep_for(20ms);
  }
}

PrivateBus::~PrivateBus() {
  // SIGTERM, then waitpid reaps the child so no zombie is left.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

bool PrivateBus::ready() const { return pid_ > 0 && listening_; }

// context_ and loop_ are initialised before the body runs, so the thread can use them. The wait
// ends when serve reports the name as owned or lost, or when there is no connection; after 10 s
// with no report, owned_ stays empty and owns_name() gives false.
NotificationServer::NotificationServer(const PrivateBus& bus, bool body_markup, bool answers)
    : address_(bus.address()), body_markup_(body_markup), answers_(answers) {
  thread_ = std::thread([this] { serve(); });
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, 10s, [&] { return owned_.has_value(); });
}

NotificationServer::~NotificationServer() {
  // The quit is queued on the server's context, so the loop stops on its own thread and serve does
  // the cleanup before join returns.
  g_main_context_invoke(
      context_,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
}

bool NotificationServer::owns_name() {
  std::lock_guard lock(mutex_);
  return owned_.value_or(false);
}

// Copies under the lock, so the caller reads the list without holding mutex_.
std::vector<NotificationServer::Received> NotificationServer::received() {
  std::lock_guard lock(mutex_);
  return received_;
}

bool NotificationServer::wait_until(const std::function<bool(const std::vector<Received>&)>& done,
                                    std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // `done` runs under mutex_, on each wake from record, set_owned or CloseNotification. The call
  // gives false if `limit` passes while `done` is still false.
  return changed_.wait_for(lock, limit, [&] { return done(received_); });
}

std::vector<std::uint32_t> NotificationServer::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool NotificationServer::wait_for_close(std::uint32_t id, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return std::ranges::find(closed_, id) != closed_.end(); });
}

void NotificationServer::invoke_action(const Received& notification, const std::string& action) {
  emit(notification.sender, "ActionInvoked", g_variant_new("(us)", notification.id, action.c_str()));
}

void NotificationServer::close(const Received& notification, std::uint32_t reason) {
  emit(notification.sender, "NotificationClosed", g_variant_new("(uu)", notification.id, reason));
}

// The Job takes a strong reference to `parameters` and carries it to the server thread, because
// bus_ is touched only there. The destroy callback frees the Job whether or not the callback ran.
void NotificationServer::emit(const std::string& destination, const char* signal, GVariant* parameters) {
  struct Job {
    NotificationServer* self;
    std::string destination;
    const char* signal;
    GVariant* parameters;
  };
  auto* job = new Job{this, destination, signal, g_variant_ref_sink(parameters)};
  g_main_context_invoke_full(
      context_, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        if (job->self->bus_ != nullptr) {
          // The signal is addressed to `destination` alone, and the flush writes it out at once.
          g_dbus_connection_emit_signal(job->self->bus_, job->destination.c_str(), PATH, INTERFACE, job->signal,
                                        job->parameters, nullptr);
          g_dbus_connection_flush_sync(job->self->bus_, nullptr, nullptr);
        }
        return G_SOURCE_REMOVE;
      },
      job,
      [](gpointer data) {
        auto* job = static_cast<Job*>(data);
        g_variant_unref(job->parameters);
        delete job;
      });
}

void NotificationServer::on_server_thread(const std::function<void()>& work) {
  struct Job {
    const std::function<void()>* work;
    std::promise<void> done;
  };
  // The Job can live on the caller's stack because the caller blocks on the future until the
  // callback has set it.
  Job job{&work, {}};
  auto done = job.done.get_future();
  g_main_context_invoke(
      context_,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        (*job->work)();
        job->done.set_value();
        return G_SOURCE_REMOVE;
      },
      &job);
  done.wait();
}

void NotificationServer::hold_notify_answers() {
  // Set on the server thread, because only on_call reads holding_notify_.
  on_server_thread([this] { holding_notify_ = true; });
}

void NotificationServer::answer_held() {
  on_server_thread([this] {
    holding_notify_ = false;
    // std::exchange empties held_ before the answers go out.
    for (const auto& held : std::exchange(held_, {}))
      g_dbus_method_invocation_return_value(held.invocation, g_variant_new("(u)", held.id));
    if (bus_ != nullptr) g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  });
}

void NotificationServer::release_name() {
  // Unowning a name waits for the bus to release it.
  on_server_thread([this] {
    // Zeroing name_ keeps serve from unowning the name a second time at shutdown.
    if (name_ != 0) g_bus_unown_name(name_);
    name_ = 0;
  });
  set_owned(false);
}

void NotificationServer::serve() {
  // Pushed before connecting, so GDBus dispatches the connection's, object's and name's callbacks
  // on this thread's loop.
  g_main_context_push_thread_default(context_);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTERFACE_XML, nullptr);
  bus_ = connect(address_);
  // Only method calls are handled; the property get and set hooks are null.
  static const GDBusInterfaceVTable vtable{&NotificationServer::on_call, nullptr, nullptr, {}};
  guint object = 0;
  if (bus_ != nullptr) {
    object = g_dbus_connection_register_object(bus_, PATH, node->interfaces[0], &vtable, this, nullptr, nullptr);
    // With DO_NOT_QUEUE, an already owned name fires the lost callback (owned false) instead of
    // waiting in line.
    name_ = g_bus_own_name_on_connection(
        bus_, INTERFACE, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<NotificationServer*>(self)->set_owned(true); },
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<NotificationServer*>(self)->set_owned(false); },
        this, nullptr);
  } else {
    // Ends the constructor's wait at once when the bus cannot be reached.
    set_owned(false);
  }
  // Runs until the destructor's quit.
  g_main_loop_run(loop_);
  // Calls left unanswered end with an error, so nothing waits on them.
  for (const auto& held : held_)
    g_dbus_method_invocation_return_dbus_error(held.invocation, "org.example.Gone", "the test server has stopped");
  if (name_ != 0) g_bus_unown_name(name_);
  if (object != 0) g_dbus_connection_unregister_object(bus_, object);
  if (bus_ != nullptr) {
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    bus_ = nullptr;
  }
  g_dbus_node_info_unref(node);
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

void NotificationServer::set_owned(bool owned) {
  std::lock_guard lock(mutex_);
  owned_ = owned;
  changed_.notify_all();
}

void NotificationServer::on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto& self = *static_cast<NotificationServer*>(data);
  const std::string_view name = method;
  const bool notify = name == "Notify";
  // The pre-increment makes the first Notify id 1, so 0 marks held non-Notify calls. The call is
  // recorded before any answer, so tests see held calls too.
  if (notify) self.record(parameters, sender, ++self.next_id_);
  // With answers_ false, every method is held, including GetCapabilities; holding_notify_ holds
  // only Notify.
  if (!self.answers_ || (notify && self.holding_notify_)) {
    self.held_.push_back(Held{invocation, notify ? self.next_id_ : 0});
    return;
  }
  if (name == "Notify") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", self.next_id_));
  } else if (name == "GetCapabilities") {
    const char* markup[] = {"body", "body-markup", "actions", nullptr};
    const char* plain[] = {"body", "actions", nullptr};
    // "body-markup" is advertised only when body_markup_ is set.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", self.body_markup_ ? markup : plain));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "kestrelon", "1", "1.2"));
  } else if (name == "CloseNotification") {
    guint32 id = 0;
    g_variant_get(parameters, "(u)", &id);
    // The reply goes first, then NotificationClosed to the caller alone. The id is then logged in
    // closed_ whether or not it was ever issued.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Reason 3: closed by a call to CloseNotification.
    g_dbus_connection_emit_signal(self.bus_, sender, PATH, INTERFACE, "NotificationClosed",
                                  g_variant_new("(uu)", id, 3u), nullptr);
    std::lock_guard lock(self.mutex_);
    self.closed_.push_back(id);
    self.changed_.notify_all();
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

void NotificationServer::record(GVariant* parameters, const char* sender, std::uint32_t id) {
  Received got;
  got.id = id;
  got.sender = sender != nullptr ? sender : "";
  const char *app_name = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  guint32 replaces = 0;
  GVariantIter* actions = nullptr;
  GVariantIter* hints = nullptr;
  gint32 timeout = 0;
  // The &s strings are borrowed from `parameters` and copied into `got` before return. app_name,
  // replaces and timeout are read but not kept, and both iterators must be freed afterwards.
  g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app_name, &replaces, &icon, &summary, &body, &actions, &hints,
                &timeout);
  got.app_icon = icon;
  got.summary = summary;
  got.body = body;
  const char* text = nullptr;
  while (g_variant_iter_next(actions, "&s", &text)) got.actions.emplace_back(text);
  const char* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
    // Only string-valued hints are kept as text. has_image depends on the key alone, and each
    // boxed value is a new reference that is released here.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) got.text_hints[key] = g_variant_get_string(value, nullptr);
    if (std::string_view(key) == "image-data") got.has_image = true;
    g_variant_unref(value);
  }
  g_variant_iter_free(actions);
  g_variant_iter_free(hints);
  // Milliseconds since the Unix epoch, from the system clock.
  got.at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch()).count();
  std::lock_guard lock(mutex_);
  received_.push_back(std::move(got));
  changed_.notify_all();
}

void send_forged_signal(const PrivateBus& bus, const std::string& destination, const char* signal,
                        GVariant* parameters) {
  GDBusConnection* connection = connect(bus.address());
  if (connection == nullptr) {
    // On failure, the floating reference is sunk and dropped so it does not leak; on success,
    // emit_signal consumes it.
    g_variant_unref(g_variant_ref_sink(parameters));
    return;
  }
  g_dbus_connection_emit_signal(connection, destination.c_str(), PATH, INTERFACE, signal, parameters, nullptr);
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
}

}  // namespace shell::gtk::testing
