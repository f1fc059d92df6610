/*
 * Runs a loopback HTTP/1.1 server for tests: an accepter thread waits on the listening socket and
 * a stop pipe and starts one thread per connection, and each of those threads reads requests,
 * checks any report key against the keys dsn() handed out, records accepted requests and answers
 * from the script. One mutex guards requests, script and keys, and a condition variable wakes
 * wait_for after each request. stop() writes to the pipe every poll also watches, so idle and
 * hanging threads return, then joins them all. Helpers split envelope bodies into items and write
 * sparse crash records.
 */
#pragma once
// For tests: an HTTP/1.1 server of the test's own on 127.0.0.1 that records every request and answers from a
// script (a status and headers, garbage, or nothing at all until it stops).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell::testing {

// header() returns the first match; name must be lower case, since names are stored that way.
struct CapturedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers)
      if (key == name) return value;
    return std::nullopt;
  }
};

// Answer sends status, headers and body; Garbage sends bytes that are not HTTP and closes; Hang
// sends nothing and holds the connection until stop.
struct CannedResponse {
  enum class Kind { Answer, Garbage, Hang } kind = Kind::Answer;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body = "{}";
};

class CaptureServer {
 public:
  CaptureServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 is left in the address, so the system picks a free port, which getsockname reads
    // back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    (void)::pipe2(stop_pipe_, O_CLOEXEC);
    // The thread starts last, once the socket, port and pipe are set.
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~CaptureServer() { stop(); }
  CaptureServer(const CaptureServer&) = delete;
  CaptureServer& operator=(const CaptureServer&) = delete;

  // Ends every exchange, the hanging ones too.
  void stop() {
    // Repeated calls do nothing, so an explicit stop before the destructor is fine. The accepter
    // is joined before connections_ is walked, so the vector no longer grows while it is joined.
    if (stopped_) return;
    stopped_ = true;
    (void)::write(stop_pipe_[1], "x", 1);
    accepter_.join();
    for (auto& connection : connections_) connection.join();
    ::close(listener_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
  }

  std::uint16_t port() const { return port_; }
  // A DSN naming this server; without a key, the server's own. Reports carrying a key the server never handed
  // out come from a client of some earlier server whose port this one reuses: they are refused, not recorded.
  std::string dsn(std::optional<std::string_view> key = std::nullopt) const {
    std::string chosen(key.value_or(own_key_));
    {
      std::lock_guard lock(mutex_);
      keys_.push_back(chosen);
    }
    return "http://" + chosen + "@127.0.0.1:" + std::to_string(port_) + "/42";
  }

  // The answers, in order; the last one repeats.
  void respond_with(std::vector<CannedResponse> script) {
    // A new script starts again from its first answer.
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
    next_ = 0;
  }

  std::vector<CapturedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Waits until the requests so far satisfy `done`.
  bool wait_for(const std::function<bool(const std::vector<CapturedRequest>&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    // The predicate runs under the mutex and again after each notify; false means the timeout came
    // first.
    return arrived_.wait_for(lock, timeout, [&] { return done(requests_); });
  }
  bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return wait_for([count](const auto& all) { return all.size() >= count; }, timeout);
  }

 private:
  // Waits until the socket is readable; false when the server stops first.
  bool readable(int socket) {
    pollfd fds[2] = {{socket, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is retried.
    while (::poll(fds, 2, -1) < 0) {
    }
    // The pipe is never drained, so after stop every later call returns false at once; one byte
    // ends every thread, and stop wins when both are ready.
    return (fds[1].revents & POLLIN) == 0;
  }

  void accept_loop() {
    while (readable(listener_)) {
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept is skipped and the loop waits again.
      if (connection < 0) continue;
      connections_.emplace_back([this, connection] {
        serve(connection);
        ::close(connection);
      });
    }
  }

  // One connection can carry several requests; bytes read past one request stay in buffer for the
  // next. A report with a key not handed out gets 403 and is neither recorded nor counted against
  // the script; with an empty script, the default answer is 200 with "{}".
  void serve(int connection) {
    std::string buffer;
    for (;;) {
      auto request = read_request(connection, buffer);
      if (!request) return;
      CannedResponse answer;
      {
        std::lock_guard lock(mutex_);
        if (!addressed_here(*request)) {
          answer = CannedResponse{CannedResponse::Kind::Answer, 403, {}, "{}"};
        } else {
          // The index clamps to the last answer: with two answers, the third and later requests
          // all get the second.
          if (!script_.empty()) answer = script_[std::min(next_++, script_.size() - 1)];
          requests_.push_back(*request);
        }
      }
      arrived_.notify_all();
      if (answer.kind == CannedResponse::Kind::Hang) {
        // Blocks until stop, then closes without answering.
        readable(stop_pipe_[0]);
        return;
      }
      std::string out;
      if (answer.kind == CannedResponse::Kind::Garbage) {
        out = "\x01\x02 this is not HTTP\r\n\r\n";
      } else {
        // Content-Length always comes from the body; the script's headers follow it.
        out = "HTTP/1.1 " + std::to_string(answer.status) + " Canned\r\nContent-Length: " +
              std::to_string(answer.body.size()) + "\r\n";
        for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
        out += "\r\n" + answer.body;
      }
      std::string_view rest = out;
      while (!rest.empty()) {
        // MSG_NOSIGNAL turns a peer that has closed into an error rather than SIGPIPE; partial
        // sends loop until all is written.
        ssize_t sent = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(sent));
      }
      if (answer.kind == CannedResponse::Kind::Garbage) return;
    }
  }

  // Called with mutex_ held, since it reads keys_. A report passes when its auth header contains
  // "sentry_key=" followed by any handed-out key.
  bool addressed_here(const CapturedRequest& request) const {
    auto auth = request.header("x-sentry-auth");
    if (!auth) return true;  // not a report: plain HTTP tests
    return std::ranges::any_of(keys_, [&](const std::string& key) {
      return auth->find("sentry_key=" + key) != std::string::npos;
    });
  }

  // False when the server stops first, or on end of stream or a read error.
  bool fill(int connection, std::string& buffer) {
    if (!readable(connection)) return false;
    char chunk[65536];
    ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  // Reads through the blank line, takes method and target from the request line ("POST /api
  // HTTP/1.1" gives POST and /api), lower-cases header names, trims leading spaces from values,
  // then reads Content-Length bytes of body, none without that header.
  std::optional<CapturedRequest> read_request(int connection, std::string& buffer) {
    std::size_t end = 0;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!fill(connection, buffer)) return std::nullopt;
    CapturedRequest request;
    std::string_view head(buffer.data(), end);
    auto line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    auto space = first.find(' ');
    request.method = std::string(first.substr(0, space));
    auto rest = first.substr(space + 1);
    request.target = std::string(rest.substr(0, rest.find(' ')));
    std::size_t length = 0;
    // The last header line has no CRLF after it inside head, so npos ends the loop once that line
    // is handled; lines without a colon are skipped.
    while (line_end != std::string_view::npos) {
      head.remove_prefix(line_end + 2);
      line_end = head.find("\r\n");
      auto line = head.substr(0, line_end);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "content-length") length = std::stoul(std::string(value));
      request.headers.emplace_back(std::move(name), std::string(value));
    }
    buffer.erase(0, end + 4);
    while (buffer.size() < length)
      if (!fill(connection, buffer)) return std::nullopt;
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);
    return request;
  }

  // 32 lower-case hex characters.
  static std::string make_key() {
    std::random_device random;
    std::string key;
    for (int i = 0; i < 32; ++i) key += "0123456789abcdef"[random() % 16];
    return key;
  }

  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  const std::string own_key_ = make_key();
  // Mutable so the const dsn() can record what it hands out.
  mutable std::vector<std::string> keys_;  // handed out by dsn()
  bool stopped_ = false;
  std::thread accepter_;
  std::vector<std::thread> connections_;  // only the accepter adds to it
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<CapturedRequest> requests_;
  std::vector<CannedResponse> script_;
  std::size_t next_ = 0;
};

// An envelope split into its header and items (type and payload as JSON when it parses).
struct EnvelopeItem {
  std::string type;
  std::string payload;
  nlohmann::json header{};  // the item's whole header line
};
struct ParsedEnvelope {
  std::string header;
  std::vector<EnvelopeItem> items;
};
// The first line is the envelope header. Each item header must be a JSON object, else parsing
// stops; with "length" the payload is that many bytes, clamped to what remains, followed by one
// optional newline; without it the payload is the next line.
inline ParsedEnvelope parse_envelope(std::string_view body) {
  ParsedEnvelope out;
  auto next_line = [&] {
    auto end = body.find('\n');
    std::string line(body.substr(0, end));
    body = end == std::string_view::npos ? std::string_view{} : body.substr(end + 1);
    return line;
  };
  out.header = next_line();
  while (!body.empty()) {
    auto item_header = nlohmann::json::parse(next_line(), nullptr, false);
    if (!item_header.is_object()) break;
    EnvelopeItem item{item_header.value("type", ""), {}, item_header};
    if (item_header.contains("length")) {
      auto length = std::min(body.size(), item_header["length"].get<std::size_t>());
      item.payload = std::string(body.substr(0, length));
      body.remove_prefix(length);
      if (!body.empty() && body.front() == '\n') body.remove_prefix(1);
    } else {
      item.payload = next_line();
    }
    out.items.push_back(std::move(item));
  }
  return out;
}

// A crash record as the crash reporter leaves one for the next start: an event with `message`, and a minidump
// attachment that fills the file to about `bytes` without taking the disk space (the file is sparse).
inline void write_crash_record(const std::filesystem::path& file, std::string_view message, std::uintmax_t bytes = 0) {
  std::string event = nlohmann::json{{"event_id", "0123456789abcdef0123456789abcdef"}, {"level", "fatal"},
                                     {"message", {{"formatted", message}}}}.dump();
  std::string head = "{}\n" + nlohmann::json{{"type", "event"}, {"length", event.size()}}.dump() + "\n" + event + "\n";
  // Leaves 128 bytes for the attachment header line: bytes 10000 with a 200-byte head gives 9672
  // bytes of filler; when bytes is too small, the filler is 16.
  std::uintmax_t filler = bytes > head.size() + 128 ? bytes - head.size() - 128 : 16;
  head += nlohmann::json{{"type", "attachment"}, {"attachment_type", "event.minidump"}, {"length", filler}}.dump() + "\n";
  std::ofstream(file, std::ios::binary) << head;
  // Extending the file leaves the filler as zero bytes not yet written, which file systems that
  // support it keep sparse.
  std::filesystem::resize_file(file, head.size() + filler);
  // Appends the newline that ends the attachment, after the filler.
  std::ofstream(file, std::ios::binary | std::ios::app) << "\n";
}

}  // namespace shell::testing
