/*
 * Sends HTTP requests through libcurl, which is loaded from a shared library on first use and
 * reached only through the function pointers bound into Curl. A request first passes check_url,
 * which uses libcurl's URL parser to split out the scheme and host. send then reuses one easy
 * handle per HttpClient, resets its options and runs the exchange with three callbacks that share
 * one Transfer: on_header collects lower-cased headers, on_body appends the body up to the size
 * limit and reports progress, and on_progress aborts when the cancel flag is set.
 * HttpResponse::header and parse_http_date read the results.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>

#include "shell/format.hpp"
#include "system/loaded_library.hpp"

namespace shell::net {
namespace {

// libcurl, with the TLS stacks and protocol libraries it brings along, is loaded by the first request rather than
// at start-up: most runs send nothing, and none should wait for it before its window shows.
struct Curl {
  // Each pointer has the type of the libcurl function of the same name, so every call through it
  // is checked against curl.h; all stay null until load_curl binds them.
  decltype(::curl_global_init)* global_init = nullptr;
  decltype(::curl_easy_init)* easy_init = nullptr;
  decltype(::curl_easy_reset)* easy_reset = nullptr;
  decltype(::curl_easy_setopt)* easy_setopt = nullptr;
  decltype(::curl_easy_perform)* easy_perform = nullptr;
  decltype(::curl_easy_getinfo)* easy_getinfo = nullptr;
  decltype(::curl_easy_strerror)* easy_strerror = nullptr;
  decltype(::curl_easy_cleanup)* easy_cleanup = nullptr;
  decltype(::curl_slist_append)* slist_append = nullptr;
  decltype(::curl_slist_free_all)* slist_free_all = nullptr;
  decltype(::curl_url)* url = nullptr;
  decltype(::curl_url_set)* url_set = nullptr;
  decltype(::curl_url_get)* url_get = nullptr;
  decltype(::curl_url_cleanup)* url_cleanup = nullptr;
  decltype(::curl_free)* free = nullptr;
  decltype(::curl_getdate)* getdate = nullptr;
};

// Binds every entry point and then checks them together with bound(), so a missing symbol fails
// the load before curl_global_init runs; a failing global init also fails it, so any Curl returned
// has libcurl started.
std::expected<Curl, std::string> load_curl() {
  auto library = detail::LoadedLibrary::open(SHELL_CURL_LIBRARY);
  if (!library) return std::unexpected(library.error());
  Curl api;
  library->bind(api.global_init, "curl_global_init");
  library->bind(api.easy_init, "curl_easy_init");
  library->bind(api.easy_reset, "curl_easy_reset");
  library->bind(api.easy_setopt, "curl_easy_setopt");
  library->bind(api.easy_perform, "curl_easy_perform");
  library->bind(api.easy_getinfo, "curl_easy_getinfo");
  library->bind(api.easy_strerror, "curl_easy_strerror");
  library->bind(api.easy_cleanup, "curl_easy_cleanup");
  library->bind(api.slist_append, "curl_slist_append");
  library->bind(api.slist_free_all, "curl_slist_free_all");
  library->bind(api.url, "curl_url");
  library->bind(api.url_set, "curl_url_set");
  library->bind(api.url_get, "curl_url_get");
  library->bind(api.url_cleanup, "curl_url_cleanup");
  library->bind(api.free, "curl_free");
  library->bind(api.getdate, "curl_getdate");
  if (auto bound = library->bound(); !bound) return std::unexpected(bound.error());
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::unexpected("libcurl cannot start");
  return api;
}

// Each byte is widened to unsigned char before std::tolower, since passing a negative char (a byte
// above 0x7F) to tolower is undefined.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Strips spaces and tabs from the front, and also CR and LF from the back, so a raw header line
// such as "Retry-After: 7\r\n" yields the value "7".
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

// Hands the whole URL to libcurl's parser and reads the scheme and host back lower-cased, so
// check_url's comparisons ignore case; a part the parser cannot give comes back empty. A parse
// failure, as for "not a url", becomes an error naming the URL.
std::expected<UrlParts, std::string> url_parts(std::string_view url) {
  auto library = detail::load_once<load_curl>();
  if (!library) return std::unexpected(library.error());
  const Curl& api = **library;
  // The parsed handle is freed by curl_url_cleanup on every return path.
  std::unique_ptr<CURLU, decltype(api.url_cleanup)> parsed(api.url(), api.url_cleanup);
  if (!parsed) return std::unexpected("out of memory");
  std::string text(url);
  if (api.url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return std::unexpected(shell::format("invalid URL `{}`", url));
  auto part = [&](CURLUPart which) {
    char* value = nullptr;
    std::string out;
    if (api.url_get(parsed.get(), which, &value, 0) == CURLUE_OK && value != nullptr) out = value;
    api.free(value);
    return out;
  };
  return UrlParts{lower(part(CURLUPART_SCHEME)), lower(part(CURLUPART_HOST))};
}

// Loopback never goes through a proxy; the user's own exceptions stay.
std::string no_proxy_list() {
  std::string list = "127.0.0.1,localhost,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      list = std::string(value) + "," + list;
      break;
    }
  }
  return list;
}

// State that one exchange shares with all three callbacks through their user pointer; it lives on
// send's stack, so it is valid only during easy_perform. too_large records that on_body stopped
// the transfer, which send needs because libcurl reports that stop as an ordinary write error.
struct Transfer {
  HttpResponse response;
  std::size_t limit = 0;
  bool too_large = false;
  const std::atomic<bool>* cancel = nullptr;
  const HttpRequest* request = nullptr;
  const Curl* library = nullptr;
  CURL* curl = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  // Returning fewer bytes than were handed in makes libcurl abort. With a limit of 16 and 17 bytes
  // arriving, 0 + 17 > 16 refuses them before any are kept, so the body never exceeds the limit.
  if (transfer.response.body.size() + bytes > transfer.limit) {
    transfer.too_large = true;
    return 0;  // ends the transfer
  }
  transfer.response.body.append(data, bytes);
  if (transfer.request->on_body_chunk) {
    // -1 stands for no announced length, which libcurl reports when the server sent no
    // Content-Length; the callback then receives nullopt.
    curl_off_t announced = -1;
    transfer.library->easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    transfer.request->on_body_chunk(
        bytes, announced >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(announced)) : std::nullopt);
  }
  return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  // A new status line (after 100 Continue, say) starts a new set of headers.
  if (line.starts_with("HTTP/")) transfer.response.headers.clear();
  // Only lines with a colon are kept, so the status line and the blank line that ends the headers
  // fall through. The name is trimmed and lower-cased; the value is trimmed of surrounding
  // whitespace and its CRLF.
  if (auto colon = line.find(':'); colon != std::string_view::npos)
    transfer.response.headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& transfer = *static_cast<Transfer*>(user);
  // A non-zero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which send turns into
  // "cancelled"; with no flag the transfer always continues.
  return transfer.cancel != nullptr && transfer.cancel->load() ? 1 : 0;
}

}  // namespace

// on_header stores names lower-cased, so lowering only the wanted name makes the match ignore
// case: header("RETRY-AFTER") finds "retry-after". Of several headers with the same name, the
// first wins.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  auto wanted = lower(name);
  for (const auto& [key, value] : headers)
    if (key == wanted) return value;
  return std::nullopt;
}

std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text) {
  std::string date(trim(text));
  // libcurl reads numbers and other shapes as dates too; an HTTP date starts with the day's name.
  if (date.empty() || std::isalpha(static_cast<unsigned char>(date.front())) == 0) return std::nullopt;
  // Only a response carries such a date, and a response came through libcurl, which is then loaded.
  auto library = detail::load_once<load_curl>();
  if (!library) return std::nullopt;
  // curl_getdate returns -1 for text it cannot read, which maps to nothing.
  std::time_t seconds = (*library)->getdate(date.c_str(), nullptr);
  if (seconds == -1) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(seconds));
}

std::expected<void, std::string> check_url(std::string_view url, const HttpClientOptions& options) {
  auto parts = url_parts(url);
  if (!parts) return std::unexpected(parts.error());
  if (parts->scheme == "https") return {};
  if (parts->scheme == "http") {
    if (options.allow_plain_http_loopback && parts->host == "127.0.0.1") return {};
    return std::unexpected(shell::format("plain HTTP is not allowed for `{}`", parts->host));
  }
  return std::unexpected(shell::format("unsupported URL scheme `{}`", parts->scheme));
}

// Owns the easy handle across sends so its connections can be reused, and keeps the library that
// made it so the destructor can free it; both stay null until the first send.
struct HttpClient::Handle {
  const Curl* library = nullptr;
  CURL* curl = nullptr;
  ~Handle() {
    if (curl != nullptr) library->easy_cleanup(curl);
  }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)), handle_(std::make_unique<Handle>()) {}

HttpClient::~HttpClient() = default;

std::expected<HttpResponse, std::string> HttpClient::send(const HttpRequest& request,
                                                          const std::atomic<bool>* cancel) {
  // The URL is checked and the cancel flag read before any handle is made or any request goes out.
  if (auto allowed = check_url(request.url, options_); !allowed) return std::unexpected(allowed.error());
  if (cancel != nullptr && cancel->load()) return std::unexpected("cancelled");
  auto library = detail::load_once<load_curl>();
  if (!library) return std::unexpected(library.error());
  const Curl& api = **library;
  // One handle per client keeps connections alive between requests.
  if (handle_->curl == nullptr) {
    handle_->library = &api;
    handle_->curl = api.easy_init();
  }
  CURL* curl = handle_->curl;
  // If easy_init returned null, the pointer stays null and the next send tries to create the
  // handle again.
  if (curl == nullptr) return std::unexpected("the HTTP client could not be created");
  // Resetting clears every option from the previous request but keeps the handle's open
  // connections, so no setting carries over between sends.
  api.easy_reset(curl);

  Transfer transfer;
  transfer.limit = options_.max_response_bytes;
  transfer.cancel = cancel;
  transfer.request = &request;
  transfer.library = &api;
  transfer.curl = curl;
  // libcurl writes its detailed message here during easy_perform. This buffer, no_proxy, the
  // header list and transfer must all outlive easy_perform, which holding them as locals of this
  // call ensures.
  char error_text[CURL_ERROR_SIZE] = "";
  std::string no_proxy = no_proxy_list();

  std::unique_ptr<curl_slist, decltype(api.slist_free_all)> headers(nullptr, api.slist_free_all);
  auto add_header = [&](const std::string& line) {
    // curl_slist_append returns the list head, or null on failure. The old pointer is released
    // before the result is adopted so the list is not freed out from under itself; a failed append
    // drops only that header.
    if (curl_slist* grown = api.slist_append(headers.get(), line.c_str())) {
      (void)headers.release();
      headers.reset(grown);
    }
  };
  for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
  add_header("Expect:");  // send bodies at once instead of waiting for "100 Continue"

  api.easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // The protocol list enforces check_url's rule inside libcurl as well, so the transfer can use
  // only https, or http when loopback is allowed.
  api.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, options_.allow_plain_http_loopback ? "http,https" : "https");
  // Redirects come back as responses: a 302 is returned with its Location header untouched.
  api.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // NOSIGNAL keeps libcurl from using signals for timeouts, which matters when sends run on
  // threads other than the main one.
  api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  api.easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
  api.easy_setopt(curl, CURLOPT_USERAGENT, options_.user_agent.c_str());
  api.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  api.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  api.easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  api.easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  api.easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  api.easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  api.easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  api.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  api.easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  // Progress callbacks are off by default; turning them on is what lets on_progress see the cancel
  // flag.
  api.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  if (request.method == "GET") {
    api.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") api.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // The size is set so the body goes out exactly as given, zero bytes included, instead of being
    // measured as a C string. libcurl reads it from request.body without copying. Methods other
    // than GET and POST, such as PUT, are sent under their own name with this body.
    api.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    api.easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  }

  CURLcode code = api.easy_perform(curl);
  if (code != CURLE_OK) {
    // too_large is checked first because an oversized body surfaces as a write error, not as a
    // code of its own. Cancellation comes next; otherwise the error is libcurl's detailed message
    // if it wrote one, or else the generic text for the code.
    if (transfer.too_large)
      return std::unexpected(shell::format("the response is larger than {} bytes", options_.max_response_bytes));
    if (code == CURLE_ABORTED_BY_CALLBACK) return std::unexpected("cancelled");
    return std::unexpected(*error_text != '\0' ? std::string(error_text) : std::string(api.easy_strerror(code)));
  }
  // Only a completed exchange gets here, so any HTTP status, 404 or 500 included, counts as a
  // successful response.
  api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return std::move(transfer.response);
}

}  // namespace shell::net
