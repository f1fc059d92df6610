#include "shell/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>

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
constexpr std::size_t LINGER_MAX_BYTES = 64 * 1024;
// Accepts per turn of the loop, so a flood of connections cannot starve reading.
constexpr int ACCEPT_BATCH = 64;
// When the process runs out of descriptors and no connection can make room.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};
constexpr std::size_t SERVER_THREAD_STACK = 1024 * 1024;

std::string system_text(int error) { return std::system_category().message(error); }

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
  static constexpr std::array<const char*, 7> DAYS{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> MONTHS{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::array<char, 40> text{};
  std::snprintf(text.data(), text.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[utc.tm_wday % 7],
                utc.tm_mday, MONTHS[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text.data();
}

bool is_response_header_safe(const HttpHeader& header) {
  auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  return !header.name.empty() && std::none_of(header.name.begin(), header.name.end(), bad) &&
         header.name.find(':') == std::string::npos &&
         std::none_of(header.value.begin(), header.value.end(), bad);
}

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

// What the server thread and the request handlers share.
struct HttpServerState : std::enable_shared_from_this<HttpServerState> {
  struct Wakeup {};
  using Entry = std::variant<HttpRequest, Wakeup, ReceiveFailure>;

  HttpServerLimits limits;
  std::optional<IpSocketAddress> address;  // read once, before the thread starts
  UniqueFd listener;
  UniqueFd wake;  // an eventfd: new work for the server thread

  std::mutex mutex;
  std::condition_variable queued;
  std::deque<Entry> queue;
  std::optional<ReceiveFailure> ended;  // every receive_request from now on fails with it
  // Connections given back by the serving side: answered ones close gracefully, the others at once.
  std::vector<std::pair<UniqueFd, bool>> returned;
  bool stopping = false;

  std::optional<NativeThread> thread;

  void signal_wake() const {
    const std::uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can fail here.
    (void)!::write(wake.get(), &one, sizeof one);
  }

  void push(Entry entry) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(entry));
    }
    queued.notify_one();
  }

  void give_back(UniqueFd fd, bool answered) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;  // closes it here
      returned.emplace_back(std::move(fd), answered);
    }
    signal_wake();
  }

  void serve();  // the server thread's loop
};

class HttpConnection {
 public:
  HttpConnection(UniqueFd fd, std::weak_ptr<HttpServerState> server, std::chrono::milliseconds write_timeout)
      : fd_(std::move(fd)), server_(std::move(server)), write_timeout_(write_timeout) {}
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  ~HttpConnection() {
    if (auto server = server_.lock()) server->give_back(std::move(fd_), answered_);
  }

  Result<void> write_all(std::string_view data) {
    const auto deadline = Clock::now() + write_timeout_;
    while (!data.empty()) {
      const ssize_t sent = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        data.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return fail("timed out writing the response");
        pollfd writable{fd_.get(), POLLOUT, 0};
        if (::poll(&writable, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
          return fail(system_text(errno));
        continue;
      }
      return fail(system_text(sent < 0 ? errno : EPIPE));
    }
    answered_ = true;
    ::shutdown(fd_.get(), SHUT_WR);
    return {};
  }

 private:
  UniqueFd fd_;
  std::weak_ptr<HttpServerState> server_;
  std::chrono::milliseconds write_timeout_;
  bool answered_ = false;
};

namespace {

// One connection as the server thread keeps it.
struct Connection {
  UniqueFd fd;
  Clock::time_point deadline;
  std::string received;
  bool lingering = false;  // answered: only draining before close
  std::size_t drained = 0;
};

// Answers a refused head on the spot, without waiting for a slow reader: the answer is small and fits the
// socket's buffer.
void refuse(Connection& connection, HeadError error) {
  const std::string answer = format_response(HttpResponse{status_of(error), {}, {}}, false);
  (void)::send(connection.fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(connection.fd.get(), SHUT_WR);
  connection.lingering = true;
  connection.deadline = Clock::now() + LINGER_TIME;
  connection.received.clear();
  connection.received.shrink_to_fit();
}

}  // namespace

void HttpServerState::serve() {
  std::list<Connection> connections;  // in the order they were accepted or answered
  std::size_t in_flight = 0;          // queued as requests or out with the serving side
  std::optional<Clock::time_point> accept_paused_until;
  std::vector<pollfd> polled;
  std::vector<std::list<Connection>::iterator> polled_connections;
  const auto weak_self = weak_from_this();

  auto fail_accepting = [&](std::string text) {
    listener.reset();
    push(ReceiveFailure{ReceiveFailure::Kind::Failed, std::move(text)});
  };

  // Makes room for one more connection: a lingering one first, else the oldest without its head.
  auto evict_one = [&]() -> bool {
    auto victim = std::find_if(connections.begin(), connections.end(), [](const auto& c) { return c.lingering; });
    if (victim == connections.end()) victim = connections.begin();
    if (victim == connections.end()) return false;
    connections.erase(victim);
    return true;
  };

  auto accept_some = [&] {
    for (int i = 0; i < ACCEPT_BATCH; ++i) {
      const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) return;
        if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == EPERM) continue;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
          if (evict_one()) continue;
          accept_paused_until = Clock::now() + ACCEPT_PAUSE;
          return;
        }
        fail_accepting("accepting a connection: " + system_text(error));
        return;
      }
      UniqueFd accepted(fd);
      if (connections.size() + in_flight >= limits.max_connections && !evict_one()) continue;  // closes it
      connections.push_back(Connection{std::move(accepted), Clock::now() + limits.head_timeout, {}, false, 0});
    }
  };

  // Reads what the connection has; false when it is done with and must be closed.
  auto read_from = [&](std::list<Connection>::iterator it) -> bool {
    Connection& c = *it;
    std::array<char, 4096> chunk{};
    if (c.lingering) {
      const ssize_t got = ::recv(c.fd.get(), chunk.data(), chunk.size(), 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      if (got <= 0) return false;
      c.drained += static_cast<std::size_t>(got);
      return c.drained < LINGER_MAX_BYTES;
    }
    const std::size_t room = limits.max_head_bytes - c.received.size();
    const ssize_t got = ::recv(c.fd.get(), chunk.data(), std::min(room, chunk.size()), 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (got <= 0) return false;
    c.received.append(chunk.data(), static_cast<std::size_t>(got));
    const std::size_t end = find_head_end(c.received);
    if (end == std::string::npos) {
      if (c.received.size() >= limits.max_head_bytes) refuse(c, HeadError::TooLarge);
      return true;
    }
    auto head = parse_request_head(std::string_view(c.received).substr(0, end));
    if (!head) {
      refuse(c, head.error());
      return true;
    }
    auto connection = std::make_unique<HttpConnection>(std::move(c.fd), weak_self, limits.write_timeout);
    ++in_flight;
    push(HttpRequest(std::move(head->method), std::move(head->target), std::move(head->version),
                     std::move(head->headers), std::move(connection)));
    return false;  // its descriptor went with the request
  };

  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      for (auto& [fd, answered] : returned) {
        --in_flight;
        if (!answered) continue;  // closes it
        connections.push_back(Connection{std::move(fd), Clock::now() + LINGER_TIME, {}, true, 0});
      }
      returned.clear();
    }

    const auto now = Clock::now();
    connections.remove_if([&](const Connection& c) { return c.deadline <= now; });
    if (accept_paused_until && *accept_paused_until <= now) accept_paused_until.reset();

    polled.clear();
    polled_connections.clear();
    polled.push_back(pollfd{wake.get(), POLLIN, 0});
    const bool accepting = listener && !accept_paused_until;
    if (accepting) polled.push_back(pollfd{listener.get(), POLLIN, 0});
    std::optional<Clock::time_point> next = accept_paused_until;
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      polled.push_back(pollfd{it->fd.get(), POLLIN, 0});
      polled_connections.push_back(it);
      if (!next || it->deadline < *next) next = it->deadline;
    }
    int timeout = -1;
    if (next) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
      timeout = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 60'000));
    }

    const int ready = ::poll(polled.data(), polled.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Nothing can be waited for any more: the server can no longer accept or read.
      fail_accepting("waiting for connections: " + system_text(errno));
      return;
    }

    if (polled[0].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake.get(), &count, sizeof count);
    }
    // Reads first: accepting may close connections to make room, and the polled ones must still exist.
    const std::size_t first_connection = accepting ? 2 : 1;
    for (std::size_t i = first_connection; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      auto it = polled_connections[i - first_connection];
      if (!read_from(it)) connections.erase(it);
    }
    if (accepting) {
      const short events = polled[1].revents;
      if ((events & POLLIN) != 0) {
        accept_some();
      } else if ((events & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(listener.get(), SOL_SOCKET, SO_ERROR, &error, &size);
        fail_accepting("the listening socket failed: " + system_text(error != 0 ? error : EINVAL));
      }
    }
  }
}

}  // namespace detail

// ---- requests ------------------------------------------------------------------------------------------------

HttpRequest::HttpRequest(std::string method, std::string target, std::string version,
                         std::vector<HttpHeader> headers, std::unique_ptr<detail::HttpConnection> connection)
    : method_(std::move(method)),
      target_(std::move(target)),
      version_(std::move(version)),
      headers_(std::move(headers)),
      connection_(std::move(connection)) {}
HttpRequest::HttpRequest(std::string method, std::string target, std::string version,
                         std::vector<HttpHeader> headers)
    : HttpRequest(std::move(method), std::move(target), std::move(version), std::move(headers), nullptr) {}
HttpRequest::HttpRequest(HttpRequest&&) noexcept = default;
HttpRequest& HttpRequest::operator=(HttpRequest&&) noexcept = default;
HttpRequest::~HttpRequest() = default;

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& header : headers_)
    if (detail::header_name_equals(header.name, name)) return header.value;
  return std::nullopt;
}

Result<void> send_response(HttpRequest&& request, const HttpResponse& response) {
  HttpRequest taken = std::move(request);
  if (!taken.connection_) return fail("the request was answered already");
  if (!std::all_of(response.headers.begin(), response.headers.end(), detail::is_response_header_safe))
    return fail("a response header holds a line break");
  const std::string bytes = detail::format_response(response, taken.method() == "HEAD");
  return taken.connection_->write_all(bytes);
}

// ---- the server ----------------------------------------------------------------------------------------------

HttpServer::HttpServer(std::shared_ptr<detail::HttpServerState> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->returned.clear();
  }
  state_->queued.notify_all();
  state_->signal_wake();
  state_->thread.reset();  // joins
  state_->listener.reset();
}

std::optional<IpSocketAddress> HttpServer::local_address() const { return state_->address; }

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

  auto state = std::make_shared<detail::HttpServerState>();
  state->limits = limits;
  state->listener.reset(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!state->listener) return fail(detail::system_text(errno));
  if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&storage), size) != 0)
    return fail(detail::system_text(errno));
  if (::listen(state->listener.get(), SOMAXCONN) != 0) return fail(detail::system_text(errno));
  state->address = detail::socket_address(state->listener.get());
  state->wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!state->wake) return fail(detail::system_text(errno));

  // The thread reaches the state through a plain pointer: the server joins it before the state can go.
  auto* raw = state.get();
  auto thread = detail::start_native_thread("http-server", detail::SERVER_THREAD_STACK, [raw] { raw->serve(); });
  if (!thread) return fail(thread.error());
  state->thread.emplace(std::move(*thread));
  return std::make_shared<HttpServer>(std::move(state));
}

std::expected<HttpRequest, ReceiveFailure> receive_request(HttpServer& server) {
  auto& state = server.state();
  std::unique_lock lock(state.mutex);
  if (state.ended) return std::unexpected(*state.ended);
  state.queued.wait(lock, [&] { return !state.queue.empty(); });
  auto entry = std::move(state.queue.front());
  state.queue.pop_front();
  if (auto* request = std::get_if<HttpRequest>(&entry)) return std::move(*request);
  if (auto* failure = std::get_if<ReceiveFailure>(&entry)) {
    state.ended = *failure;
  } else {
    state.ended = ReceiveFailure{ReceiveFailure::Kind::Unblocked, "the server was unblocked"};
  }
  return std::unexpected(*state.ended);
}

void unblock_server(HttpServer& server) { server.state().push(detail::HttpServerState::Wakeup{}); }

}  // namespace shell
