#include "gtk/notifier.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <functional>
#include <map>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/immortal.hpp"
#include "gtk/glib_ptr.hpp"
#include "shell/format.hpp"
#include "shell/log.hpp"
#include "shell/threads.hpp"

namespace shell::gtk {
namespace {

constexpr std::string_view LOG_TARGET = "shell::gtk::notifier";
constexpr const char* SERVER_NAME = "org.freedesktop.Notifications";
constexpr const char* SERVER_PATH = "/org/freedesktop/Notifications";
constexpr const char* SERVER_INTERFACE = "org.freedesktop.Notifications";
// Short enough that a hung server never piles up much; long enough for a busy desktop.
constexpr int CAPABILITIES_TIMEOUT_MS = 2000;
constexpr int NOTIFY_TIMEOUT_MS = 5000;
// Each of the bus's own answers about the server; two at most are asked for.
constexpr int BUS_QUESTION_TIMEOUT_MS = 1000;
// Notifications whose action or close may still be reported; a server that never reports closes keeps the latest.
constexpr std::size_t MAX_FOLLOWED = 512;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string error_text(GError* raw) {
  GErrorPtr error(raw);
  return error ? error->message : "unknown error";
}

GVariant* image_data(const WindowIcon& icon) {
  const auto stride = static_cast<gint>(icon.width * 4);
  GVariant* pixels = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon.rgba.data(), icon.rgba.size(), 1);
  return g_variant_new("(iiibii@ay)", static_cast<gint>(icon.width), static_cast<gint>(icon.height), stride, TRUE, 8,
                       4, pixels);
}

}  // namespace

bool is_theme_name(std::string_view text) {
  if (text.empty() || !is_ascii_alnum(text.front())) return false;
  return std::ranges::all_of(text, [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_' || c == '.'; });
}

std::string escape_markup(std::string_view text) {
  GCharPtr escaped(g_markup_escape_text(text.data(), static_cast<gssize>(text.size())));
  return escaped.get();
}

NotifyRequest make_notify_request(const detail::NotificationContent& content, const WindowIcon* app_icon,
                                  const std::filesystem::path& sounds) {
  NotifyRequest request;
  request.summary = content.title;
  request.actions = content.actions;
  request.on_action = content.on_action;
  request.on_closed = content.on_closed;
  request.closer = content.closer;
  request.body = content.body.value_or("");
  if (content.icon) {
    if (is_theme_name(*content.icon)) {
      request.app_icon = *content.icon;
    } else if (app_icon != nullptr && app_icon->width > 0 && app_icon->height > 0 &&
               app_icon->rgba.size() == std::size_t{app_icon->width} * app_icon->height * 4) {
      request.image = *app_icon;
    }
  }
  if (content.sound && is_theme_name(*content.sound)) {
    std::error_code ignored;
    const auto file = sounds / *content.sound;
    if (!sounds.empty() && std::filesystem::is_regular_file(file, ignored))
      request.sound_file = file.string();
    else
      request.sound_name = *content.sound;
  }
  return request;
}

std::filesystem::path own_sounds_dir() {
  std::error_code failed;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (failed) return {};
  // Beside the program in the build tree; under share/<program>/ once installed.
  auto beside = executable.parent_path() / "sounds";
  if (std::filesystem::is_directory(beside, failed)) return beside;
  return executable.parent_path().parent_path() / "share" / executable.filename() / "sounds";
}

// ---- the notifier thread --------------------------------------------------------------------------------------

// Everything below runs on the notifier's thread, in its own main context; only `context` is shared.
struct Notifier::State {
  GMainContext* context = g_main_context_new();
  GDBusConnection* bus = nullptr;
  bool connecting = false;
  bool asking = false;
  bool answered_once = false;          // the server's first answer about what it can do, or its failure, came
  std::optional<bool> body_markup;     // known once the server has said
  std::vector<NotifyRequest> waiting;  // for the bus, or for the first answer
  std::vector<std::function<void(bool)>> askers;  // whether a server is there, waiting for the bus

  // What the server may still report about a notification it showed.
  struct Followed {
    std::vector<std::string> action_ids;
    std::function<void(const std::string&)> on_action;
    std::function<void()> on_closed;
  };
  // The unique bus name of the server that owns the name now (empty: none), the only sender believed; the ids its
  // Notify answers gave. A server that goes takes its notifications with it.
  std::string owner;
  std::map<guint32, Followed> followed;

  void post(std::function<void()> work) {
    auto job = std::make_unique<std::function<void()>>(std::move(work));
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        job.release(), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void connect() {
    connecting = true;
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &State::on_bus, this);
  }

  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    auto& state = *static_cast<State*>(data);
    state.connecting = false;
    GError* error = nullptr;
    state.bus = g_bus_get_finish(result, &error);
    if (state.bus == nullptr) {
      log_message(LogLevel::Warn, LOG_TARGET,
                  shell::format("no session bus, {} notification(s) not shown: {}", state.waiting.size(),
                                error_text(error)));
      for (auto& request : std::exchange(state.waiting, {}))
        if (request.on_closed) request.on_closed();
      for (auto& answer : std::exchange(state.askers, {})) answer(false);
      return;
    }
    state.follow_server();
    for (auto& answer : std::exchange(state.askers, {})) state.ask_available(std::move(answer));
    // The first question starts no server: one that runs is asked now, an absent one when a notification comes.
    state.ask_capabilities(state.waiting.empty() ? G_DBUS_CALL_FLAGS_NO_AUTO_START : G_DBUS_CALL_FLAGS_NONE);
  }

  // The server's reports, and who the server is. The bus routes only the owner's signals by the subscription, but a
  // signal addressed to us directly passes any subscription, so the sender is checked against the owner as well.
  void follow_server() {
    g_dbus_connection_signal_subscribe(bus, SERVER_NAME, SERVER_INTERFACE, nullptr, SERVER_PATH, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, &State::on_signal, this, nullptr);
    g_bus_watch_name_on_connection(bus, SERVER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE, &State::on_owner,
                                   &State::on_no_owner, this, nullptr);
  }

  static void on_owner(GDBusConnection*, const gchar*, const gchar* unique_name, gpointer data) {
    auto& state = *static_cast<State*>(data);
    // Another server took over: the notifications of the one before are gone, and what it could do is no guide.
    if (!state.owner.empty() && state.owner != unique_name) state.forget_server();
    state.owner = unique_name;
    if (!state.body_markup && !state.asking) state.ask_capabilities(G_DBUS_CALL_FLAGS_NO_AUTO_START);
  }

  static void on_no_owner(GDBusConnection*, const gchar*, gpointer data) {
    auto& state = *static_cast<State*>(data);
    if (!state.owner.empty()) state.forget_server();
    state.owner.clear();
  }

  void forget_server() {
    body_markup.reset();
    answered_once = false;
    forget_all();
  }

  void forget_all() {
    for (auto& [id, kept] : std::exchange(followed, {}))
      if (kept.on_closed) kept.on_closed();
  }

  static void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* member,
                        GVariant* parameters, gpointer data) {
    auto& state = *static_cast<State*>(data);
    if (sender == nullptr || state.owner.empty() || state.owner != sender) {
      log_message(LogLevel::Warn, LOG_TARGET,
                  shell::format("ignored a notification report from `{}`, which is not the notification server",
                                sender != nullptr ? sender : ""));
      return;
    }
    const std::string_view name = member;
    if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const char* action = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &action);
      auto found = state.followed.find(id);
      if (found == state.followed.end() || !found->second.on_action) return;
      // Only an action this notification offered.
      if (std::ranges::find(found->second.action_ids, std::string_view(action)) == found->second.action_ids.end())
        return;
      auto on_action = found->second.on_action;
      on_action(action);
    } else if (name == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0, reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      auto found = state.followed.find(id);
      if (found == state.followed.end()) return;
      auto on_closed = std::move(found->second.on_closed);
      state.followed.erase(found);
      if (on_closed) on_closed();
    }
  }

  // A server runs (owns the name) or the bus would start one.
  void ask_available(std::function<void(bool)> answer) {
    if (bus == nullptr) {
      askers.push_back(std::move(answer));
      if (!connecting) connect();
      return;
    }
    if (!owner.empty()) return answer(true);
    auto* pending = new std::function<void(bool)>(std::move(answer));
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           g_variant_new("(s)", SERVER_NAME), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
                           BUS_QUESTION_TIMEOUT_MS, nullptr, &State::on_has_owner, pending);
  }

  static void on_has_owner(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::function<void(bool)>> answer(static_cast<std::function<void(bool)>*>(data));
    auto* bus = G_DBUS_CONNECTION(source);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(bus, result, &error);
    if (reply == nullptr) {
      log_message(LogLevel::Info, LOG_TARGET, shell::format("the bus did not say who shows notifications: {}",
                                                            error_text(error)));
      return (*answer)(false);
    }
    gboolean has_owner = FALSE;
    g_variant_get(reply, "(b)", &has_owner);
    g_variant_unref(reply);
    if (has_owner) return (*answer)(true);
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                           BUS_QUESTION_TIMEOUT_MS, nullptr, &State::on_activatable, answer.release());
  }

  static void on_activatable(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::function<void(bool)>> answer(static_cast<std::function<void(bool)>*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
      log_message(LogLevel::Info, LOG_TARGET, shell::format("the bus did not say what it can start: {}",
                                                            error_text(error)));
      return (*answer)(false);
    }
    bool startable = false;
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    const char* name = nullptr;
    while (g_variant_iter_next(names, "&s", &name)) startable = startable || std::string_view(name) == SERVER_NAME;
    g_variant_iter_free(names);
    g_variant_unref(reply);
    (*answer)(startable);
  }

  void ask_capabilities(GDBusCallFlags flags = G_DBUS_CALL_FLAGS_NONE) {
    asking = true;
    g_dbus_connection_call(bus, SERVER_NAME, SERVER_PATH, SERVER_INTERFACE, "GetCapabilities", nullptr,
                           G_VARIANT_TYPE("(as)"), flags, CAPABILITIES_TIMEOUT_MS, nullptr, &State::on_capabilities,
                           this);
  }

  static void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
    auto& state = *static_cast<State*>(data);
    state.asking = false;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
      // No server ran yet: the next notification starts one and waits for its answer. Any other failure (a hung
      // server) is not waited for again.
      const bool absent = error != nullptr && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                                               g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
      state.answered_once = state.answered_once || !absent || !state.waiting.empty();
      log_message(LogLevel::Info, LOG_TARGET,
                  shell::format("the notification server did not say what it can do: {}", error_text(error)));
    } else {
      state.answered_once = true;
      GVariantIter* names = nullptr;
      g_variant_get(reply, "(as)", &names);
      bool markup = false;
      const char* name = nullptr;
      while (g_variant_iter_next(names, "&s", &name)) markup = markup || std::string_view(name) == "body-markup";
      g_variant_iter_free(names);
      g_variant_unref(reply);
      state.body_markup = markup;
    }
    auto waiting = std::exchange(state.waiting, {});
    for (auto& request : waiting) state.send(request);
  }

  void submit(NotifyRequest request) {
    if (bus == nullptr) {
      waiting.push_back(std::move(request));
      if (!connecting) connect();
      return;
    }
    if (!body_markup && !answered_once) {
      waiting.push_back(std::move(request));
      if (!asking) ask_capabilities();
      return;
    }
    send(request);
    // A server that came up late, or came back, is asked again.
    if (!body_markup && !asking) ask_capabilities();
  }

  // The summary is plain text to every server; only the body may be read as markup. While it is not known whether
  // the server reads markup, the body is escaped: an entity shown as written is better than a live link.
  void send(const NotifyRequest& request) {
    const std::string& summary = request.summary;
    const std::string body = body_markup.value_or(true) ? escape_markup(request.body) : request.body;

    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (request.sound_file)
      g_variant_builder_add(&hints, "{sv}", "sound-file", g_variant_new_string(request.sound_file->c_str()));
    if (request.sound_name)
      g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(request.sound_name->c_str()));
    if (request.image) g_variant_builder_add(&hints, "{sv}", "image-data", image_data(*request.image));

    // The actions go as pairs of the id we hear back and the label the user reads.
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    for (const auto& action : request.actions) {
      g_variant_builder_add(&actions, "s", action.id.c_str());
      g_variant_builder_add(&actions, "s", action.title.c_str());
    }

    const char* app_name = g_get_application_name();
    GVariant* parameters = g_variant_new("(susss@as@a{sv}i)", app_name != nullptr ? app_name : "", 0u,
                                         request.app_icon.c_str(), summary.c_str(), body.c_str(),
                                         g_variant_builder_end(&actions), g_variant_builder_end(&hints), -1);
    auto* pending = new Pending{this, {}, request.closer};
    if (request.on_action || request.on_closed || request.closer) {
      Followed kept{{}, request.on_action, request.on_closed};
      for (const auto& action : request.actions) kept.action_ids.push_back(action.id);
      pending->followed = std::move(kept);
    }
    // Sent as a message, so the answer tells which server gave it.
    GObjectPtr<GDBusMessage> message(
        g_dbus_message_new_method_call(SERVER_NAME, SERVER_PATH, SERVER_INTERFACE, "Notify"));
    g_dbus_message_set_body(message.get(), parameters);
    g_dbus_connection_send_message_with_reply(bus, message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, NOTIFY_TIMEOUT_MS,
                                              nullptr, nullptr, &State::on_notified, pending);
  }

  struct Pending {
    State* state;
    std::optional<Followed> followed;
    std::shared_ptr<detail::NotificationCloser> closer;
  };

  static void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    State& state = *pending->state;
    // Never shown, or shown by a server that is gone: closed as far as anyone waiting for it is concerned.
    const auto closed = [&] {
      if (pending->followed && pending->followed->on_closed) pending->followed->on_closed();
    };
    GError* error = nullptr;
    GObjectPtr<GDBusMessage> reply(
        g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &error));
    if (reply && g_dbus_message_to_gerror(reply.get(), &error)) reply.reset();
    GVariant* body = reply ? g_dbus_message_get_body(reply.get()) : nullptr;
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
      log_message(LogLevel::Warn, LOG_TARGET,
                  shell::format("the notification server did not take a notification: {}",
                                error != nullptr ? error_text(error) : std::string("an answer without an id")));
      return closed();
    }
    // The id is the answering server's. It counts only while that server owns the name: the reports about it
    // come from the owner alone, and another server's id of the same number is another notification. (A server
    // that goes after this is handled where the name changes hands.)
    const char* sender = g_dbus_message_get_sender(reply.get());
    if (sender == nullptr || state.owner.empty() || state.owner != sender) {
      log_message(LogLevel::Info, LOG_TARGET,
                  shell::format("a notification was answered by `{}`, which no longer shows notifications",
                                sender != nullptr ? sender : ""));
      return closed();
    }
    guint32 id = 0;
    g_variant_get(body, "(u)", &id);
    if (!pending->followed) return;
    state.followed.insert_or_assign(id, std::move(*pending->followed));
    while (state.followed.size() > MAX_FOLLOWED) state.followed.erase(state.followed.begin());
    if (pending->closer)
      pending->closer->bind([state = pending->state, id] { state->post([state, id] { state->close(id); }); });
  }

  // Only a notification the server still shows; its NotificationClosed then reports the close as any other.
  void close(guint32 id) {
    if (bus == nullptr || !followed.contains(id)) return;
    g_dbus_connection_call(bus, SERVER_NAME, SERVER_PATH, SERVER_INTERFACE, "CloseNotification",
                           g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, NOTIFY_TIMEOUT_MS, nullptr,
                           &State::on_close_answered, nullptr);
  }

  static void on_close_answered(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
      log_message(LogLevel::Warn, LOG_TARGET,
                  shell::format("the notification server did not close a notification: {}", error_text(error)));
      return;
    }
    g_variant_unref(reply);
  }
};

Notifier::Notifier() : state_(std::make_shared<State>()) {
  std::thread([state = state_] {
    SignalStack signal_stack;
    g_main_context_push_thread_default(state->context);
    GMainLoop* loop = g_main_loop_new(state->context, FALSE);
    g_main_loop_run(loop);  // for the life of the process
  }).detach();
  state_->post([state = state_.get()] { state->connect(); });
}

Notifier& Notifier::instance() {
  static detail::Immortal<Notifier> notifier;
  return notifier.value;
}

void Notifier::show(NotifyRequest request) {
  state_->post([state = state_.get(), request = std::move(request)]() mutable { state->submit(std::move(request)); });
}

void Notifier::ask_available(std::function<void(bool)> answer) {
  state_->post([state = state_.get(), answer = std::move(answer)]() mutable { state->ask_available(std::move(answer)); });
}

}  // namespace shell::gtk
