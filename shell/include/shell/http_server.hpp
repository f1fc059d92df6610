#pragma once
// A small HTTP/1.1 server for callbacks from the user's browser. One loop thread serves any number of servers: it
// accepts connections, reads request heads and writes answers for all of them, waiting on epoll, so a connection
// that is idle or slow never holds up another. It keeps only request heads (a bounded request line and headers);
// bodies are never read. Every answer closes its connection.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/error.hpp"

namespace shell {

namespace detail {
class HttpConnection;
struct HttpLoopCore;
struct HttpServerControl;
}  // namespace detail

struct HttpHeader {
  std::string name;
  std::string value;

  bool operator==(const HttpHeader&) const = default;
};

// A request's head, and the connection that its answer goes to. Letting go of it unanswered closes the connection.
class HttpRequest {
 public:
  HttpRequest(std::string method, std::string target, std::string version, std::vector<HttpHeader> headers,
              std::unique_ptr<detail::HttpConnection> connection);
  // A request on no connection, to judge it: answering it fails.
  HttpRequest(std::string method, std::string target, std::string version, std::vector<HttpHeader> headers);
  HttpRequest(HttpRequest&&) noexcept;
  HttpRequest& operator=(HttpRequest&&) noexcept;
  ~HttpRequest();

  const std::string& method() const { return method_; }
  // Exactly as the request line carried it: visible ASCII, without "#", '"', "<" or ">".
  const std::string& target() const { return target_; }
  const std::string& version() const { return version_; }
  const std::vector<HttpHeader>& headers() const { return headers_; }
  // The value of the first header of that name (letter case ignored), or none.
  std::optional<std::string_view> header(std::string_view name) const;

 private:
  friend Result<void> send_response(HttpRequest&& request, const struct HttpResponse& response,
                                    std::function<void(Result<void>)> on_sent);
  std::string method_;
  std::string target_;
  std::string version_;
  std::vector<HttpHeader> headers_;
  std::unique_ptr<detail::HttpConnection> connection_;
};

struct HttpResponse {
  int status = 200;
  std::vector<HttpHeader> headers{};
  std::string body{};
};

// The bounds a server holds its connections to.
struct HttpServerLimits {
  // Request line and headers together, line ends included.
  std::size_t max_head_bytes = 8 * 1024;
  // From accepting a connection to the end of its request head; a connection still short of it is closed.
  std::chrono::milliseconds head_timeout{10'000};
  // Connections open at once, from their acceptance until their answers are written and drained. When they are
  // all taken, the oldest answered one still draining, else the one accepted longest ago that has not sent its
  // head yet, makes room for the newcomer.
  std::size_t max_connections = 256;
  // Writing one answer.
  std::chrono::milliseconds write_timeout{10'000};
};

struct IpSocketAddress {
  std::string ip;  // as text: "127.0.0.1", "::1"
  std::uint16_t port = 0;
};

// A listening socket. Connections wait in its backlog until a loop serves it; letting go of it stops it.
class HttpServer {
 public:
  explicit HttpServer(std::shared_ptr<detail::HttpServerControl> control);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // The bound address; none when the socket is not an IP socket.
  std::optional<IpSocketAddress> local_address() const;

  // Stops listening at once: when it returns, the port refuses connections and no further request reaches the
  // handler (one being handled on the loop's thread at that moment ends as it would have). The loop then closes the
  // connections still waiting for their heads; answers already given are still written.
  void stop();

 private:
  friend class HttpServerLoop;
  std::shared_ptr<detail::HttpServerControl> control_;
};

// Listens on an address given as text, "IPv4:port" or "[IPv6]:port" (port 0: the system picks one). The error's
// text is the system's.
Result<std::shared_ptr<HttpServer>> bind_http_server(std::string_view address, HttpServerLimits limits = {});

// What a server does once a request has been handled.
enum class AfterRequest { KeepServing, StopServing };

// What a server does with its requests. Both run on the loop's thread and must not wait: every server of the loop
// waits with them.
struct HttpHandlers {
  // A complete request head: answer it (send_response queues the answer, the loop writes it) or hand it on.
  // StopServing stops the server as HttpServer::stop does, before the answer given here is written.
  std::function<AfterRequest(HttpRequest&&)> on_request;
  // The listening socket failed, with the reason; the server has stopped.
  std::function<void(const std::string& reason)> on_failure{};
};

// The thread that serves servers.
class HttpServerLoop {
 public:
  // Starts the loop's thread; the error is the system's text.
  static Result<HttpServerLoop> start();
  HttpServerLoop(HttpServerLoop&&) noexcept = default;
  HttpServerLoop& operator=(HttpServerLoop&&) = delete;
  // Stops every server it serves, closes their connections (answers not yet written are given up) and ends its
  // thread.
  ~HttpServerLoop();

  // Serves the server from now on, until it stops. A server is served by one loop, once: a later call does nothing.
  void serve(const HttpServer& server, HttpHandlers handlers);

 private:
  HttpServerLoop(std::shared_ptr<detail::HttpLoopCore> core, std::thread thread);
  std::shared_ptr<detail::HttpLoopCore> core_;
  std::thread thread_;
};

// Queues the answer on the request's connection, from any thread; the loop writes it without waiting for the peer
// and closes the connection. Fails at once when the request was answered already, or has no connection, or a
// header holds a line break. `on_sent`, when given, runs on the loop's thread once the answer is written, or with
// why it could not be. The server adds "Content-Length", "Connection: close", "Date" and "Server", and
// "Cache-Control: no-store" unless the response gives a "Cache-Control" of its own; the response gives every other
// header. A body is not sent to a HEAD request.
Result<void> send_response(HttpRequest&& request, const HttpResponse& response,
                           std::function<void(Result<void>)> on_sent = {});

}  // namespace shell
