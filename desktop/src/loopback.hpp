#pragma once
// Loopback servers: each waits on 127.0.0.1 for the one browser request that ends a sign-in flow, answers it with
// the page the web application gave, and passes the request's address on as "loopback-callback".
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/http_server.hpp"

namespace kestrelon_desktop_lib::loopback {

inline constexpr std::string_view LOG_TARGET = "kestrelon_desktop_lib::loopback";
inline constexpr std::string_view CALLBACK_EVENT = "loopback-callback";
inline constexpr std::string_view NO_IP_ADDRESS = "The loopback server has no IP address";

// The running servers by port. The map and each serving thread hold a server; it stops listening when both
// have let go of it.
class LoopbackServers {
 public:
  // A server already registered under the port is replaced and let go.
  void insert(std::uint16_t port, std::shared_ptr<shell::HttpServer> server);
  // The server registered for the port, taken out of the map; null when there is none.
  std::shared_ptr<shell::HttpServer> remove(std::uint16_t port);
  // Takes the port's entry out only when it is still `server`: once a server has closed, its port may serve
  // another.
  void remove_if_same(std::uint16_t port, const shell::HttpServer* server);
  bool contains(std::uint16_t port) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint16_t, std::shared_ptr<shell::HttpServer>> servers_;
};

// Starts a server on 127.0.0.1 on a port the system picks and replies the port; the error is the rejection
// text. The server is registered before its thread serves.
std::expected<std::uint16_t, std::string> start_loopback_server(const shell::ShellHandle& app, std::string page);
// Abandons the port's server: it ends after answering what it had already queued. An unknown port does nothing.
void stop_loopback_server(const shell::ShellHandle& app, std::uint16_t port);

// A request that ends the flow: GET, an origin-form target ("/…") whose query is not empty, and a Host header
// naming this server (127.0.0.1 or localhost with its port) — a page that reached the port through a name of
// its own does not qualify.
bool qualifies(const shell::HttpRequest& request, std::uint16_t port);

// The serving thread's body: answers requests until one qualifies or the server is unblocked or fails.
void serve(std::shared_ptr<shell::HttpServer> server, shell::ShellHandle app, std::string page,
           std::uint16_t port);
// Sends the response; a failure is logged as a warning and changes nothing else.
void respond(shell::HttpRequest&& request, const shell::HttpResponse& response);

}  // namespace kestrelon_desktop_lib::loopback
