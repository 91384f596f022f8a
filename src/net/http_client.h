#pragma once

// The one HTTP client of the program, on libcurl. It is built once at start-up
// and used by every thread at once: DNS answers and TLS sessions live in one
// curl share object, and connections stay open in a pool of idle curl handles
// that any thread may take the next request from. Each request has a curl
// handle of its own for as long as it runs.
//
// Redirects are followed here rather than by curl: each hop is one request
// and one response, and `follow_redirect` (net/redirect_policy.h) decides
// whether and where the next hop goes, so that the session cookie is dropped
// the moment a redirect leaves the origin (scheme, host and port) it was
// meant for, and nothing sent over https is repeated in the clear.
//
// Nothing here writes to stdout, stderr or any log: requests carry the
// session cookie.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kw {

inline constexpr int MAX_REDIRECTS = 10;
// The most of a reply `HttpClient::send` keeps; a larger one is not read on.
inline constexpr std::size_t MAX_REPLY_BYTES = 8 * 1024 * 1024;
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{20};

enum class HttpMethod {
  Get,
  Post,
  Put,
  Patch,
  Delete,
};

// "GET", "POST", ...
std::string_view method_name(HttpMethod method);

// The method named exactly (upper case) `name`, or nothing.
std::optional<HttpMethod> parse_method(std::string_view name);

struct HttpHeader {
  std::string name;   // as received
  std::string value;  // without the white space around it; bytes as received
};
using HttpHeaders = std::vector<HttpHeader>;

// The values of every header called `name` (ASCII case-insensitive), in the
// order received.
std::vector<std::string_view> header_values(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  // An absolute http or https URL; anything else fails before sending.
  std::string url;
  // The whole value of the `cookie` header, sent only while the request stays
  // on the origin of `url`.
  std::optional<std::string> cookie;
  // Sent as it is with Content-Type "application/json", whatever the method.
  std::optional<std::string> json_body;
  // Aborts the transfer when stop is requested (the application shuts down).
  std::stop_token cancel;
};

// Status and headers of the final response, after any redirects.
struct HttpHead {
  long status = 0;
  HttpHeaders headers;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;
  // The whole body, or the client's description when it broke off after the
  // head had arrived.
  Result<std::string> body;
};

// Why a streamed request ended early.
struct HttpFailure {
  enum class Stage {
    // Nothing could be sent, or the final response's head never arrived
    // (refused, unreachable, TLS failure, invalid URL, too many redirects).
    Send,
    // The head had arrived; the body broke off.
    Read,
  };
  Stage stage;
  // One line from the client, such as "Failed to connect to 127.0.0.1 port 9
  // after 0 ms: Couldn't connect to server".
  std::string description;
};

enum class StreamEnd {
  // The body ended normally.
  Finished,
  // The body handler asked to stop; the connection was closed.
  Stopped,
};

struct HttpClientSettings {
  // None: libcurl sends no User-Agent header.
  std::optional<std::string> user_agent;
  // None: libcurl's own default applies.
  std::optional<std::chrono::seconds> connect_timeout;
  // A PEM file of trusted certificate authorities in place of the system's
  // Mozilla set (tests only).
  std::optional<std::string> ca_file;
};

// The program's settings: its User-Agent and the 20-second connect time-out.
HttpClientSettings standard_client_settings();

class HttpClient {
 public:
  // Called once with the final response's head, before any of its body.
  using HeadHandler = std::function<void(const HttpHead& head)>;
  // Called with each piece of the body as it arrives, in order; answering
  // false stops the transfer at once.
  using BodyHandler = std::function<bool(std::string_view piece)>;
  // Called about once a second while a body that has started is silent;
  // answering false stops the transfer as the body handler would. Without
  // it, a service that stops sending mid-body holds the caller until the
  // connection drops.
  using SilenceHandler = std::function<bool()>;

  // Builds the share object and checks every setting with curl; the error
  // names what curl refused.
  static Result<std::shared_ptr<HttpClient>> create(HttpClientSettings settings);

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // Sends the request and reads the whole reply, up to `MAX_REPLY_BYTES`;
  // a longer body counts as one that broke off. The error is the
  // description of a `Stage::Send` failure; a body that breaks off after the
  // head is reported in `HttpResponse::body`. Thread-safe.
  Result<HttpResponse> send(const HttpRequest& request) const;

  // Sends the request and hands the reply to the handlers as it arrives.
  // Exceptions thrown by a handler end the transfer and are rethrown here.
  // Thread-safe; the handlers run on the calling thread.
  tl::expected<StreamEnd, HttpFailure> stream(const HttpRequest& request,
                                              const HeadHandler& on_head,
                                              const BodyHandler& on_body,
                                              const SilenceHandler& on_silence = {}) const;

  const HttpClientSettings& settings() const { return m_settings; }

 private:
  struct Shared;  // curl's share object and its locks
  struct EasyDeleter {
    void operator()(void* easy) const;
  };
  using EasyHandle = std::unique_ptr<void, EasyDeleter>;

  HttpClient(HttpClientSettings settings, std::unique_ptr<Shared> shared);

  // An idle curl handle with its open connections, or a new one.
  EasyHandle take_handle() const;
  void return_handle(EasyHandle handle) const;

  HttpClientSettings m_settings;
  std::unique_ptr<Shared> m_shared;
  mutable std::mutex m_idle_mutex;
  mutable std::vector<EasyHandle> m_idle;  // guarded by m_idle_mutex
};

// The start-up client: `settings` as given, or, when curl refuses them, a
// client with libcurl's defaults alone. Null only when even that cannot be
// built; the caller then stops the process.
std::shared_ptr<HttpClient> make_http_client(
    HttpClientSettings settings = standard_client_settings());

}  // namespace kw
