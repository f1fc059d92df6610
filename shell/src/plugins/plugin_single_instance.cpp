#include <cerrno>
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
#include "core/app_state.hpp"
#include "core/context_access.hpp"
#include "core/reporting_internal.hpp"
#include "plugins/single_instance.hpp"
#include "shell/format.hpp"
#include "shell/log.hpp"
#include "shell/plugins.hpp"
#include "shell/threads.hpp"

namespace shell {
namespace detail {
namespace {

constexpr std::string_view PLUGIN_NAME = "single-instance";
constexpr std::string_view LOG_TARGET = "shell::single_instance";
// Hand-overs kept until the application is ready; a start beyond this is refused, not dropped.
constexpr std::size_t MAX_QUEUED_HAND_OVERS = 256;
constexpr int IO_TIMEOUT_MS = 5000;
constexpr char ACK = 1;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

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

// Waits until the descriptor is ready for `events` or the time-out passes.
Result<void> wait_ready(int fd, short events) {
  pollfd entry{fd, events, 0};
  while (true) {
    int ready = ::poll(&entry, 1, IO_TIMEOUT_MS);
    if (ready > 0) return {};
    if (ready == 0) return fail("timed out");
    if (errno != EINTR) return fail(system_error_text(errno));
  }
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    if (auto ready = wait_ready(fd, POLLOUT); !ready) return ready;
    ssize_t written = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(system_error_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<std::string> read_exact(int fd, std::size_t size) {
  std::string data(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    if (auto ready = wait_ready(fd, POLLIN); !ready) return std::unexpected(ready.error());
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

// Serialises the choice between listening and handing over, so two starts at once cannot both listen.
Result<UniqueFd> lock_runtime_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(shell::format("cannot open {}: {}", path.string(), system_error_text(errno)));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(shell::format("cannot lock {}: {}", path.string(), system_error_text(errno)));
  }
  return fd;
}

// Sends this start's arguments to the running instance and waits for it to take them.
Result<void> hand_over(int fd) {
  auto body = encode_hand_over(own_hand_over());
  if (!body) return fail(body.error());
  std::string message;
  put_u32(message, static_cast<std::uint32_t>(body->size()));
  message += *body;
  if (auto sent = write_all(fd, message); !sent) return sent;
  auto answer = read_exact(fd, 1);
  if (!answer) return std::unexpected(answer.error());
  if ((*answer)[0] != ACK) return fail("the running instance refused the hand-over");
  return {};
}

// Hand-overs in arrival order. Until the application is ready they are kept; from then on each goes to
// the callback on the async run time.
class Delivery {
 public:
  explicit Delivery(plugins::SecondInstanceCallback callback) : callback_(std::move(callback)) {}

  // False when the hand-over cannot be kept.
  bool accept(HandOver hand_over) {
    std::optional<ShellHandle> app;
    {
      std::lock_guard lock(mutex_);
      if (!ready_ || !callback_) {
        if (queued_.size() >= MAX_QUEUED_HAND_OVERS) return false;
        queued_.push_back(std::move(hand_over));
        return true;
      }
      if (auto state = app_.lock()) app.emplace(std::move(state));
    }
    if (!app) return false;
    deliver(*app, std::move(hand_over));
    return true;
  }

  void make_ready(const ShellHandle& app) {
    std::deque<HandOver> queued;
    {
      std::lock_guard lock(mutex_);
      if (ready_) return;
      ready_ = true;
      app_ = app.state().self;
      // Without a callback the hand-overs stay queued: kept, not dropped.
      if (callback_) queued.swap(queued_);
    }
    // One task for the backlog keeps the order in which the starts happened.
    if (!queued.empty())
      start_background_task([callback = callback_, app, queued = std::move(queued)]() mutable {
        for (auto& item : queued) callback(app, std::move(item.args), std::move(item.cwd));
      });
  }

 private:
  void deliver(const ShellHandle& app, HandOver hand_over) {
    start_background_task([callback = callback_, app, hand_over = std::move(hand_over)]() mutable {
      callback(app, std::move(hand_over.args), std::move(hand_over.cwd));
    });
  }

  plugins::SecondInstanceCallback callback_;
  std::mutex mutex_;
  bool ready_ = false;
  std::weak_ptr<AppState> app_;  // weak: the application owns this plug-in
  std::deque<HandOver> queued_;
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

  void serve() {
    ::pthread_setname_np(::pthread_self(), "single-instance");
    while (true) {
      pollfd entries[2] = {{socket_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
      if (::poll(entries, 2, -1) < 0) {
        if (errno == EINTR) continue;
        log_message(LogLevel::Error, LOG_TARGET, shell::format("waiting for later starts failed: {}",
                                                             system_error_text(errno)));
        return;
      }
      if (entries[1].revents != 0) return;
      if ((entries[0].revents & POLLIN) == 0) continue;
      UniqueFd connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) continue;
      serve_connection(connection.get());
    }
  }

  void serve_connection(int fd) {
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof(peer) ||
        peer.uid != ::geteuid()) {
      log_message(LogLevel::Warn, LOG_TARGET, "refused a hand-over from another user");
      return;
    }
    auto header = read_exact(fd, 4);
    if (!header) return log_refusal(header.error().to_string());
    std::string_view header_view = *header;
    std::uint32_t size = *take_u32(header_view);
    if (size > MAX_HAND_OVER_BYTES) return log_refusal(shell::format("{} bytes is too large", size));
    auto body = read_exact(fd, size);
    if (!body) return log_refusal(body.error().to_string());
    auto hand_over = decode_hand_over(*body);
    if (!hand_over) return log_refusal(hand_over.error());
    if (!delivery_->accept(std::move(*hand_over))) return log_refusal("too many starts are waiting");
    (void)write_all(fd, std::string_view(&ACK, 1));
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
  if (!dir) return std::unexpected(dir.error());
  auto path = single_instance_socket_path(*dir, identifier);
  auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());

  auto lock = lock_runtime_file(*dir / (identifier + ".lock"));
  if (!lock) return std::unexpected(lock.error());

  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return fail(shell::format("cannot create a socket: {}", system_error_text(errno)));
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
    if (auto handed = hand_over(probe.get()); !handed)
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
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return fail(shell::format("cannot create a socket: {}", system_error_text(errno)));
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0)
    return fail(shell::format("cannot bind {}: {}", path.string(), system_error_text(errno)));
  ::chmod(path.c_str(), 0600);
  if (::listen(socket.get(), 16) != 0)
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
    return {};
  };
  plugin.on_run_event = [holder](const ShellHandle& app, const RunEvent& event) {
    if (std::holds_alternative<ReadyEvent>(event)) holder->delivery->make_ready(app);
  };
  return plugin;
}

}  // namespace plugins
}  // namespace shell
