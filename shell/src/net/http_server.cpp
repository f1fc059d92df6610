/*
 * Runs HTTP/1.x servers on one epoll thread. bind_http_server opens a nonblocking listening
 * socket, and serve posts it with its handlers to the loop through an eventfd wake. Each accepted
 * connection passes through Head, Handling, Writing and Draining. The parsed head goes to
 * on_request as an HttpRequest whose HttpConnection names the connection only by loop and id, and
 * an answer from any thread is posted back, written, then followed by shutting the write side and
 * draining. A time-ordered deadline map closes stalled connections, and per-server waiting and
 * draining lists pick whom to evict at max_connections.
 */
#include "shell/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "net/http_request.hpp"
#include "shell/threads.hpp"
#include "system/unique_fd.hpp"

namespace shell {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

// How long an answered connection may keep sending before it is closed. Reading what the peer still sends
// (a body nobody asked for) lets the answer reach it: closing with unread data would reset the connection.
constexpr std::chrono::milliseconds LINGER_TIME{2'000};
// drain closes the connection once this many bytes have come in after the answer, even before
// LINGER_TIME has passed.
constexpr std::size_t LINGER_MAX_BYTES = 64 * 1024;
// Accepts per server and turn of the loop, so a flood of connections cannot starve reading.
constexpr int ACCEPT_BATCH = 64;
// When the process runs out of descriptors and no connection can make room.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};
// Events taken per turn; those left over are reported first in the next one.
constexpr int MAX_EVENTS = 256;
// The most one connection is read in one turn: a busy connection gets its share, not the thread.
constexpr std::size_t READ_CHUNK = 16 * 1024;

// Turns an errno value into the system's message for it, for failure texts.
std::string system_text(int error) { return std::system_category().message(error); }

// Reads back the address the socket is bound to, so binding port 0 reports the port the system
// picked. Returns nullopt if getsockname fails or the family is neither IPv4 nor IPv6.
std::optional<IpSocketAddress> socket_address(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return std::nullopt;
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text.data(), text.size());
    return IpSocketAddress{text.data(), ntohs(v4->sin_port)};
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text.data(), text.size());
    return IpSocketAddress{text.data(), ntohs(v6->sin6_port)};
  }
  return std::nullopt;
}

// A status not listed here still goes out with its own number, with the generic phrase "Status".
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

// IMF-fixdate, with its own names of days and months: the process's locale must not change them.
std::string http_date() {
  // The modulo keeps indexing inside these arrays whatever gmtime_r left in the fields.
  static constexpr std::array<const char*, 7> DAYS{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> MONTHS{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // The format fills 29 characters with a four-digit year; snprintf truncates rather than
  // overflows if it ever needs more.
  std::array<char, 40> text{};
  std::snprintf(text.data(), text.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[utc.tm_wday % 7],
                utc.tm_mday, MONTHS[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text.data();
}

// Refuses CR, LF or NUL in a name or value, a colon in the name, and an empty name, so no header
// set by a handler can start a new header line or end the head.
bool is_response_header_safe(const HttpHeader& header) {
  auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  return !header.name.empty() && std::none_of(header.name.begin(), header.name.end(), bad) &&
         header.name.find(':') == std::string::npos &&
         std::none_of(header.value.begin(), header.value.end(), bad);
}

// The caller's headers come first. Cache-Control: no-store is added only when none was given, with
// names matched in any case. Content-Length always reports the body's size, even for HEAD where
// head_only leaves the body out. Connection: close matches the one request served per connection.
std::string format_response(const HttpResponse& response, bool head_only) {
  bool cache_control = false;
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " ";
  out += reason_phrase(response.status);
  out += "\r\n";
  for (const auto& header : response.headers) {
    if (header_name_equals(header.name, "cache-control")) cache_control = true;
    out += header.name + ": " + header.value + "\r\n";
  }
  if (!cache_control) out += "Cache-Control: no-store\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  out += "Connection: close\r\n";
  out += "Date: " + http_date() + "\r\n";
  out += "Server: kestrelon\r\n\r\n";
  if (!head_only) out += response.body;
  return out;
}

}  // namespace

// What epoll reports an event for.
struct LoopWatched {
  // epoll's data.ptr always points at this base; run reads kind to know which derived type to
  // static_cast to.
  enum class Kind { Wake, Listener, Connection };
  explicit LoopWatched(Kind kind) : kind(kind) {}
  Kind kind;
};

struct LoopConnection;

// What a server's handle and the loop serving it share.
struct HttpServerControl : LoopWatched {
  // Shared through shared_ptr by HttpServer, the loop's servers map, and posted work, so it
  // outlives whichever side lets go first.
  HttpServerControl() : LoopWatched(Kind::Listener) {}

  HttpServerLimits limits;
  std::optional<IpSocketAddress> address;  // set before the handle exists

  // The listener is closed by whichever side stops the server first, while the loop may be accepting on it.
  std::mutex mutex;
  // Guarded by mutex: HttpServer::stop closes it from any thread, while accept_some,
  // pause_accepting and resume_accepting use it on the loop thread.
  UniqueFd listener;
  // Set by serve; lets stop remove the listener from the loop's epoll set and post stop_server.
  std::weak_ptr<HttpLoopCore> loop;
  // Makes serve take effect only once per server.
  bool served = false;
  // Atomic because the loop reads it without the mutex, between accepts and in dispatch, while
  // stop may set it from another thread.
  std::atomic<bool> stopped{false};

  // The loop thread's own.
  HttpHandlers handlers;
  std::list<LoopConnection*> waiting;   // without their heads yet, oldest first
  std::list<LoopConnection*> draining;  // answered, oldest first
  // Compared with limits.max_connections in admit. leave_server lowers it when a connection stops
  // counting for its server.
  std::size_t connections = 0;          // every connection of the server that the loop holds
  // While set, the listener reports nothing; wait_millis wakes the loop at this time so
  // resume_accepting can re-enable it.
  std::optional<Clock::time_point> accept_paused_until;
};

// One accepted connection, owned by the loop thread.
struct LoopConnection : LoopWatched {
  enum class Phase {
    Head,      // reading the request head
    Handling,  // the head is with the handler or whoever it handed the request to
    Writing,   // the answer is being written
    Draining,  // answered: reading what the peer still sends, so the answer is not lost to a reset
  };

  // write_timeout is copied here so a connection can still be written with its own limit after
  // leave_server has nulled server.
  LoopConnection(std::uint64_t id, UniqueFd fd, HttpServerControl* server)
      : LoopWatched(Kind::Connection),
        id(id),
        fd(std::move(fd)),
        server(server),
        write_timeout(server->limits.write_timeout) {}

  std::uint64_t id;
  UniqueFd fd;
  HttpServerControl* server;  // null once it no longer counts for its server
  std::chrono::milliseconds write_timeout;
  Phase phase = Phase::Head;
  std::string bytes;     // the head as it arrives, then the answer
  // Reset to 0 by start_writing and by finish, since one counter serves both phases.
  std::size_t done = 0;  // bytes of the answer written, or bytes drained
  // Taken and called once by finish, whether the write succeeded or failed.
  std::function<void(Result<void>)> on_sent;
  std::uint32_t events = 0;  // what epoll watches for, when watched
  bool watched = false;
  bool closed = false;
  // Its own entry in the loop's deadlines, so clearing it erases exactly that entry without a
  // search.
  std::optional<std::multimap<Clock::time_point, LoopConnection*>::iterator> deadline;
  std::list<LoopConnection*>* list = nullptr;  // its server's waiting or draining list, when in one
  // Valid only while list is non-null; lets unlist erase in constant time.
  std::list<LoopConnection*>::iterator place;
};

// The loop: one thread, one epoll set for the listeners and connections of every server it serves.
struct HttpLoopCore : std::enable_shared_from_this<HttpLoopCore> {
  using Work = std::function<void(HttpLoopCore&)>;

  UniqueFd epoll;
  UniqueFd wake;  // an eventfd: work was posted
  LoopWatched wake_watch{LoopWatched::Kind::Wake};
  // Set when run starts; until then on_loop_thread is false, so run_or_post posts.
  std::atomic<std::thread::id> thread_id{};

  // Guards posted and stopping, the only loop state other threads touch.
  std::mutex mutex;
  std::vector<Work> posted;
  bool stopping = false;

  // The loop thread's own.
  std::unordered_map<const HttpServerControl*, std::shared_ptr<HttpServerControl>> servers;
  // Owns every open connection. Requests refer to theirs by id, so answer and drop find nothing
  // once it is closed.
  std::unordered_map<std::uint64_t, std::unique_ptr<LoopConnection>> connections;
  std::uint64_t next_id = 1;
  // Ordered by time: expire takes entries from the front, and wait_millis sleeps until the first.
  std::multimap<Clock::time_point, LoopConnection*> deadlines;
  // Connections given an answer during this turn; flush_pending writes them after the handler or
  // posted work returns.
  std::vector<LoopConnection*> to_flush;
  // Closed in this turn, kept until its end: an event of the turn may still point at them.
  std::vector<std::unique_ptr<LoopConnection>> closed;
  // Keeps stopped servers alive until the turn ends, since a later event of the same epoll batch
  // may point at one.
  std::vector<std::shared_ptr<HttpServerControl>> stopped_servers;

  bool on_loop_thread() const { return thread_id.load() == std::this_thread::get_id(); }

  // Adds 1 to the eventfd counter, which makes it readable and wakes epoll_wait.
  void signal_wake() const {
    const std::uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can fail here.
    (void)!::write(wake.get(), &one, sizeof one);
  }

  // From any thread; work posted once the loop is stopping is dropped.
  void post(Work work) {
    {
      // The stopping check and the push share the lock with run's swap, so work posted after run
      // saw stopping is dropped here, not left queued.
      std::lock_guard lock(mutex);
      if (stopping) return;
      posted.push_back(std::move(work));
    }
    signal_wake();
  }

  // On the loop thread the work runs at once. An answer given inside on_request thus reaches
  // answer directly, and start_writing queues it for the flush_pending that dispatch calls after
  // the handler returns.
  void run_or_post(Work work) {
    if (on_loop_thread()) {
      work(*this);
    } else {
      post(std::move(work));
    }
  }

  // run sees the flag at the top of its next turn and then calls shut_down.
  void request_stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    signal_wake();
  }

  void run();

  // ---- on the loop thread ----

  void add_server(std::shared_ptr<HttpServerControl> control, HttpHandlers handlers) {
    // A server stopped before this posted work ran is never added or watched.
    if (control->stopped) return;
    HttpServerControl& server = *control;
    server.handlers = std::move(handlers);
    // Added to servers before the listener check, so the stop_server that HttpServer::stop posted
    // can still find it and release its handlers.
    servers.emplace(&server, std::move(control));
    int error = 0;
    {
      std::lock_guard lock(server.mutex);
      if (!server.listener) return;  // stopped meanwhile: its posted stop follows
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.ptr = static_cast<LoopWatched*>(&server);
      if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, server.listener.get(), &event) != 0) error = errno;
    }
    // fail_server runs outside the lock: stop_server takes the same mutex.
    if (error != 0) fail_server(server, "watching the listening socket: " + system_text(error));
  }

  // Removes the server from servers first, so on_listener ignores any event for it left in this
  // batch.
  void stop_server(const HttpServerControl& which) {
    auto found = servers.find(&which);
    if (found == servers.end()) return;
    std::shared_ptr<HttpServerControl> control = std::move(found->second);
    servers.erase(found);
    HttpServerControl& server = *control;
    server.stopped = true;
    {
      std::lock_guard lock(server.mutex);
      if (server.listener) {
        ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, server.listener.get(), nullptr);
        server.listener.reset();
      }
    }
    // Connections without their heads close; the others are answered, written and drained without it.
    std::vector<LoopConnection*> its;
    // Collected first, since close erases from connections and would break this iteration.
    for (auto& [id, connection] : connections)
      if (connection->server == &server) its.push_back(connection.get());
    for (LoopConnection* connection : its) {
      if (connection->phase == LoopConnection::Phase::Head) {
        close(*connection);
      } else {
        // Answered or handled connections go on serving but no longer count for the server or sit
        // in its lists.
        leave_server(*connection);
      }
    }
    HttpHandlers handlers = std::move(server.handlers);
    server.handlers = {};
    // stopped_servers keeps the control alive until the end of the turn, since epoll events may
    // still point at it.
    stopped_servers.push_back(std::move(control));
    // `handlers` goes last: what it holds may be anything.
  }

  // on_failure is copied first because stop_server moves the handlers out of the server.
  void fail_server(HttpServerControl& server, const std::string& reason) {
    auto on_failure = server.handlers.on_failure;
    stop_server(server);
    if (on_failure) on_failure(reason);
  }

  // Replaces any earlier deadline, so each connection has at most one entry in deadlines.
  void set_deadline(LoopConnection& connection, Clock::time_point when) {
    clear_deadline(connection);
    connection.deadline = deadlines.emplace(when, &connection);
  }

  void clear_deadline(LoopConnection& connection) {
    if (!connection.deadline) return;
    deadlines.erase(*connection.deadline);
    connection.deadline.reset();
  }

  // Appends at the back, so the front of each list is its oldest connection.
  void list_in(LoopConnection& connection, std::list<LoopConnection*>& list) {
    unlist(connection);
    connection.place = list.insert(list.end(), &connection);
    connection.list = &list;
  }

  void unlist(LoopConnection& connection) {
    if (connection.list == nullptr) return;
    connection.list->erase(connection.place);
    connection.list = nullptr;
  }

  void leave_server(LoopConnection& connection) {
    unlist(connection);
    if (connection.server == nullptr) return;
    --connection.server->connections;
    connection.server = nullptr;
  }

  // Skips the system call when the mask is unchanged, and uses ADD the first time and MOD after
  // that.
  bool watch(LoopConnection& connection, std::uint32_t events) {
    if (connection.watched && connection.events == events) return true;
    epoll_event event{};
    event.events = events;
    event.data.ptr = static_cast<LoopWatched*>(&connection);
    if (::epoll_ctl(epoll.get(), connection.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, connection.fd.get(), &event) != 0)
      return false;
    connection.watched = true;
    connection.events = events;
    return true;
  }

  // Explicitly, before closing: a descriptor that a child process shares between fork and exec would otherwise
  // stay watched.
  void unwatch(LoopConnection& connection) {
    if (!connection.watched) return;
    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, connection.fd.get(), nullptr);
    connection.watched = false;
  }

  // Safe to call twice. The object is moved into closed rather than freed, so pointers held by
  // this turn's events or by to_flush stay valid until run clears closed.
  void close(LoopConnection& connection) {
    if (connection.closed) return;
    connection.closed = true;
    unwatch(connection);
    connection.fd.reset();
    clear_deadline(connection);
    leave_server(connection);
    auto found = connections.find(connection.id);
    closed.push_back(std::move(found->second));
    connections.erase(found);
  }

  // Makes room for one more connection of the server: an answered one first, else the oldest without its head.
  bool evict_one(HttpServerControl& server) {
    std::list<LoopConnection*>& from = server.draining.empty() ? server.waiting : server.draining;
    if (from.empty()) return false;
    close(*from.front());
    return true;
  }

  // Takes ownership of the accepted descriptor. If it returns before emplacing, the UniqueFd
  // closes the descriptor.
  void admit(HttpServerControl& server, UniqueFd fd) {
    if (server.connections >= server.limits.max_connections && !evict_one(server)) return;  // closes it
    auto owned = std::make_unique<LoopConnection>(next_id++, std::move(fd), &server);
    LoopConnection& connection = *owned;
    connections.emplace(connection.id, std::move(owned));
    ++server.connections;
    list_in(connection, server.waiting);
    // Bounds how long the peer may take to send a complete head.
    set_deadline(connection, Clock::now() + server.limits.head_timeout);
    if (!watch(connection, EPOLLIN)) {
      close(connection);
      return;
    }
    // A browser sends its request with the connection: reading at once saves it a turn.
    read_head(connection);
  }

  // Accepts up to ACCEPT_BATCH connections under the server mutex, then admits them after
  // releasing it. admit may reach the handler, and a handler that stops the server calls
  // HttpServer::stop, which takes this same non-recursive mutex.
  void accept_some(HttpServerControl& server) {
    std::array<int, ACCEPT_BATCH> accepted{};
    std::size_t count = 0;
    int error = 0;
    {
      std::lock_guard lock(server.mutex);
      if (!server.listener) return;
      while (count < accepted.size()) {
        const int fd = ::accept4(server.listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
          accepted[count++] = fd;
          continue;
        }
        // These concern one interrupted or aborted attempt, not the listener, so the batch goes
        // on.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EPERM) continue;
        // EAGAIN ends the batch normally; any other errno is kept and handled after the accepted
        // ones are admitted.
        if (errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
        break;
      }
    }
    // A server stopped meanwhile (by a handler, or another thread) admits no more: the rest close.
    for (std::size_t i = 0; i < count; ++i) {
      UniqueFd fd(accepted[i]);
      if (!server.stopped) admit(server, std::move(fd));
    }
    if (error == 0 || server.stopped) return;
    // Out of descriptors or memory: closing one connection frees a descriptor; if none can be
    // closed, accepting pauses for ACCEPT_PAUSE instead of failing the server.
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      if (!evict_one(server)) pause_accepting(server);
      return;
    }
    fail_server(server, "accepting a connection: " + system_text(error));
  }

  // MOD with an empty mask keeps the listener in the set but stops EPOLLIN reports, so a pending
  // connection does not wake the loop on every turn.
  void pause_accepting(HttpServerControl& server) {
    std::lock_guard lock(server.mutex);
    if (!server.listener) return;
    epoll_event event{};
    event.data.ptr = static_cast<LoopWatched*>(&server);
    ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, server.listener.get(), &event);
    server.accept_paused_until = Clock::now() + ACCEPT_PAUSE;
  }

  // Restores EPOLLIN for each server whose pause has run out; wait_millis makes sure the loop
  // wakes by then.
  void resume_accepting(Clock::time_point now) {
    for (auto& [key, server] : servers) {
      if (!server->accept_paused_until || *server->accept_paused_until > now) continue;
      server->accept_paused_until.reset();
      std::lock_guard lock(server->mutex);
      if (!server->listener) continue;
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.ptr = static_cast<LoopWatched*>(server.get());
      ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, server->listener.get(), &event);
    }
  }

  // An event without EPOLLIN means an error or hang-up on the listener. Its SO_ERROR is reported,
  // or EINVAL when that is zero, and the server fails.
  void on_listener(HttpServerControl& server, std::uint32_t events) {
    if (server.stopped || !servers.contains(&server)) return;
    if ((events & EPOLLIN) != 0) {
      accept_some(server);
      return;
    }
    int error = 0;
    {
      std::lock_guard lock(server.mutex);
      socklen_t size = sizeof error;
      if (server.listener) ::getsockopt(server.listener.get(), SOL_SOCKET, SO_ERROR, &error, &size);
    }
    fail_server(server, "the listening socket failed: " + system_text(error != 0 ? error : EINVAL));
  }

  // Reads one chunk of at most READ_CHUNK bytes per event, and never past limits.max_head_bytes.
  // For example, with a limit of 8192 and 8000 bytes held, at most 192 are read.
  void read_head(LoopConnection& connection) {
    std::array<char, READ_CHUNK> chunk;
    const std::size_t limit = connection.server->limits.max_head_bytes;
    const std::size_t room = limit - connection.bytes.size();
    const ssize_t got = ::recv(connection.fd.get(), chunk.data(), std::min(room, chunk.size()), 0);
    // Nothing to read yet; the level-triggered EPOLLIN reports it again when data arrives.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // Zero means the peer closed before a complete head; that and real errors close without an
    // answer.
    if (got <= 0) {
      close(connection);
      return;
    }
    // find_head_end resumes at the old size, so a head trickling in costs no repeated scanning.
    const std::size_t searched = connection.bytes.size();
    connection.bytes.append(chunk.data(), static_cast<std::size_t>(got));
    const std::size_t end = find_head_end(connection.bytes, searched);
    if (end == std::string::npos) {
      // Reaching the limit without a blank line is answered with 431.
      if (connection.bytes.size() >= limit) refuse(connection, HeadError::TooLarge);
      return;
    }
    // Only the head is parsed; any bytes past end, such as a body, are ignored.
    auto head = parse_request_head(std::string_view(connection.bytes).substr(0, end));
    if (!head) {
      refuse(connection, head.error());
      return;
    }
    dispatch(connection, std::move(*head));
  }

  // Answers a refused head without bothering the handler.
  void refuse(LoopConnection& connection, HeadError error) {
    // Refusals are written and drained like any answer, but with no on_sent.
    start_writing(connection, format_response(HttpResponse{status_of(error), {}, {}}, false), {});
  }

  void dispatch(LoopConnection& connection, RequestHead head) {
    HttpServerControl& server = *connection.server;
    // A server stopped after this connection's bytes arrived gets no new requests; the connection
    // just closes.
    if (server.stopped) {
      close(connection);
      return;
    }
    // Leaving waiting and dropping the head deadline mean a connection being handled can neither
    // be evicted nor time out; only an answer, a drop or loop shutdown ends it.
    unlist(connection);
    clear_deadline(connection);
    unwatch(connection);  // a body is never read
    connection.phase = LoopConnection::Phase::Handling;
    connection.bytes = {};
    HttpRequest request(std::move(head.method), std::move(head.target), std::move(head.version),
                        std::move(head.headers), std::make_unique<HttpConnection>(weak_from_this(), connection.id));
    // The handler may answer or drop the request, which closes the connection: it is not touched again here.
    const AfterRequest after =
        server.handlers.on_request ? server.handlers.on_request(std::move(request)) : AfterRequest::KeepServing;
    // The handler asked for its server to stop; the request itself may still be answered later.
    if (after == AfterRequest::StopServing) stop_server(server);
    // Writes any answer the handler gave synchronously.
    flush_pending();
  }

  // Leaves the waiting list when a refused head is answered, and puts the write under its own
  // deadline. The bytes are queued for flush_pending rather than sent here.
  void start_writing(LoopConnection& connection, std::string bytes, std::function<void(Result<void>)> on_sent) {
    unlist(connection);
    connection.phase = LoopConnection::Phase::Writing;
    connection.bytes = std::move(bytes);
    connection.done = 0;
    connection.on_sent = std::move(on_sent);
    set_deadline(connection, Clock::now() + connection.write_timeout);
    to_flush.push_back(&connection);
  }

  void answer(std::uint64_t id, std::string bytes, std::function<void(Result<void>)> on_sent) {
    auto found = connections.find(id);
    // A connection that was closed, or is no longer in Handling because it was already answered,
    // reports failure to on_sent, and the bytes are discarded.
    if (found == connections.end() || found->second->phase != LoopConnection::Phase::Handling) {
      if (on_sent) on_sent(fail("the connection was closed"));
      return;
    }
    start_writing(*found->second, std::move(bytes), std::move(on_sent));
  }

  // Closes a connection still awaiting an answer; HttpConnection's destructor posts this when a
  // request is let go unanswered.
  void drop(std::uint64_t id) {
    auto found = connections.find(id);
    if (found != connections.end() && found->second->phase == LoopConnection::Phase::Handling) close(*found->second);
  }

  // Repeats until the queue is empty, since on_sent callbacks run by finish may answer other
  // connections and queue them. Swapping the vector out keeps those additions from touching the
  // one being iterated.
  void flush_pending() {
    while (!to_flush.empty()) {
      const auto pending = std::exchange(to_flush, {});
      for (LoopConnection* connection : pending)
        if (!connection->closed && connection->phase == LoopConnection::Phase::Writing) flush(*connection);
    }
  }

  void flush(LoopConnection& connection) {
    while (connection.done < connection.bytes.size()) {
      const ssize_t sent = ::send(connection.fd.get(), connection.bytes.data() + connection.done,
                                  connection.bytes.size() - connection.done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        connection.done += static_cast<std::size_t>(sent);
        continue;
      }
      // send returning 0 is treated as a broken pipe. MSG_NOSIGNAL makes a closed peer give EPIPE
      // instead of a SIGPIPE.
      const int error = sent < 0 ? errno : EPIPE;
      if (error == EINTR) continue;
      // The socket buffer is full: wait for EPOLLOUT and resume from done. The write deadline
      // still runs.
      if (error == EAGAIN || error == EWOULDBLOCK) {
        if (!watch(connection, EPOLLOUT)) finish(connection, fail(system_text(errno)));
        return;
      }
      finish(connection, fail(system_text(error)));
      return;
    }
    finish(connection, {});
  }

  // After a full write the write side is shut so the peer sees the answer end, then the connection
  // drains under LINGER_TIME. It is listed in draining so evict_one prefers it. on_sent runs last,
  // once the connection's state is settled, because it may answer other requests.
  void finish(LoopConnection& connection, Result<void> written) {
    auto on_sent = std::exchange(connection.on_sent, nullptr);
    if (written) {
      ::shutdown(connection.fd.get(), SHUT_WR);
      connection.phase = LoopConnection::Phase::Draining;
      connection.bytes = {};
      connection.done = 0;
      set_deadline(connection, Clock::now() + LINGER_TIME);
      if (connection.server != nullptr) list_in(connection, connection.server->draining);
      if (!watch(connection, EPOLLIN)) close(connection);
    } else {
      close(connection);
    }
    if (on_sent) on_sent(std::move(written));
  }

  // Discards what the peer still sends, closing at end of stream, on error, or once
  // LINGER_MAX_BYTES have been read.
  void drain(LoopConnection& connection) {
    std::array<char, READ_CHUNK> chunk;
    const ssize_t got = ::recv(connection.fd.get(), chunk.data(), chunk.size(), 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (got <= 0) {
      close(connection);
      return;
    }
    connection.done += static_cast<std::size_t>(got);
    if (connection.done >= LINGER_MAX_BYTES) close(connection);
  }

  void on_connection(LoopConnection& connection) {
    if (connection.closed) return;
    switch (connection.phase) {
      case LoopConnection::Phase::Head: read_head(connection); break;
      // An event reported before dispatch removed the descriptor can still come in the same batch;
      // nothing is read, and unwatch is then a no-op.
      case LoopConnection::Phase::Handling: unwatch(connection); break;
      case LoopConnection::Phase::Writing: flush(connection); break;
      case LoopConnection::Phase::Draining: drain(connection); break;
    }
  }

  // Connections still writing fail through finish, so their on_sent learns of the timeout. Those
  // reading a head or draining just close. Connections in Handling carry no deadline.
  void expire(Clock::time_point now) {
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
      LoopConnection& connection = *deadlines.begin()->second;
      clear_deadline(connection);
      if (connection.phase == LoopConnection::Phase::Writing) {
        finish(connection, fail("timed out writing the response"));
      } else {
        close(connection);
      }
    }
  }

  // Returns -1, meaning wait for events only, when nothing is due. ceil keeps the loop from waking
  // just before a deadline and spinning: a deadline 1.2 ms away gives 2. The result is clamped to
  // 0..60000.
  int wait_millis(Clock::time_point now) const {
    std::optional<Clock::time_point> next;
    if (!deadlines.empty()) next = deadlines.begin()->first;
    for (const auto& [key, server] : servers)
      if (server->accept_paused_until && (!next || *server->accept_paused_until < *next))
        next = server->accept_paused_until;
    if (!next) return -1;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
    return static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 60'000));
  }

  // Connections are taken out of epoll before their descriptors close with them. The handlers of
  // every server are destroyed last, after all loop state is gone.
  void shut_down() {
    std::vector<HttpHandlers> handlers;
    for (auto& [key, server] : servers) {
      server->stopped = true;
      std::lock_guard lock(server->mutex);
      if (server->listener) {
        ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, server->listener.get(), nullptr);
        server->listener.reset();
      }
      handlers.push_back(std::move(server->handlers));
    }
    deadlines.clear();
    to_flush.clear();
    for (auto& [id, connection] : connections) unwatch(*connection);
    connections.clear();
    closed.clear();
    servers.clear();
    stopped_servers.clear();
    // Last: what they hold may be anything.
    handlers.clear();
  }
};

// Each turn runs posted work, writes queued answers, expires deadlines, resumes paused accepts and
// frees what the previous turn closed, then waits and dispatches events.
void HttpLoopCore::run() {
  // Set here so run_or_post calls made from this thread run directly.
  thread_id = std::this_thread::get_id();
  std::array<epoll_event, MAX_EVENTS> events{};
  for (;;) {
    std::vector<Work> work;
    {
      std::lock_guard lock(mutex);
      if (stopping) break;
      work.swap(posted);
    }
    for (auto& item : work) item(*this);
    work.clear();
    // Writes answers given by posted work before any blocking wait.
    flush_pending();

    const auto now = Clock::now();
    expire(now);
    resume_accepting(now);
    // Safe here: no event of the last batch is still being handled, so nothing points at these.
    closed.clear();
    stopped_servers.clear();

    const int ready = ::epoll_wait(epoll.get(), events.data(), MAX_EVENTS, wait_millis(now));
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Any failure of epoll_wait other than EINTR ends the process.
      fatal("waiting on the HTTP servers' sockets: " + system_text(errno));
    }
    for (int i = 0; i < ready; ++i) {
      auto* watched = static_cast<LoopWatched*>(events[static_cast<std::size_t>(i)].data.ptr);
      switch (watched->kind) {
        case LoopWatched::Kind::Wake: {
          std::uint64_t count = 0;
          (void)!::read(wake.get(), &count, sizeof count);
          break;
        }
        case LoopWatched::Kind::Listener:
          on_listener(*static_cast<HttpServerControl*>(watched), events[static_cast<std::size_t>(i)].events);
          break;
        case LoopWatched::Kind::Connection: on_connection(*static_cast<LoopConnection*>(watched)); break;
      }
    }
    // Writes answers given while handling this batch's events.
    flush_pending();
    closed.clear();
    stopped_servers.clear();
  }
  // Reached only after request_stop; posted work left queued is not run.
  shut_down();
}

// What a request holds of its connection: the loop it lives on and its number there.
class HttpConnection {
 public:
  // Holds the loop weakly, so a request kept past the loop's end cannot keep it alive.
  HttpConnection(std::weak_ptr<HttpLoopCore> loop, std::uint64_t id) : loop_(std::move(loop)), id_(id) {}
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  // A request destroyed without an answer closes its connection. On the loop thread that happens
  // at once, otherwise it is posted. If the loop is gone, nothing is left to close.
  ~HttpConnection() {
    if (answered_) return;
    if (auto loop = loop_.lock()) loop->run_or_post([id = id_](HttpLoopCore& core) { core.drop(id); });
  }

  // Marks the request answered before posting, so its destructor does not drop the connection.
  // Whether the bytes are written is reported only through on_sent.
  Result<void> answer(std::string bytes, std::function<void(Result<void>)> on_sent) {
    auto loop = loop_.lock();
    if (!loop) return fail("the server has stopped");
    answered_ = true;
    loop->run_or_post([id = id_, bytes = std::move(bytes), on_sent = std::move(on_sent)](HttpLoopCore& core) mutable {
      core.answer(id, std::move(bytes), std::move(on_sent));
    });
    return {};
  }

 private:
  std::weak_ptr<HttpLoopCore> loop_;
  std::uint64_t id_;
  bool answered_ = false;
};

}  // namespace detail

// ---- requests ------------------------------------------------------------------------------------------------

HttpRequest::HttpRequest(std::string method, std::string target, std::string version,
                         std::vector<HttpHeader> headers, std::unique_ptr<detail::HttpConnection> connection)
    : method_(std::move(method)),
      target_(std::move(target)),
      version_(std::move(version)),
      headers_(std::move(headers)),
      connection_(std::move(connection)) {}
// A request built without a connection cannot be answered: send_response reports it as already
// answered.
HttpRequest::HttpRequest(std::string method, std::string target, std::string version,
                         std::vector<HttpHeader> headers)
    : HttpRequest(std::move(method), std::move(target), std::move(version), std::move(headers), nullptr) {}
HttpRequest::HttpRequest(HttpRequest&&) noexcept = default;
HttpRequest& HttpRequest::operator=(HttpRequest&&) noexcept = default;
HttpRequest::~HttpRequest() = default;

// Returns the first header whose name matches in any letter case; later duplicates are not seen.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& header : headers_)
    if (detail::header_name_equals(header.name, name)) return header.value;
  return std::nullopt;
}

// The request is moved into a local, so the caller's copy loses its connection even when this
// fails. On a refused header, taken is destroyed unanswered and its HttpConnection drops the
// connection.
Result<void> send_response(HttpRequest&& request, const HttpResponse& response,
                           std::function<void(Result<void>)> on_sent) {
  HttpRequest taken = std::move(request);
  if (!taken.connection_) return fail("the request was answered already");
  if (!std::all_of(response.headers.begin(), response.headers.end(), detail::is_response_header_safe))
    return fail("a response header holds a line break");
  // A HEAD request gets the head only, with Content-Length still giving the body's size.
  return taken.connection_->answer(detail::format_response(response, taken.method() == "HEAD"), std::move(on_sent));
}

// ---- the server ----------------------------------------------------------------------------------------------

HttpServer::HttpServer(std::shared_ptr<detail::HttpServerControl> control) : control_(std::move(control)) {}

// Destroying the handle stops the server; stop does nothing on a second call.
HttpServer::~HttpServer() { stop(); }

std::optional<IpSocketAddress> HttpServer::local_address() const { return control_->address; }

// exchange lets only the first stop go on. The listener leaves epoll and is closed under the mutex
// the loop holds while accepting, then stop_server is posted to close or release the connections.
// A server never served only has its listener closed.
void HttpServer::stop() {
  std::shared_ptr<detail::HttpLoopCore> loop;
  {
    std::lock_guard lock(control_->mutex);
    if (control_->stopped.exchange(true)) return;
    loop = control_->loop.lock();
    if (control_->listener) {
      if (loop) ::epoll_ctl(loop->epoll.get(), EPOLL_CTL_DEL, control_->listener.get(), nullptr);
      control_->listener.reset();
    }
  }
  if (loop) loop->post([control = control_](detail::HttpLoopCore& core) { core.stop_server(*control); });
}

// Takes a numeric address with a port; host names are not resolved. The last colon splits, so
// "[::1]:4000" gives host "[::1]" and port 4000. An empty port, one with other text, or one above
// 65535 is refused. Port 0 lets the system pick, and local_address reports its pick.
Result<std::shared_ptr<HttpServer>> bind_http_server(std::string_view address, HttpServerLimits limits) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address: " + std::string(address));
  std::string host(address.substr(0, colon));
  const std::string_view port_text = address.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
    return fail("invalid socket address: " + std::string(address));

  sockaddr_storage storage{};
  socklen_t size = 0;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6->sin6_addr) != 1)
      return fail("invalid socket address: " + std::string(address));
    size = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1)
      return fail("invalid socket address: " + std::string(address));
    size = sizeof *v4;
  }

  auto control = std::make_shared<detail::HttpServerControl>();
  control->limits = limits;
  // Nonblocking, since the loop accepts until EAGAIN; close-on-exec so child processes do not
  // inherit it.
  control->listener.reset(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!control->listener) return fail(detail::system_text(errno));
  if (::bind(control->listener.get(), reinterpret_cast<const sockaddr*>(&storage), size) != 0)
    return fail(detail::system_text(errno));
  if (::listen(control->listener.get(), SOMAXCONN) != 0) return fail(detail::system_text(errno));
  // Read after listen so it holds the actual port; the handle only exists from here on.
  control->address = detail::socket_address(control->listener.get());
  return std::make_shared<HttpServer>(std::move(control));
}

// ---- the loop ------------------------------------------------------------------------------------------------

HttpServerLoop::HttpServerLoop(std::shared_ptr<detail::HttpLoopCore> core, std::thread thread)
    : core_(std::move(core)), thread_(std::move(thread)) {}

// Creates the epoll set and the wake eventfd, registers the eventfd under wake_watch, then starts
// the thread. Any failure before the thread starts returns an error with nothing running.
Result<HttpServerLoop> HttpServerLoop::start() {
  auto core = std::make_shared<detail::HttpLoopCore>();
  core->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!core->epoll) return fail(detail::system_text(errno));
  core->wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!core->wake) return fail(detail::system_text(errno));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &core->wake_watch;
  if (::epoll_ctl(core->epoll.get(), EPOLL_CTL_ADD, core->wake.get(), &event) != 0)
    return fail(detail::system_text(errno));
  try {
    // The thread holds the loop too: a loop let go of on its own thread (by what a handler held) ends after it.
    std::thread thread([core] {
      ::pthread_setname_np(::pthread_self(), "http-server");
      SignalStack signal_stack;
      core->run();
    });
    return HttpServerLoop(std::move(core), std::move(thread));
  } catch (const std::system_error& error) {
    return fail(error.code().message());
  }
}

HttpServerLoop::~HttpServerLoop() {
  // A moved-from loop has no core and nothing to stop.
  if (!core_) return;
  core_->request_stop();
  // When the last handle dies on the loop thread itself, as when a handler held it, joining would
  // wait on the current thread forever, so the thread is detached. Its own copy of core keeps the
  // loop alive until run returns.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

// Only the first serve of a server takes effect, and a stopped server is ignored. loop is set
// under the mutex so a concurrent stop either sees it and posts stop_server, or has already marked
// the server stopped.
void HttpServerLoop::serve(const HttpServer& server, HttpHandlers handlers) {
  const auto& control = server.control_;
  {
    std::lock_guard lock(control->mutex);
    if (control->served || control->stopped) return;
    control->served = true;
    control->loop = core_;
  }
  core_->post([control, handlers = std::move(handlers)](detail::HttpLoopCore& core) mutable {
    core.add_server(control, std::move(handlers));
  });
}

}  // namespace shell
