#pragma once
// A StatusNotifierWatcher of the test's own on the session bus: the panel's side of the indicator protocol. An item
// registers with it, and the test reads the item and works its exported menu as a panel would.
//
// It answers on the calling thread's default main context, and its questions to the item wait by iterating that
// context, so the item may live in the same process and thread (its answers need the same context).
#include <gio/gio.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shell::gtk::testing {

class FakeStatusWatcher {
 public:
  // Claims the watcher's name on a connection of its own. Dropping the watcher closes the connection, so the name
  // goes as it does when a panel ends; another watcher made afterwards is a panel that came back.
  FakeStatusWatcher();
  ~FakeStatusWatcher();
  FakeStatusWatcher(const FakeStatusWatcher&) = delete;
  FakeStatusWatcher& operator=(const FakeStatusWatcher&) = delete;

  bool owned() const { return owned_; }
  bool registered() const { return item_.has_value(); }
  int registrations() const { return registrations_; }
  // Answers the calls to the watcher that have arrived.
  void pump();
  // Iterates the default main context until an item has registered (`count` times in all), or the time is up.
  bool wait_registered(std::chrono::milliseconds limit, int count = 1);

  // A text property of the registered item; empty when there is none.
  std::string item_text(const char* property);

  struct MenuEntry {
    int id = 0;
    std::string label;
    std::string type;
    bool enabled = true;
    bool visible = true;
    int toggle_state = -1;  // 1 on, 0 off, -1 not a check item
    std::vector<MenuEntry> children;
  };
  // The exported menu, as a panel reads it.
  std::vector<MenuEntry> menu();
  // The panel reports a click on a menu entry.
  bool click(int id);

 private:
  // One call to the item, waited for by iterating the default main context.
  GVariant* call_item(const std::string& path, const char* interface, const char* method, GVariant* parameters);
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer);

  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  bool owned_ = false;
  int registrations_ = 0;
  std::optional<std::pair<std::string, std::string>> item_;  // bus name and object path
};

}  // namespace shell::gtk::testing
