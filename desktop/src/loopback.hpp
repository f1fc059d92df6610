#pragma once
// Loopback servers: each waits on 127.0.0.1 for the one browser request that ends a sign-in flow, answers it with
// the page the web application gave, and passes the request's address on as "loopback-callback". One thread serves
// them all, and only a few run at once.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/http_server.hpp"

namespace kestrelon_desktop_lib::loopback {

inline constexpr std::string_view LOG_TARGET = "kestrelon_desktop_lib::loopback";
inline constexpr std::string_view CALLBACK_EVENT = "loopback-callback";
inline constexpr std::string_view NO_IP_ADDRESS = "The loopback server has no IP address";

// The running servers by port, and the loop that serves them. A server stops when the map lets go of it, or once
// it has served its callback.
class LoopbackServers {
 public:
  // Servers running at once; starting one more ends the one started first.
  static constexpr std::size_t MAX_RUNNING = 4;

  // Registers the server under its port. A server already registered under the port is replaced; beyond the bound
  // the one started first is taken out. Both are let go after the lock. Gives the port of the one taken out.
  std::optional<std::uint16_t> insert(std::uint16_t port, std::shared_ptr<shell::HttpServer> server);
  // The server registered for the port, taken out of the map; null when there is none.
  std::shared_ptr<shell::HttpServer> remove(std::uint16_t port);
  // Takes the port's entry out only when it is still `server`: once a server has closed, its port may serve
  // another.
  void remove_if_same(std::uint16_t port, const shell::HttpServer* server);
  bool contains(std::uint16_t port) const;

  // The loop that serves every loopback server, started on first use; the error is the system's text.
  std::expected<shell::HttpServerLoop*, std::string> loop();

 private:
  struct Running {
    std::shared_ptr<shell::HttpServer> server;
    std::uint64_t started = 0;
  };

  mutable std::mutex mutex_;
  std::optional<shell::HttpServerLoop> loop_;  // declared first: it outlives the servers it serves
  std::map<std::uint16_t, Running> servers_;
  std::uint64_t starts_ = 0;
};

// Starts a server on 127.0.0.1 on a port the system picks and replies the port; the error is the rejection
// text. The server is registered before it serves.
std::expected<std::uint16_t, std::string> start_loopback_server(const shell::ShellHandle& app, std::string page);
// Abandons the port's server: it stops at once; a request already being answered is still answered. An unknown
// port does nothing.
void stop_loopback_server(const shell::ShellHandle& app, std::uint16_t port);

// A request that ends the flow: GET, an origin-form target ("/…") whose query is not empty, and a Host header
// naming this server (127.0.0.1 or localhost with its port) — a page that reached the port through a name of
// its own does not qualify.
bool qualifies(const shell::HttpRequest& request, std::uint16_t port);

// One request to the server on `port`, on the serving loop's thread: a request that does not qualify gets 404;
// the first that qualifies gets the page, takes the server out of the map and is emitted, and the server stops.
shell::AfterRequest serve(const shell::ShellHandle& app, std::string& page, std::uint16_t port,
                          const shell::HttpServer* server, shell::HttpRequest&& request);
// Sends the response; a failure, at once or once writing has failed, is logged as a warning and changes nothing
// else.
void respond(shell::HttpRequest&& request, const shell::HttpResponse& response);

}  // namespace kestrelon_desktop_lib::loopback
