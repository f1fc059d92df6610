#pragma once
// A small HTTP client over libcurl: one request at a time per client, TLS verified, the system's proxy
// variables honoured, redirects never followed. Plain HTTP reaches 127.0.0.1 only, and only where the
// client's options allow it (tests). libcurl is loaded when first needed, not at start-up.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell::net {

using Header = std::pair<std::string, std::string>;

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  std::vector<Header> headers{};
  std::string body{};
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{30'000};  // the whole exchange
  // Told of each piece of the response body as it arrives, with the length the server announced, if any.
  std::function<void(std::size_t length, std::optional<std::uint64_t> announced)> on_body_chunk{};
};

struct HttpResponse {
  long status = 0;
  std::vector<Header> headers;  // names in lower case, in the order received
  std::string body;

  // The first header of that name (compared without letter case), if any.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpClientOptions {
  bool allow_plain_http_loopback = false;  // http://127.0.0.1 only; for tests
  std::size_t max_response_bytes = 1 << 20;
  std::string user_agent = "kestrelon-desktop";
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and waits for its answer. Any status is a response; the error is the transport's
  // (refused URL, no connection, TLS, timeout, cancelled, a response too large). `cancel`, when given and
  // set by another thread, ends the exchange within a few milliseconds.
  std::expected<HttpResponse, std::string> send(const HttpRequest& request,
                                                const std::atomic<bool>* cancel = nullptr);

 private:
  struct Handle;
  HttpClientOptions options_;
  std::unique_ptr<Handle> handle_;
};

// An HTTP date (RFC 9110: the IMF-fixdate and the two obsolete forms) as a point in time; nothing when the text is
// not one. In whole seconds, so that far dates (the year 9999) stay representable.
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text);

// Whether the URL is one this client may reach with the given options, with the reason when not.
std::expected<void, std::string> check_url(std::string_view url, const HttpClientOptions& options);

}  // namespace shell::net
