/*
 * Implements the program's shared HTTP client on libcurl. `create` starts libcurl once per process
 * and builds a share object that caches DNS answers and TLS sessions, with one mutex per kind of
 * shared data. It then tries every setting on a probe handle, which becomes the first idle handle
 * of the pool. `stream` takes a handle from the pool and runs one hop at a time through
 * `perform_hop`, asking `follow_redirect` for each next hop. A scope guard gives the handle back
 * on every exit. `send` wraps `stream`, collecting the body up to `MAX_REPLY_BYTES`.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <array>
#include <exception>
#include <mutex>
#include <utility>

#include "core/text.h"
#include "net/http_transfer.h"
#include "net/http_url.h"
#include "net/redirect_policy.h"
#include "net/user_agent.h"

namespace kw {
namespace {

using detail::is_safe_header_value;
using detail::set_common_options;

// libcurl's global set-up runs once per process and is never undone: handles
// may still be alive in other threads when static objects are destroyed.
CURLcode initialize_curl() {
  // A function-local static is initialised exactly once even when several threads call `create`
  // together. A failed code is kept, so every later call reports the same failure without
  // retrying.
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  return result;
}

}  // namespace

// One table serves both `method_name` and `parse_method`, so the two directions cannot disagree;
// it has one entry for each of the five enumerators.
constexpr std::array<std::pair<HttpMethod, std::string_view>, 5> METHOD_NAMES{{
    {HttpMethod::Get, "GET"},
    {HttpMethod::Post, "POST"},
    {HttpMethod::Put, "PUT"},
    {HttpMethod::Patch, "PATCH"},
    {HttpMethod::Delete, "DELETE"},
}};

std::string_view method_name(HttpMethod method) {
  for (const auto& [value, name] : METHOD_NAMES) {
    if (value == method)
      return name;
  }
  // Reached only by a value outside the enumerators, such as one produced by a cast, since every
  // enumerator is in the table.
  return "GET";
}

// The match is exact: "PATCH" gives `Patch`, while "patch" or " GET" give nothing.
std::optional<HttpMethod> parse_method(std::string_view name) {
  for (const auto& [value, method] : METHOD_NAMES) {
    if (method == name)
      return value;
  }
  return std::nullopt;
}

// The views point into the strings held by `headers`, so they are valid only while that container
// lives unchanged.
std::vector<std::string_view> header_values(const HttpHeaders& headers, std::string_view name) {
  std::vector<std::string_view> values;
  for (const HttpHeader& header : headers) {
    if (equals_ignoring_ascii_case(header.name, name))
      values.push_back(header.value);
  }
  return values;
}

// `ca_file` stays empty, so libcurl keeps its own certificate authorities.
HttpClientSettings standard_client_settings() {
  HttpClientSettings settings;
  settings.user_agent = user_agent();
  settings.connect_timeout = CONNECT_TIMEOUT;
  return settings;
}

// `locks` is indexed by the `curl_lock_data` value curl passes to `lock` and `unlock`, so each
// kind of shared data has its own mutex.
struct HttpClient::Shared {
  CURLSH* handle = nullptr;
  // One lock per kind of shared data, as curl asks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    if (handle != nullptr)
      curl_share_cleanup(handle);
  }

  // The access kind is ignored, so shared and exclusive requests both take the same mutex.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
};

void HttpClient::EasyDeleter::operator()(void* easy) const {
  curl_easy_cleanup(easy);
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientSettings settings) {
  if (const CURLcode code = initialize_curl(); code != CURLE_OK) {
    return fail(std::string("libcurl could not start: ") + curl_easy_strerror(code));
  }
  auto shared = std::make_unique<Shared>();
  shared->handle = curl_share_init();
  if (shared->handle == nullptr)
    return fail("libcurl could not create a share object");
  CURLSHcode share_code = CURLSHE_OK;
  // Once one option has failed, later calls do nothing, so `share_code` ends up holding the first
  // refusal.
  const auto share = [&](CURLSHoption option, auto value) {
    if (share_code == CURLSHE_OK)
      share_code = curl_share_setopt(shared->handle, option, value);
  };
  share(CURLSHOPT_LOCKFUNC, &Shared::lock);
  share(CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  // The pointer is to the `Shared` object itself. Moving the `unique_ptr` into the client later
  // does not move that object, so the pointer stays valid.
  share(CURLSHOPT_USERDATA, static_cast<void*>(shared.get()));
  share(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  share(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // Connections are not put in the share object: curl does not support
  // using a shared connection cache from several threads at once. They are
  // kept instead by the idle handles of the pool, which any thread may take.
  if (share_code != CURLSHE_OK) {
    return fail(std::string("libcurl refused a share setting: ") + curl_share_strerror(share_code));
  }

  // Every setting is tried once on a probe handle, so a setting curl
  // refuses is found now rather than at the first request.
  EasyHandle probe(curl_easy_init());
  if (!probe)
    return fail("libcurl could not create a handle");
  if (const CURLcode code = set_common_options(probe.get(), settings, shared->handle);
      code != CURLE_OK) {
    return fail(std::string("libcurl refused a client setting: ") + curl_easy_strerror(code));
  }
  // Built with `new` because the constructor is private and `std::make_shared` cannot reach it.
  auto client = std::shared_ptr<HttpClient>(new HttpClient(std::move(settings), std::move(shared)));
  // The already created probe seeds the pool, so the first request needs no new handle.
  // `perform_hop` resets its options anyway.
  client->return_handle(std::move(probe));
  return client;
}

HttpClient::HttpClient(HttpClientSettings settings, std::unique_ptr<Shared> shared)
    : m_settings(std::move(settings)), m_shared(std::move(shared)) {}

HttpClient::~HttpClient() {
  // Handles leave the share object before it goes.
  m_idle.clear();
}

// Takes the most recently returned handle. A new handle is created outside the lock; a null one
// from curl becomes `std::bad_alloc`.
HttpClient::EasyHandle HttpClient::take_handle() const {
  {
    std::lock_guard<std::mutex> lock(m_idle_mutex);
    if (!m_idle.empty()) {
      EasyHandle handle = std::move(m_idle.back());
      m_idle.pop_back();
      return handle;
    }
  }
  EasyHandle handle(curl_easy_init());
  if (!handle)
    throw std::bad_alloc();
  return handle;
}

// Once 16 handles are idle, a further handle is not kept; it is destroyed here, which runs
// `curl_easy_cleanup`.
void HttpClient::return_handle(EasyHandle handle) const {
  // More idle handles than this only hold connections nobody needs.
  constexpr std::size_t MAX_IDLE = 16;
  std::lock_guard<std::mutex> lock(m_idle_mutex);
  if (m_idle.size() < MAX_IDLE)
    m_idle.push_back(std::move(handle));
}

tl::expected<StreamEnd, HttpFailure> HttpClient::stream(const HttpRequest& request,
                                                        const HeadHandler& on_head,
                                                        const BodyHandler& on_body,
                                                        const SilenceHandler& on_silence) const {
  // Used for failures found before or between hops: a bad URL, a cookie with control bytes, or a
  // redirect that `follow_redirect` refuses.
  const auto send_failure = [](std::string text) {
    return tl::unexpected(HttpFailure{HttpFailure::Stage::Send, std::move(text)});
  };
  auto url = checked_http_url(request.url);
  if (!url)
    return send_failure(url.error());
  // Checked before a handle is taken, so a bad cookie costs nothing from the pool.
  if (request.cookie && !is_safe_header_value(*request.cookie)) {
    return send_failure("the cookie is not a valid header value");
  }

  EasyHandle handle = take_handle();
  // Gives the handle back on every exit, including an exception rethrown from `perform_hop`. A
  // handle from a failed hop is pooled too, since the next hop resets its options.
  struct ReturnOnExit {
    const HttpClient& client;
    EasyHandle& handle;
    ~ReturnOnExit() { client.return_handle(std::move(handle)); }
  } return_on_exit{*this, handle};

  // An empty `std::function` becomes a null pointer, so `Transfer::progress` never calls it.
  const detail::HopHandlers handlers{&on_head, &on_body, on_silence ? &on_silence : nullptr};
  // `Hop` points into the request's body and cookie, which outlive this loop because `request` is
  // borrowed for the whole call.
  Hop hop{std::move(*url), request.method, request.json_body ? &*request.json_body : nullptr,
          request.cookie ? &*request.cookie : nullptr};
  // `followed` counts the redirects taken so far. It is passed with each redirect to
  // `follow_redirect`, which decides whether another hop goes out.
  for (int followed = 0;; ++followed) {
    auto end = detail::perform_hop(handle.get(), m_settings, m_shared->handle, hop, handlers,
                                   request.cancel);
    if (!end)
      return tl::unexpected(std::move(end.error()));
    // A hop that is not a redirect ends the stream with `Finished` or `Stopped`.
    if (!end->redirect)
      return end->end;
    auto next = follow_redirect(hop, *end->redirect, followed);
    if (!next)
      return send_failure(std::move(next.error()));
    hop = std::move(*next);
  }
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  HttpResponse response;
  std::string body;
  // A body handler that refuses makes `stream` return `Stopped` without an error, so this flag is
  // the only sign the cause was size.
  bool too_long = false;
  const auto outcome = stream(
      request,
      [&](const HttpHead& head) {
        response.status = head.status;
        response.headers = head.headers;
      },
      [&](std::string_view piece) {
        // No reply of the service needs more; a server that sends without
        // end must not fill the memory.
        if (body.size() + piece.size() > MAX_REPLY_BYTES) {
          too_long = true;
          return false;
        }
        body.append(piece);
        return true;
      });
  if (too_long) {
    // 8 * 1024 * 1024 divided by 1024 * 1024 is 8, giving "the reply is larger than 8 MB".
    response.body =
        fail("the reply is larger than " + std::to_string(MAX_REPLY_BYTES / (1024 * 1024)) + " MB");
  } else if (!outcome) {
    // Only a `Send` failure fails the whole call. A `Read` failure keeps the status and headers
    // already received and puts the description in `body`.
    if (outcome.error().stage == HttpFailure::Stage::Send)
      return fail(outcome.error().description);
    response.body = fail(outcome.error().description);
  } else {
    response.body = std::move(body);
  }
  return response;
}

std::shared_ptr<HttpClient> make_http_client(HttpClientSettings settings) {
  if (auto client = HttpClient::create(std::move(settings)))
    return std::move(*client);
  // The fallback `HttpClientSettings{}` has no User-Agent, no connect time-out and no CA file, so
  // only libcurl's defaults apply.
  if (auto client = HttpClient::create(HttpClientSettings{}))
    return std::move(*client);
  return nullptr;
}

}  // namespace kw
