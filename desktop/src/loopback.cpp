#include "loopback.hpp"

#include <algorithm>
#include <utility>

#include "shell/format.hpp"
#include "shell/log.hpp"
#include "shell/threads.hpp"

namespace kestrelon_desktop_lib::loopback {

// Returns the port of a server ended to keep within MAX_RUNNING, for the caller to log. Inserting
// a port that is already held replaces its server without growing the map, so nothing is ended
// then.
std::optional<std::uint16_t> LoopbackServers::insert(std::uint16_t port, std::shared_ptr<shell::HttpServer> server) {
  // Let go after the lock: declared before the guard, they are destroyed after it.
  std::shared_ptr<shell::HttpServer> replaced;
  std::shared_ptr<shell::HttpServer> ended;
  std::optional<std::uint16_t> ended_port;
  std::lock_guard lock(mutex_);
  auto& entry = servers_[port];
  replaced = std::exchange(entry.server, std::move(server));
  // starts_ only grows, so the smallest start number is the oldest; a replaced port counts as the
  // newest.
  entry.started = starts_++;
  if (servers_.size() > MAX_RUNNING) {
    auto oldest = std::ranges::min_element(servers_, {}, [](const auto& running) { return running.second.started; });
    ended = std::move(oldest->second.server);
    ended_port = oldest->first;
    servers_.erase(oldest);
  }
  return ended_port;
}

std::shared_ptr<shell::HttpServer> LoopbackServers::remove(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  auto found = servers_.find(port);
  if (found == servers_.end()) return nullptr;
  auto server = std::move(found->second.server);
  servers_.erase(found);
  return server;
}

// Compares the server pointer, so a handler of an older server whose port now belongs to a newer
// one leaves the newer entry alone.
void LoopbackServers::remove_if_same(std::uint16_t port, const shell::HttpServer* server) {
  std::shared_ptr<shell::HttpServer> removed;
  std::lock_guard lock(mutex_);
  auto found = servers_.find(port);
  if (found == servers_.end() || found->second.server.get() != server) return;
  removed = std::move(found->second.server);
  servers_.erase(found);
}

bool LoopbackServers::contains(std::uint16_t port) const {
  std::lock_guard lock(mutex_);
  return servers_.contains(port);
}

// The loop is started once, under the mutex; a failed start leaves loop_ empty, so a later call
// tries again.
std::expected<shell::HttpServerLoop*, std::string> LoopbackServers::loop() {
  std::lock_guard lock(mutex_);
  if (!loop_) {
    auto started = shell::HttpServerLoop::start();
    if (!started) return std::unexpected(started.error().to_string());
    loop_.emplace(std::move(*started));
  }
  return &*loop_;
}

namespace {

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

bool qualifies(const shell::HttpRequest& request, std::uint16_t port) {
  if (request.method() != "GET") return false;
  const std::string& target = request.target();
  if (!target.starts_with('/')) return false;
  const std::size_t question = target.find('?');
  if (question == std::string::npos || question + 1 == target.size()) return false;
  const auto host = request.header("Host");
  if (!host) return false;
  const std::string port_text = ":" + std::to_string(port);
  return equals_ignore_case(*host, "127.0.0.1" + port_text) || equals_ignore_case(*host, "localhost" + port_text);
}

void respond(shell::HttpRequest&& request, const shell::HttpResponse& response) {
  auto warn = [](const shell::ShellError& error) {
    shell::log_message(shell::LogLevel::Warn, LOG_TARGET,
                       shell::format("Failed to respond on the loopback server: {}", error.to_string()));
  };
  // A send that fails at once and one that fails while writing are both only logged as warnings.
  auto sent = shell::send_response(std::move(request), response, [warn](shell::Result<void> written) {
    if (!written) warn(written.error());
  });
  if (!sent) warn(sent.error());
}

namespace {

// Emitting waits for the main thread, which the serving loop must never do.
void emit_callback(const shell::ShellHandle& app, std::string callback) {
  shell::start_background_task([app, callback = std::move(callback)] {
    if (auto emitted = shell::emit_event(app, CALLBACK_EVENT, shell::Json(callback)); !emitted)
      shell::log_message(shell::LogLevel::Error, LOG_TARGET,
                         shell::format("Failed to emit the loopback callback: {}", emitted.error().to_string()));
  });
}

// Four servers of 128 connections each hold at most about 520 descriptors: half of what a desktop session
// usually lets a program open, however many connections reach them.
shell::HttpServerLimits server_limits() {
  shell::HttpServerLimits limits;
  limits.max_connections = 128;
  return limits;
}

shell::HttpHandlers serving_handlers(const shell::ShellHandle& app, std::string page, std::uint16_t port,
                                     const shell::HttpServer* server) {
  shell::HttpHandlers handlers;
  // Mutable so serve can move the page out of the capture for its one answer.
  handlers.on_request = [app, page = std::move(page), port, server](shell::HttpRequest&& request) mutable {
    return serve(app, page, port, server, std::move(request));
  };
  handlers.on_failure = [app, port, server](const std::string& reason) {
    // A server whose socket failed says so and leaves the map, so the port is not reported as running.
    shell::log_message(shell::LogLevel::Warn, LOG_TARGET,
                       shell::format("The loopback server on port {} stopped: {}", port, reason));
    if (auto servers = shell::managed_state<LoopbackServers>(app)) servers->remove_if_same(port, server);
  };
  return handlers;
}

}  // namespace

shell::AfterRequest serve(const shell::ShellHandle& app, std::string& page, std::uint16_t port,
                          const shell::HttpServer* server, shell::HttpRequest&& request) {
  // A request that does not qualify gets a 404 and the server keeps serving, so it does not use up
  // the single answer.
  if (!qualifies(request, port)) {
    respond(std::move(request), shell::HttpResponse{404, {{"Content-Type", "text/plain; charset=UTF-8"}}, ""});
    return shell::AfterRequest::KeepServing;
  }
  std::string callback = shell::format("http://127.0.0.1:{}{}", port, request.target());
  // The server serves once: the page goes with this answer.
  respond(std::move(request),
          shell::HttpResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(page)});
  // Only after answering, and only if this port still belongs to this server.
  if (auto servers = shell::managed_state<LoopbackServers>(app)) servers->remove_if_same(port, server);
  emit_callback(app, std::move(callback));
  return shell::AfterRequest::StopServing;
}

std::expected<std::uint16_t, std::string> start_loopback_server(const shell::ShellHandle& app, std::string page) {
  auto servers = shell::managed_state<LoopbackServers>(app);
  if (!servers) return std::unexpected(std::string("The loopback servers are not set up"));
  auto loop = servers->loop();
  if (!loop) return std::unexpected(loop.error());
  // Port 0 lets the system pick a free port, read back from the local address below.
  auto bound = shell::bind_http_server("127.0.0.1:0", server_limits());
  if (!bound) return std::unexpected(bound.error().to_string());
  std::shared_ptr<shell::HttpServer> server = std::move(*bound);
  const auto address = server->local_address();
  if (!address) return std::unexpected(std::string(NO_IP_ADDRESS));
  const std::uint16_t port = address->port;

  // Registered first: a request that arrives the moment it serves finds the entry it removes.
  if (auto ended = servers->insert(port, server))
    shell::log_message(shell::LogLevel::Info, LOG_TARGET,
                       shell::format("The loopback server on port {} ended: at most {} run at once", *ended,
                                     LoopbackServers::MAX_RUNNING));
  (*loop)->serve(*server, serving_handlers(app, std::move(page), port, server.get()));
  return port;
}

// A missing state or an unknown port does nothing.
void stop_loopback_server(const shell::ShellHandle& app, std::uint16_t port) {
  auto servers = shell::managed_state<LoopbackServers>(app);
  if (!servers) return;
  // Letting go of it stops it.
  servers->remove(port);
}

}  // namespace kestrelon_desktop_lib::loopback
