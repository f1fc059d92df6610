#pragma once
// A small HTTP/1.1 server for callbacks from the user's browser. One thread per server accepts connections and
// reads request heads from all of them at once, so a connection that is idle or slow never holds up another.
// It keeps only request heads (a bounded request line and headers); bodies are never read. Every answer closes
// its connection.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/error.hpp"

namespace shell {

namespace detail {
class HttpConnection;
struct HttpServerState;
}  // namespace detail

struct HttpHeader {
  std::string name;
  std::string value;

  bool operator==(const HttpHeader&) const = default;
};

// A request's head, and the connection that its answer goes to.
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
  // Exactly as the request line carried it: visible ASCII only.
  const std::string& target() const { return target_; }
  const std::string& version() const { return version_; }
  const std::vector<HttpHeader>& headers() const { return headers_; }
  // The value of the first header of that name (letter case ignored), or none.
  std::optional<std::string_view> header(std::string_view name) const;

 private:
  friend Result<void> send_response(HttpRequest&& request, const struct HttpResponse& response);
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
  // Connections open at once, waiting for their heads or for their answers. When they are all taken, the one
  // accepted longest ago that has not sent its head yet makes room for the newcomer.
  std::size_t max_connections = 256;
  // Writing one answer.
  std::chrono::milliseconds write_timeout{10'000};
};

struct IpSocketAddress {
  std::string ip;  // as text: "127.0.0.1", "::1"
  std::uint16_t port = 0;
};

class HttpServer {
 public:
  explicit HttpServer(std::shared_ptr<detail::HttpServerState> state);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Stops listening and closes every connection the server still holds.
  ~HttpServer();

  // The bound address; none when the socket is not an IP socket.
  std::optional<IpSocketAddress> local_address() const;

  detail::HttpServerState& state() const { return *state_; }

 private:
  std::shared_ptr<detail::HttpServerState> state_;
};

// Listens on an address given as text, "IPv4:port" or "[IPv6]:port" (port 0: the system picks one), and starts
// the server's thread. The error's text is the system's.
Result<std::shared_ptr<HttpServer>> bind_http_server(std::string_view address, HttpServerLimits limits = {});

// Why receive_request gave no request: the server was unblocked, or it can no longer accept connections.
struct ReceiveFailure {
  enum class Kind { Unblocked, Failed };
  Kind kind;
  std::string text;
};

// Blocks until the next complete request head and returns it. Fails once the server's wake-up is reached
// (unblock_server), or when the accepting side has failed; every later call fails the same way.
std::expected<HttpRequest, ReceiveFailure> receive_request(HttpServer& server);

// Queues a wake-up behind the requests already queued; the receive_request that reaches it fails.
void unblock_server(HttpServer& server);

// Writes the answer to the request's connection and closes it. The server adds "Content-Length",
// "Connection: close", "Date" and "Server", and "Cache-Control: no-store" unless the response gives a
// "Cache-Control" of its own; the response gives every other header. A body is not sent to a HEAD request.
Result<void> send_response(HttpRequest&& request, const HttpResponse& response);

}  // namespace shell
