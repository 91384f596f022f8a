/*
 * Runs the HTTP front end on Boost.Beast coroutines. start binds the listening socket and spawns
 * accept_loop, which gives each connection its own strand and its own serve_connection coroutine.
 * That coroutine reads requests one at a time under a header deadline and a body deadline. It
 * hands POSTs to /api/vireon to Completions along with the raw stream, and sends every other
 * request through answer, which runs the health check or the Api handler on the storage thread
 * pool so that blocking work stays off the I/O threads. Malformed or oversized requests get one
 * last error reply from refuse.
 */
#include "server/http_server.h"

#include <algorithm>

#include "server/log.h"

namespace kw::server {
namespace {

// Bounds the request line plus the headers; past it, serve_connection answers 431.
constexpr std::uint32_t MAX_HEADER_BYTES = 16 * 1024;

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// Set-Cookie is inserted once per cookie, because set would keep only the last one;
// prepare_payload fills in Content-Length from the body.
http::response<http::string_body> json_reply(unsigned version, const ApiResponse& reply) {
  http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
  response.set(http::field::content_type, "application/json; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  for (const std::string& cookie : reply.set_cookies)
    response.insert(http::field::set_cookie, cookie);
  response.body() = reply.body;
  response.prepare_payload();
  return response;
}

// `text` is a plain pointer: a std::string made at the call would be a
// temporary living across the co_await, which GCC 12 destroys twice.
awaitable<void> refuse(beast::tcp_stream& stream, unsigned version, int status, const char* text) {
  // The reply always asks the client to close, because the caller stops serving the connection
  // afterwards.
  auto response = json_reply(version, error_response(status, text));
  response.keep_alive(false);
  error_code ec;
  stream.expires_after(std::chrono::seconds(10));
  co_await http::async_write(stream, response, into(ec));
  // Closing with unread request bytes would reset the connection and could
  // destroy the answer before the client reads it: stop sending, then
  // discard what still comes for a moment.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(2));
  char scratch[16 * 1024];
  std::size_t drained = 0;
  // Draining ends on any error, including end of stream or the two-second deadline set above,
  // which covers the whole loop rather than each read. It also ends after 64 MiB.
  while (!ec && drained < 64 * 1024 * 1024) {
    drained += co_await stream.async_read_some(net::buffer(scratch), into(ec));
  }
}

}  // namespace

// Looks at every Cookie header and every ';'-separated piece, and returns the first auth_token
// that has a value: "theme=dark; auth_token=abc" gives "abc", while a bare "auth_token=" is
// skipped.
std::optional<std::string> session_token(const http::request_header<>& request) {
  const auto [first, last] = request.equal_range(http::field::cookie);
  for (auto field = first; field != last; ++field) {
    std::string_view rest(field->value().data(), field->value().size());
    while (!rest.empty()) {
      const std::size_t semicolon = rest.find(';');
      const std::string_view piece = trim_blanks(rest.substr(0, semicolon));
      if (piece.starts_with("auth_token=") && piece.size() > 11)
        return std::string(piece.substr(11));
      if (semicolon == std::string_view::npos)
        break;
      rest.remove_prefix(semicolon + 1);
    }
  }
  return std::nullopt;
}

HttpServer::HttpServer(const Config& config, Storage& storage, Api& api, Completions& completions,
                       net::thread_pool& storage_threads)
    : m_config(config),
      m_storage(storage),
      m_api(api),
      m_completions(completions),
      m_storage_threads(storage_threads) {}

Result<std::uint16_t> HttpServer::start(net::io_context& context) {
  error_code ec;
  // Only a literal IPv4 or IPv6 address is accepted; a host name fails here.
  const auto address = net::ip::make_address(m_config.listen_host, ec);
  if (ec)
    return fail("cannot listen on " + m_config.listen_host + ": not an IP address");
  tcp::acceptor acceptor(context);
  const tcp::endpoint endpoint(address, m_config.listen_port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec)
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec)
    acceptor.bind(endpoint, ec);
  if (!ec)
    acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail("cannot listen on " + m_config.listen_host + ":" +
                std::to_string(m_config.listen_port) + ": " + ec.message());
  }
  // Read back from the socket, so that a configured port of 0 reports the port the system picked.
  const std::uint16_t port = acceptor.local_endpoint().port();
  // The acceptor moves into the detached coroutine, so start returns while accepting goes on in
  // the context.
  net::co_spawn(context, accept_loop(std::move(acceptor)), net::detached);
  return port;
}

awaitable<void> HttpServer::accept_loop(tcp::acceptor acceptor) {
  const auto executor = co_await net::this_coro::executor;
  while (acceptor.is_open()) {
    error_code ec;
    const auto strand = net::make_strand(executor);
    // Accepting onto a fresh strand means all of that connection's handlers run one after another,
    // even with several I/O threads.
    tcp::socket socket = co_await acceptor.async_accept(strand, into(ec));
    // Raised once the acceptor is closed, which ends the loop.
    if (ec == net::error::operation_aborted)
      break;
    if (ec) {
      // Out of file descriptors and the like: wait a little rather than spin.
      log_event(LogLevel::Warning, "accept_failed", {{"error", ec.message()}});
      net::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(into(ec));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    const auto connection_strand = socket.get_executor();
    // std::exception failures that escape serve_connection are logged by this handler.
    net::co_spawn(connection_strand, serve_connection(std::move(socket)),
                  [](std::exception_ptr failure) {
                    if (!failure)
                      return;
                    try {
                      std::rethrow_exception(failure);
                    } catch (const std::exception& error) {
                      log_event(LogLevel::Error, "connection_failed", {{"error", error.what()}});
                    }
                  });
  }
}

ClientInfo HttpServer::client_info(const tcp::endpoint& peer,
                                   const http::request_header<>& request) const {
  // Starts from the socket peer. secure is true only under Always, unless a trusted proxy changes
  // it below.
  ClientInfo info{peer.address().to_string(), m_config.secure_cookies == SecureCookies::Always};
  // Trust needs the peer's address text to equal an entry exactly. Any other peer keeps its own
  // address, and both forwarded headers are ignored.
  const bool trusted = std::find(m_config.trusted_proxies.begin(), m_config.trusted_proxies.end(),
                                 info.address) != m_config.trusted_proxies.end();
  if (!trusted)
    return info;
  // The proxy appends the address it saw: the last entry is the one to trust.
  if (const auto forwarded = request.find("X-Forwarded-For"); forwarded != request.end()) {
    std::string_view list(forwarded->value().data(), forwarded->value().size());
    const std::size_t comma = list.rfind(',');
    const std::string_view last =
        trim_blanks(comma == std::string_view::npos ? list : list.substr(comma + 1));
    if (!last.empty())
      info.address = std::string(last);
  }
  // Only Auto takes the proxy's word; Always and Never keep the value set from the configuration.
  if (m_config.secure_cookies == SecureCookies::Auto) {
    const auto proto = request.find("X-Forwarded-Proto");
    info.secure = proto != request.end() && beast::iequals(proto->value(), "https");
  }
  return info;
}

awaitable<http::response<http::string_body>> HttpServer::answer(
    const http::request<http::string_body>& request, const ClientInfo& info) {
  const unsigned version = request.version();
  const std::string_view target(request.target().data(), request.target().size());
  const std::size_t question = target.find('?');
  const std::string path(target.substr(0, question));

  if (path == "/healthz" && request.method() == http::verb::get) {
    auto check = [this] { return m_storage.check(); };
    // Storage calls may block, so the check runs on the storage pool and the coroutine resumes
    // when it finishes.
    auto healthy = co_await run_blocking(m_storage_threads, check);
    if (!healthy) {
      log_event(LogLevel::Error, "health_check_failed", {{"error", healthy.error()}});
      co_return json_reply(version, error_response(503, "The database is not answering."));
    }
    co_return json_reply(version,
                         json_response(Json{{"ok", true}, {"schema", Storage::schema_version()}}));
  }
  if (!path.starts_with("/api/"))
    co_return json_reply(version, error_response(404, "Not found."));

  ApiRequest api_request;
  api_request.method = std::string(request.method_string());
  api_request.path = path;
  api_request.query =
      question == std::string_view::npos ? "" : std::string(target.substr(question + 1));
  api_request.body = request.body();
  api_request.token = session_token(request);
  api_request.client = info.address;
  api_request.secure = info.secure;
  // An exception from the handler becomes a logged 500 instead of ending the connection's
  // coroutine.
  auto handle = [&] {
    try {
      return m_api.handle(api_request);
    } catch (const std::exception& error) {
      log_event(LogLevel::Error, "request_failed",
                {{"path", api_request.path}, {"error", error.what()}});
      return error_response(500, "The server hit an internal error.");
    }
  };
  // The lambda captures api_request by reference; the coroutine frame that owns api_request lives
  // until this co_await resumes.
  auto reply = co_await run_blocking(m_storage_threads, handle);
  co_return json_reply(version, reply);
}

awaitable<void> HttpServer::serve_connection(tcp::socket socket) {
  error_code ec;
  // Fails when the client has already gone, and then nothing is sent.
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec)
    co_return;
  beast::tcp_stream stream(std::move(socket));
  // The buffer outlives each request, so bytes of a pipelined next request that were read early
  // are parsed in the next round.
  beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(MAX_HEADER_BYTES);
    parser.body_limit(m_config.max_body_bytes);
    // One deadline for the whole head: a client that trickles it in byte by
    // byte is cut off all the same.
    stream.expires_after(m_config.header_timeout);
    co_await http::async_read_header(stream, buffer, parser, into(ec));
    // Beast reports body_limit at this point when the declared Content-Length already exceeds
    // max_body_bytes.
    if (ec == http::error::body_limit) {
      co_await refuse(stream, parser.get().version(), 413, "The request body is too large.");
      break;
    }
    if (ec == http::error::header_limit) {
      // The head may be incomplete, so the reply uses HTTP/1.1 rather than the parser's version.
      co_await refuse(stream, 11, 431, "The request headers are too large.");
      break;
    }
    // Client hang-ups and timeouts close the connection quietly, without a reply.
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted)
      break;
    if (ec) {
      co_await refuse(stream, 11, 400, "The request could not be read.");
      break;
    }
    // A client that sent "Expect: 100-continue" waits for this interim reply before it sends its
    // body.
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> proceed{http::status::continue_, parser.get().version()};
      co_await http::async_write(stream, proceed, into(ec));
      if (ec)
        break;
    }
    stream.expires_after(m_config.body_timeout);
    co_await http::async_read(stream, buffer, parser, into(ec));
    if (ec == http::error::body_limit) {
      co_await refuse(stream, parser.get().version(), 413, "The request body is too large.");
      break;
    }
    if (ec)
      break;
    http::request<http::string_body> request = parser.release();
    const ClientInfo info = client_info(peer, request);

    const std::string_view target(request.target().data(), request.target().size());
    if (request.method() == http::verb::post &&
        (target == "/api/vireon" || target.starts_with("/api/vireon?"))) {
      // Completions takes over the stream for the streamed answer, and the connection is not
      // reused afterwards.
      co_await m_completions.serve(stream, request, info, session_token(request));
      break;
    }
    http::response<http::string_body> response = co_await answer(request, info);
    response.keep_alive(request.keep_alive());
    stream.expires_after(m_config.body_timeout);
    co_await http::async_write(stream, response, into(ec));
    if (ec || !response.keep_alive())
      break;
  }
  // Half-closes the connection so the client sees the end of the stream after the last reply.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace kw::server
