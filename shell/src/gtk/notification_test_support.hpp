#pragma once
// A session bus and a notification server of the test's own, so no server that another test started can answer in
// place of the test's. The server runs on a thread of its own.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

namespace shell::gtk::testing {

// A separate bus daemon on a socket in `folder`. It starts services as a session bus does, from the system's
// folders, or, given `services`, from that folder alone.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& folder,
                      const std::optional<std::filesystem::path>& services = std::nullopt);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool ready() const;
  const std::string& address() const { return address_; }
  std::string environment_entry() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }

 private:
  std::filesystem::path socket_;
  std::string address_;
  pid_t pid_ = -1;
  bool listening_ = false;
};

// It records every Notify call; it answers as a server does, or, told to hang, never answers anything. The test
// plays the user through it: an action chosen, a notification closed.
class NotificationServer {
 public:
  struct Received {
    std::uint32_t id = 0;  // what the server answered
    std::string sender;    // the unique bus name of the caller
    std::string app_icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;               // as sent: id, label, id, label…
    std::map<std::string, std::string> text_hints;  // the hints that carry text
    bool has_image = false;
    std::int64_t at_ms = 0;  // wall clock when it arrived
  };

  NotificationServer(const PrivateBus& bus, bool body_markup, bool answers);
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  bool owns_name();
  std::vector<Received> received();
  // Waits until `done` holds for what has arrived.
  bool wait_until(const std::function<bool(const std::vector<Received>&)>& done, std::chrono::milliseconds limit);
  // The ids the callers asked to close (CloseNotification), in order. A close takes a notification away and is
  // reported to its caller, as a server does.
  std::vector<std::uint32_t> closed();
  bool wait_for_close(std::uint32_t id, std::chrono::milliseconds limit);

  // Signals to the caller of the notification `id`, as a server sends them.
  void invoke_action(const Received& notification, const std::string& action);
  void close(const Received& notification, std::uint32_t reason);

  // Notify calls from now on are answered only by `answer_held`; other calls as before.
  void hold_notify_answers();
  void answer_held();
  // Gives up the name and stays on the bus, as a server does that another replaces. Returns once the bus has it.
  void release_name();

 private:
  struct Held {
    GDBusMethodInvocation* invocation;
    std::uint32_t id;  // the id a Notify call was given; 0 for other calls
  };
  // Runs `work` on the server's thread and returns once it has.
  void on_server_thread(const std::function<void()>& work);
  void serve();
  void set_owned(bool owned);
  void record(GVariant* parameters, const char* sender, std::uint32_t id);
  void emit(const std::string& destination, const char* signal, GVariant* parameters);
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);

  const std::string address_;
  const bool body_markup_;
  const bool answers_;
  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  GDBusConnection* bus_ = nullptr;  // server thread only
  std::thread thread_;
  std::vector<Held> held_;          // server thread only
  bool holding_notify_ = false;     // server thread only
  guint name_ = 0;                  // server thread only
  std::uint32_t next_id_ = 0;       // server thread only
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> owned_;
  std::vector<Received> received_;
  std::vector<std::uint32_t> closed_;
};

// Sends a notification server's signal from a connection of its own that owns no name: a forgery.
void send_forged_signal(const PrivateBus& bus, const std::string& destination, const char* signal,
                        GVariant* parameters);

}  // namespace shell::gtk::testing
