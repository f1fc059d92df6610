#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "system/app_dirs.hpp"
#include "system/unique_fd.hpp"
#include "core/app_state.hpp"
#include "core/context_access.hpp"
#include "core/reporting_internal.hpp"
#include "plugins/opened_urls.hpp"
#include "plugins/single_instance.hpp"
#include "system/restart_plan.hpp"
#include "shell/format.hpp"
#include "shell/launch.hpp"
#include "shell/log.hpp"
#include "shell/plugins.hpp"
#include "shell/threads.hpp"

namespace shell {
namespace detail {
namespace {

constexpr std::string_view PLUGIN_NAME = "single-instance";
constexpr std::string_view LOG_TARGET = "shell::single_instance";
// Hand-overs held until the application can take them: beyond either bound the oldest makes room.
constexpr std::size_t MAX_HELD_HAND_OVERS = 256;
constexpr std::size_t MAX_HELD_BYTES = 4 * MAX_HAND_OVER_BYTES;
// The time a connection has to deliver its whole message; a start sends it at once.
constexpr auto MESSAGE_DEADLINE = std::chrono::seconds(2);
// Connections served at once; a newcomer beyond this pushes out the oldest.
constexpr std::size_t MAX_OPEN_CONNECTIONS = 256;
// How long a later start keeps trying to hand over to a busy running instance.
constexpr auto HAND_OVER_PATIENCE = std::chrono::seconds(20);
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(50);
constexpr char ACK = 1;
constexpr std::string_view REFUSED = "the running instance refused the hand-over";

std::string system_error_text(int error) { return std::strerror(error); }

void put_u32(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>((value >> 24) & 0xFF));
  out.push_back(static_cast<char>((value >> 16) & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
  out.push_back(static_cast<char>(value & 0xFF));
}

std::optional<std::uint32_t> take_u32(std::string_view& in) {
  if (in.size() < 4) return std::nullopt;
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
  in.remove_prefix(4);
  return value;
}

using Clock = std::chrono::steady_clock;

// Waits until the descriptor is ready for `events` or the deadline passes.
Result<void> wait_ready(int fd, short events, Clock::time_point deadline) {
  pollfd entry{fd, events, 0};
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return fail("timed out");
    int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready > 0) return {};
    if (ready == 0) return fail("timed out");
    if (errno != EINTR) return fail(system_error_text(errno));
  }
}

Result<void> write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (auto ready = wait_ready(fd, POLLOUT, deadline); !ready) return ready;
    ssize_t written = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(system_error_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<std::string> read_exact(int fd, std::size_t size, Clock::time_point deadline) {
  std::string data(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    if (auto ready = wait_ready(fd, POLLIN, deadline); !ready) return std::unexpected(ready.error());
    ssize_t got = ::recv(fd, data.data() + done, size - done, MSG_DONTWAIT);
    if (got == 0) return fail("the connection closed early");
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(system_error_text(errno));
    }
    done += static_cast<std::size_t>(got);
  }
  return data;
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(address.sun_path))
    return fail(shell::format("the socket path {} is too long", text));
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// A start that cannot go on until the user mends something in the way: one line that says what and how, and status
// 1. Nothing broke, so it is no crash and nothing is reported.
[[noreturn]] void refuse_start(const std::string& why) {
  const auto line = shell::format("Cannot start: {}\n", why);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  detail::end_error_reporting();
  std::fflush(nullptr);
  std::_Exit(1);
}

// What is at a path where this program keeps a file of its own, when it is not one the program can use.
std::string what_is_at(const std::filesystem::path& path, const struct stat& info) {
  const char* kind = S_ISLNK(info.st_mode)    ? "a symbolic link"
                     : S_ISDIR(info.st_mode)  ? "a folder"
                     : S_ISREG(info.st_mode)  ? "a file"
                     : S_ISSOCK(info.st_mode) ? "a socket"
                     : S_ISFIFO(info.st_mode) ? "a FIFO"
                                              : "a device";
  if (info.st_uid != ::geteuid()) return shell::format("{} is {} of another user", path.string(), kind);
  return shell::format("{} is {}", path.string(), kind);
}

[[noreturn]] void refuse_path(const std::filesystem::path& path, const struct stat& info, std::string_view kept) {
  refuse_start(shell::format("{}, not the {} this program keeps there. Remove it and start again.",
                             what_is_at(path, info), kept));
}

// Serialises the choice between listening and handing over, so two starts at once cannot both listen. Anything
// but a regular file of this user at the path is refused: another's file could be held locked for ever.
Result<UniqueFd> lock_runtime_file(const std::filesystem::path& path) {
  constexpr std::string_view KEPT = "lock file";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
  struct stat info {};
  if (!fd) {
    const int error = errno;
    if ((error == ELOOP || error == EISDIR || error == EACCES || error == EPERM) && ::lstat(path.c_str(), &info) == 0)
      refuse_path(path, info, KEPT);
    return fail(shell::format("cannot open {}: {}", path.string(), system_error_text(error)));
  }
  if (::fstat(fd.get(), &info) != 0) return fail(shell::format("cannot inspect {}: {}", path.string(), system_error_text(errno)));
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) refuse_path(path, info, KEPT);
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(shell::format("cannot lock {}: {}", path.string(), system_error_text(errno)));
  }
  return fd;
}

// Sends one message over a connected socket and waits for the running instance to take it.
Result<void> send_hand_over(int fd, std::string_view message, Clock::time_point deadline) {
  if (auto sent = write_all(fd, message, deadline); !sent) return sent;
  auto answer = read_exact(fd, 1, deadline);
  if (!answer) return std::unexpected(answer.error());
  if ((*answer)[0] != ACK) return fail(std::string(REFUSED));
  return {};
}

// Sends this start's arguments to the running instance, which `connected` reached. A busy instance may drop
// a connection to make room for others, so the start connects again until it has handed over or its patience
// has run out.
Result<void> hand_over(UniqueFd connected, const sockaddr_un& address) {
  auto body = encode_hand_over(own_hand_over());
  if (!body) return fail(body.error());
  std::string message;
  put_u32(message, static_cast<std::uint32_t>(body->size()));
  message += *body;
  const auto deadline = Clock::now() + HAND_OVER_PATIENCE;
  auto handed = send_hand_over(connected.get(), message, deadline);
  while (!handed && handed.error().to_string() != REFUSED && Clock::now() + RETRY_PAUSE < deadline) {
    std::this_thread::sleep_for(RETRY_PAUSE);
    UniqueFd again(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!again) return fail(shell::format("cannot create a socket: {}", system_error_text(errno)));
    if (::connect(again.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      handed = fail(shell::format("the running instance stopped listening: {}", system_error_text(errno)));
      continue;
    }
    handed = send_hand_over(again.get(), message, deadline);
  }
  return handed;
}

// What a held hand-over costs in memory, near enough.
std::size_t held_size(const HandOver& hand_over) {
  std::size_t bytes = sizeof(HandOver) + hand_over.cwd.size();
  for (const auto& arg : hand_over.args) bytes += sizeof(std::string) + arg.size();
  return bytes;
}

// Hand-overs in the order their connections were accepted. They are held until the application is ready and has a
// second-launch callback; from then on one task at a time hands them to the callback on the async run time, this
// start's own arguments first and the held ones next, so two starts close together never overtake each other. What
// is held is bounded in number and bytes: past a bound the oldest held hand-over is dropped to make room, so no
// later start is ever refused.
class Delivery : public std::enable_shared_from_this<Delivery> {
 public:
  explicit Delivery(plugins::SecondInstanceCallback callback) : callback_(std::move(callback)) {}

  void accept(HandOver hand_over) {
    std::lock_guard lock(mutex_);
    if (!ready_ || !callback_) return hold(std::move(hand_over));
    queued_.push_back(std::move(hand_over));
    drain_locked();
  }

  void make_ready(const ShellHandle& app) {
    std::lock_guard lock(mutex_);
    if (ready_) return;
    ready_ = true;
    app_ = app.state().self;
    own_queued_ = true;
    // Without a callback the hand-overs stay held, within the bounds.
    if (callback_) {
      queued_.swap(held_);
      held_bytes_ = 0;
    }
    drain_locked();
  }

 private:
  // Called with the lock held.
  void hold(HandOver hand_over) {
    const auto size = held_size(hand_over);
    while (!held_.empty() && (held_.size() >= MAX_HELD_HAND_OVERS || held_bytes_ + size > MAX_HELD_BYTES)) {
      held_bytes_ -= held_size(held_.front());
      held_.pop_front();
      // Once is enough to tell; a flood of starts must not become a flood of records.
      if (!dropped_any_)
        log_message(LogLevel::Warn, LOG_TARGET, "dropping the oldest waiting hand-overs to make room for later starts");
      dropped_any_ = true;
    }
    held_bytes_ += size;
    held_.push_back(std::move(hand_over));
  }

  // Called with the lock held: starts the one task that hands out what is queued, unless it runs already.
  void drain_locked() {
    if (draining_ || (!own_queued_ && queued_.empty())) return;
    draining_ = true;
    start_background_task([self = shared_from_this()] { self->drain(); });
  }

  void drain() {
    for (;;) {
      std::optional<HandOver> next;
      bool own = false;
      std::shared_ptr<AppState> state;
      {
        std::lock_guard lock(mutex_);
        state = app_.lock();
        if (!state || (!own_queued_ && queued_.empty())) {
          draining_ = false;
          return;
        }
        own = std::exchange(own_queued_, false);
        if (!own) {
          next = std::move(queued_.front());
          queued_.pop_front();
        }
      }
      const ShellHandle app(std::move(state));
      if (own) {
        // This start's own arguments: it came before every later one. Only routed; the callback is for later starts.
        const auto arguments = own_hand_over();
        route_later(app, read_launch_arguments(arguments.args, arguments.cwd, link_schemes(app)));
      } else {
        hand_to(app, std::move(*next));
      }
    }
  }

  // The callback first, then the launch routing of the same arguments on the main thread. What the routing ignores
  // (and says so, once) the callback never sees.
  void hand_to(const ShellHandle& app, HandOver hand_over) const {
    const auto schemes = link_schemes(app);
    auto request = read_launch_arguments(hand_over.args, hand_over.cwd, schemes);
    std::vector<std::string> args;
    for (std::size_t i = 0; i < hand_over.args.size(); ++i)
      if (i == 0 || read_launch_argument(hand_over.args[i], schemes).kind != LaunchArgumentKind::Ignored)
        args.push_back(std::move(hand_over.args[i]));
    callback_(app, std::move(args), std::move(hand_over.cwd));
    route_later(app, std::move(request));
  }

  static void route_later(const ShellHandle& app, LaunchRequest request) {
    if (request.urls.empty() && request.dock_menu_items.empty() && request.ignored.empty()) return;
    // Once the loop has ended there is nobody left to route to.
    (void)post_to_main_thread(app, [app, request = std::move(request)] { route_launch(app, request); });
  }

  plugins::SecondInstanceCallback callback_;
  std::mutex mutex_;
  bool ready_ = false;
  std::weak_ptr<AppState> app_;  // weak: the application owns this plug-in
  std::deque<HandOver> held_;
  std::size_t held_bytes_ = 0;
  bool dropped_any_ = false;
  std::deque<HandOver> queued_;  // ready to be handed out, in order
  bool own_queued_ = false;
  bool draining_ = false;
};

// Accepts later starts on its own thread until destroyed.
class Listener {
 public:
  static Result<std::unique_ptr<Listener>> start(UniqueFd socket, std::filesystem::path path,
                                                 std::shared_ptr<Delivery> delivery) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(system_error_text(errno));
    auto listener = std::make_unique<Listener>(Key{}, std::move(socket), std::move(path), std::move(delivery),
                                               UniqueFd(pipe_fds[0]), UniqueFd(pipe_fds[1]));
    listener->thread_ = std::thread([raw = listener.get()] { raw->serve(); });
    return listener;
  }

  ~Listener() {
    char stop = 0;
    (void)!::write(stop_write_.get(), &stop, 1);
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
      else
        thread_.join();
    }
    remove_own_socket();
  }

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 private:
  // Only start() makes listeners: the thread must start after construction.
  struct Key {};

 public:
  Listener(Key, UniqueFd socket, std::filesystem::path path, std::shared_ptr<Delivery> delivery, UniqueFd stop_read,
           UniqueFd stop_write)
      : socket_(std::move(socket)),
        path_(std::move(path)),
        delivery_(std::move(delivery)),
        stop_read_(std::move(stop_read)),
        stop_write_(std::move(stop_write)) {
    struct stat info {};
    if (::stat(path_.c_str(), &info) == 0) inode_ = info.st_ino;
  }

 private:

  // One later start, from its acceptance until its hand-over is delivered: what has arrived so far and when it must
  // be complete, then the hand-over itself, which waits for the starts accepted before it.
  struct Connection {
    UniqueFd fd;
    Clock::time_point deadline;
    std::string received;
    std::optional<HandOver> hand_over;
  };

  void serve() {
    ::pthread_setname_np(::pthread_self(), "single-instance");
    SignalStack signal_stack;
    std::deque<Connection> connections;  // in the order they were accepted
    std::vector<pollfd> entries;
    while (true) {
      const auto now = Clock::now();
      // A start that has not sent its whole message in time is dropped, so none can hold up another.
      std::erase_if(connections, [&](const Connection& c) {
        if (c.hand_over || c.deadline > now) return false;
        log_refusal("the message did not arrive in time");
        return true;
      });
      deliver_in_order(connections);
      int timeout = -1;
      for (const auto& c : connections) {
        if (c.hand_over) continue;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
        if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
      }
      entries.clear();
      entries.push_back({stop_read_.get(), POLLIN, 0});
      entries.push_back({socket_.get(), POLLIN, 0});
      // A connection whose hand-over is in has nothing more to say; poll skips a negative descriptor.
      for (const auto& c : connections) entries.push_back({c.hand_over ? -1 : c.fd.get(), POLLIN, 0});
      if (::poll(entries.data(), entries.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        log_message(LogLevel::Error, LOG_TARGET,
                    shell::format("waiting for later starts failed: {}", system_error_text(errno)));
        return;
      }
      if (entries[0].revents != 0) return;
      // Connections first: the new ones below shift no index of theirs.
      std::vector<std::size_t> finished;
      for (std::size_t i = 0; i < connections.size(); ++i)
        if (entries[i + 2].revents != 0 && !receive(connections[i])) finished.push_back(i);
      for (auto it = finished.rbegin(); it != finished.rend(); ++it)
        connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(*it));
      deliver_in_order(connections);
      if (entries[1].revents & POLLIN) accept_new(connections);
    }
  }

  // The hand-overs that are in, as far as no start accepted before them is still sending. Each start hears that the
  // running instance has its arguments once they are taken, and may end.
  void deliver_in_order(std::deque<Connection>& connections) {
    while (!connections.empty() && connections.front().hand_over) {
      auto& c = connections.front();
      delivery_->accept(std::move(*c.hand_over));
      (void)!::send(c.fd.get(), &ACK, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      connections.pop_front();
    }
  }

  void accept_new(std::deque<Connection>& connections) {
    while (true) {
      UniqueFd connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!connection) {
        // Out of descriptors: the oldest connection makes room, or the waiting one would wake us for ever.
        if ((errno == EMFILE || errno == ENFILE) && !connections.empty()) {
          drop_oldest(connections);
          continue;
        }
        return;  // none left waiting
      }
      if (!from_own_user(connection.get())) continue;
      // The oldest has had the most time to send; it makes room for the newcomer.
      if (connections.size() >= MAX_OPEN_CONNECTIONS) drop_oldest(connections);
      connections.push_back({std::move(connection), Clock::now() + MESSAGE_DEADLINE, {}, {}});
    }
  }

  // The oldest connection is always one still sending: those whose hand-over is in behind it wait for it.
  void drop_oldest(std::deque<Connection>& connections) {
    log_refusal("too many connections are open");
    connections.pop_front();
    deliver_in_order(connections);
  }

  // Takes what arrived; false once the connection is refused. A whole hand-over is kept in the connection's place
  // until it is its turn.
  bool receive(Connection& c) {
    char chunk[65536];
    while (true) {
      ssize_t got = ::recv(c.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        log_refusal(system_error_text(errno));
        return false;
      }
      if (got == 0) {
        log_refusal("the connection closed early");
        return false;
      }
      c.received.append(chunk, static_cast<std::size_t>(got));
      if (c.received.size() < 4) continue;
      std::string_view header = c.received;
      const std::uint32_t size = *take_u32(header);
      if (size > MAX_HAND_OVER_BYTES) {
        log_refusal(shell::format("{} bytes is too large", size));
        return false;
      }
      if (c.received.size() - 4 < size) continue;
      if (c.received.size() - 4 > size) {
        log_refusal("unexpected bytes after the hand-over");
        return false;
      }
      auto hand_over = decode_hand_over(std::string_view(c.received).substr(4));
      if (!hand_over) {
        log_refusal(hand_over.error());
        return false;
      }
      c.hand_over = std::move(*hand_over);
      c.received = std::string();
      return true;
    }
  }

  // Only a start of the same user may hand over.
  static bool from_own_user(int fd) {
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof(peer) &&
        peer.uid == ::geteuid())
      return true;
    log_message(LogLevel::Warn, LOG_TARGET, "refused a hand-over from another user");
    return false;
  }

  static void log_refusal(const std::string& why) {
    log_message(LogLevel::Warn, LOG_TARGET, shell::format("refused a hand-over: {}", why));
  }

  // Leaves the path alone when a later listener has replaced our socket.
  void remove_own_socket() {
    struct stat info {};
    if (inode_ && ::stat(path_.c_str(), &info) == 0 && info.st_ino == *inode_) ::unlink(path_.c_str());
  }

  UniqueFd socket_;
  std::filesystem::path path_;
  std::shared_ptr<Delivery> delivery_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  std::optional<ino_t> inode_;
  std::thread thread_;
};

Result<std::unique_ptr<Listener>> listen_or_hand_over(const ShellHandle& app, std::shared_ptr<Delivery> delivery) {
  auto identifier = bundle_identifier(app);
  if (identifier.empty()) return fail("the application has no bundle identifier");
  if (identifier == "." || identifier == ".." || identifier.find('/') != std::string::npos)
    return fail(shell::format("the bundle identifier cannot name a socket: {}", identifier));
  auto dir = user_runtime_dir();
  if (!dir) refuse_start(dir.error().to_string());
  auto path = single_instance_socket_path(*dir, identifier);
  auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());

  auto lock = lock_runtime_file(*dir / (identifier + ".lock"));
  if (!lock) return std::unexpected(lock.error());

  // Only a socket of this user is a running instance's, or one an ended instance left.
  struct stat found {};
  if (::lstat(path.c_str(), &found) == 0 && (!S_ISSOCK(found.st_mode) || found.st_uid != ::geteuid()))
    refuse_path(path, found, "socket");
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return fail(shell::format("cannot create a socket: {}", system_error_text(errno)));
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
    if (auto handed = hand_over(std::move(probe), *address); !handed)
      return fail(shell::format("cannot hand over to the running instance: {}", handed.error().to_string()));
    // This start's work is done: the running instance has its arguments.
    detail::end_error_reporting();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  if (errno != ECONNREFUSED && errno != ENOENT)
    return fail(shell::format("cannot reach {}: {}", path.string(), system_error_text(errno)));

  // Nobody listens: a socket left by an instance that ended is replaced.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(shell::format("cannot remove the stale socket {}: {}", path.string(), system_error_text(errno)));
  // Non-blocking: the listener takes every waiting connection and then goes back to waiting for all of them.
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return fail(shell::format("cannot create a socket: {}", system_error_text(errno)));
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0)
    return fail(shell::format("cannot bind {}: {}", path.string(), system_error_text(errno)));
  ::chmod(path.c_str(), 0600);
  if (::listen(socket.get(), SOMAXCONN) != 0)
    return fail(shell::format("cannot listen on {}: {}", path.string(), system_error_text(errno)));
  return Listener::start(std::move(socket), std::move(path), std::move(delivery));
}

std::vector<std::string> split_nul(const std::string& data) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < data.size()) {
    auto end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    parts.emplace_back(data.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::expected<std::string, std::string> encode_hand_over(const HandOver& hand_over) {
  if (hand_over.args.size() > MAX_HAND_OVER_ARGS)
    return std::unexpected(shell::format("{} arguments are too many", hand_over.args.size()));
  std::string body;
  put_u32(body, static_cast<std::uint32_t>(hand_over.args.size()));
  auto put_text = [&](const std::string& text) {
    put_u32(body, static_cast<std::uint32_t>(text.size()));
    body += text;
  };
  for (const auto& arg : hand_over.args) {
    if (arg.size() > MAX_HAND_OVER_BYTES) return std::unexpected("an argument is too long");
    put_text(arg);
  }
  if (hand_over.cwd.size() > MAX_HAND_OVER_BYTES) return std::unexpected("the working directory is too long");
  put_text(hand_over.cwd);
  if (body.size() > MAX_HAND_OVER_BYTES) return std::unexpected("the arguments are too long");
  return body;
}

std::expected<HandOver, std::string> decode_hand_over(std::string_view body) {
  auto count = take_u32(body);
  if (!count) return std::unexpected("truncated hand-over");
  if (*count > MAX_HAND_OVER_ARGS) return std::unexpected(shell::format("{} arguments are too many", *count));
  auto take_text = [&]() -> std::optional<std::string> {
    auto size = take_u32(body);
    if (!size || *size > body.size()) return std::nullopt;
    std::string text(body.substr(0, *size));
    body.remove_prefix(*size);
    return text;
  };
  HandOver hand_over;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto arg = take_text();
    if (!arg) return std::unexpected("truncated hand-over");
    hand_over.args.push_back(std::move(*arg));
  }
  auto cwd = take_text();
  if (!cwd) return std::unexpected("truncated hand-over");
  hand_over.cwd = std::move(*cwd);
  if (!body.empty()) return std::unexpected("unexpected bytes after the hand-over");
  return hand_over;
}

HandOver own_hand_over() {
  HandOver hand_over;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  hand_over.args = split_nul(data);
  std::error_code error;
  auto cwd = std::filesystem::current_path(error);
  if (!error) hand_over.cwd = cwd.string();
  return hand_over;
}

std::filesystem::path single_instance_socket_path(const std::filesystem::path& runtime_dir,
                                                  const std::string& identifier) {
  return runtime_dir / (identifier + ".sock");
}

}  // namespace detail

namespace plugins {

Plugin single_instance(SecondInstanceCallback callback) {
  struct Holder {
    std::shared_ptr<detail::Delivery> delivery;
    std::unique_ptr<detail::Listener> listener;
  };
  auto holder = std::make_shared<Holder>();
  holder->delivery = std::make_shared<detail::Delivery>(std::move(callback));

  Plugin plugin;
  plugin.name = std::string(detail::PLUGIN_NAME);
  plugin.initialize = [holder](const ShellHandle& app) -> Result<void> {
    if (holder->listener) return fail("the single-instance plugin is already initialised");
    auto listener = detail::listen_or_hand_over(app, holder->delivery);
    if (!listener) return std::unexpected(listener.error());
    holder->listener = std::move(*listener);
    // A restart's new process must find the channel free.
    detail::restart_plan(app).on_release([holder] { holder->listener.reset(); });
    return {};
  };
  plugin.on_run_event = [holder](const ShellHandle& app, const RunEvent& event) {
    if (std::holds_alternative<ReadyEvent>(event)) holder->delivery->make_ready(app);
  };
  return plugin;
}

}  // namespace plugins
}  // namespace shell
