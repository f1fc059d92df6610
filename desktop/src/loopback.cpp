#include "loopback.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "shell/format.hpp"
#include "shell/log.hpp"
#include "shell/threads.hpp"

namespace kestrelon_desktop_lib::loopback {

void LoopbackServers::insert(std::uint16_t port, std::shared_ptr<shell::HttpServer> server) {
  std::shared_ptr<shell::HttpServer> replaced;
  std::lock_guard lock(mutex_);
  auto& entry = servers_[port];
  replaced = std::exchange(entry, std::move(server));
  // `replaced` lets go after the lock: declared before the guard, it is destroyed after it.
}

std::shared_ptr<shell::HttpServer> LoopbackServers::remove(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  auto found = servers_.find(port);
  if (found == servers_.end()) return nullptr;
  auto server = std::move(found->second);
  servers_.erase(found);
  return server;
}

void LoopbackServers::remove_if_same(std::uint16_t port, const shell::HttpServer* server) {
  std::shared_ptr<shell::HttpServer> removed;
  std::lock_guard lock(mutex_);
  auto found = servers_.find(port);
  if (found == servers_.end() || found->second.get() != server) return;
  removed = std::move(found->second);
  servers_.erase(found);
}

bool LoopbackServers::contains(std::uint16_t port) const {
  std::lock_guard lock(mutex_);
  return servers_.contains(port);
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
  if (auto sent = shell::send_response(std::move(request), response); !sent)
    shell::log_message(shell::LogLevel::Warn, LOG_TARGET,
                       shell::format("Failed to respond on the loopback server: {}", sent.error().to_string()));
}

void serve(std::shared_ptr<shell::HttpServer> server, shell::ShellHandle app, std::string page,
           std::uint16_t port) {
  shell::SignalStack signal_stack;
  for (;;) {
    auto request = shell::receive_request(*server);
    if (!request) {
      // Unblocked by stop_loopback_server, which has already taken the entry out. A server whose socket failed
      // says so and leaves the map, so the port is not reported as running.
      if (request.error().kind == shell::ReceiveFailure::Kind::Failed) {
        shell::log_message(shell::LogLevel::Warn, LOG_TARGET,
                           shell::format("The loopback server on port {} stopped: {}", port, request.error().text));
        if (auto servers = shell::managed_state<LoopbackServers>(app)) servers->remove_if_same(port, server.get());
      }
      return;
    }
    if (!qualifies(*request, port)) {
      respond(std::move(*request), shell::HttpResponse{404, {{"Content-Type", "text/plain; charset=UTF-8"}}, ""});
      continue;
    }
    const std::string callback = shell::format("http://127.0.0.1:{}{}", port, request->target());
    respond(std::move(*request), shell::HttpResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, page});
    if (auto servers = shell::managed_state<LoopbackServers>(app)) servers->remove_if_same(port, server.get());
    if (auto emitted = shell::emit_event(app, CALLBACK_EVENT, shell::Json(callback)); !emitted)
      shell::log_message(shell::LogLevel::Error, LOG_TARGET,
                         shell::format("Failed to emit the loopback callback: {}", emitted.error().to_string()));
    return;  // letting go of the server closes it
  }
}

std::expected<std::uint16_t, std::string> start_loopback_server(const shell::ShellHandle& app, std::string page) {
  auto servers = shell::managed_state<LoopbackServers>(app);
  if (!servers) return std::unexpected(std::string("The loopback servers are not set up"));
  auto bound = shell::bind_http_server("127.0.0.1:0");
  if (!bound) return std::unexpected(bound.error().to_string());
  std::shared_ptr<shell::HttpServer> server = std::move(*bound);
  const auto address = server->local_address();
  if (!address) return std::unexpected(std::string(NO_IP_ADDRESS));
  const std::uint16_t port = address->port;

  // Registered first: a request that arrives the moment the thread starts finds the entry it removes.
  servers->insert(port, server);
  try {
    std::thread(serve, server, app, std::move(page), port).detach();
  } catch (const std::system_error& error) {
    servers->remove_if_same(port, server.get());
    return std::unexpected(error.code().message());
  }
  return port;
}

void stop_loopback_server(const shell::ShellHandle& app, std::uint16_t port) {
  auto servers = shell::managed_state<LoopbackServers>(app);
  if (!servers) return;
  if (auto server = servers->remove(port)) shell::unblock_server(*server);
}

}  // namespace kestrelon_desktop_lib::loopback
