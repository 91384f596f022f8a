/*
 * Serves the completion endpoint from request to closed stream. `serve` turns the app's body into
 * an upstream payload, or a 400. It finds the session user on the storage threads and limits
 * guests per address, then writes a chunked event-stream head. `Relay` then resolves, connects and
 * optionally does TLS, posts the payload and forwards the translated upstream stream as chunks. A
 * detached `watch_client` coroutine shares a `StreamState` with the relay: when the client's read
 * ends it marks the client gone and calls `cancel_upstream`, so the pending upstream operation
 * fails. After the relay, `serve` sends "[DONE]" and cancels the client socket, then waits for the
 * watcher before returning.
 */
#include "server/completions.h"

#include <limits>

#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/ssl.hpp>

#include "server/log.h"
#include "server/upstream_translator.h"

namespace kw::server {
namespace {

// Only this many bytes of a non-200 upstream body are kept for the error message; once the cap is
// reached the relay stops reading.
constexpr std::size_t MAX_UPSTREAM_ERROR_BODY = 64 * 1024;

// Shared by the relay and the coroutine that watches the client's side of
// the connection; both run on the connection's strand.
struct StreamState {
  // The timer expires at `time_point::max`, so it never fires on its own; `cancel` is the only
  // thing that completes a wait on it, which makes it a one-shot signal.
  explicit StreamState(const net::any_io_executor& executor)
      : watcher_finished(executor, net::steady_timer::time_point::max()) {}

  // Setting the flag first matters: the upstream operation that `cancel_upstream` aborts resumes
  // with an error, and the relay checks `client_gone` before treating that error as an upstream
  // failure.
  void client_left() {
    client_gone = true;
    if (cancel_upstream)
      cancel_upstream();
  }

  bool client_gone = false;
  bool watcher_done = false;
  // Set while an upstream operation is pending: closes the upstream
  // connection, so that the request ends there too.
  std::function<void()> cancel_upstream;
  // `serve` waits on this after cancelling the client socket; `watch_client` cancels it as its
  // last step.
  net::steady_timer watcher_finished;
};

// The client sends nothing more while its reply streams; a read that ends
// means it has gone (or that the reply is over and we cancelled the read).
awaitable<void> watch_client(beast::tcp_stream& client, std::shared_ptr<StreamState> state) {
  // Whatever the client sends is read and discarded.
  char ignored[256];
  while (true) {
    error_code ec;
    co_await client.async_read_some(net::buffer(ignored), into(ec));
    // Any error ends the watch, including the cancellation `serve` issues with
    // `client.socket().cancel` once the reply is done.
    if (ec)
      break;
  }
  // This also runs when `serve` itself ended the read. By then `serve` has read the relay's
  // outcome and cleared `cancel_upstream`, so only the flag changes.
  state->client_left();
  state->watcher_done = true;
  state->watcher_finished.cancel();
}

// Truncates to whole seconds with a floor of 1: 1500 ms gives "1 second" and 30000 ms gives "30
// seconds".
std::string seconds_text(std::chrono::milliseconds duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  return std::to_string(seconds > 0 ? seconds : 1) + (seconds == 1 ? " second" : " seconds");
}

// Relays one upstream request for one client reply. It holds references to the configuration,
// upstream address, TLS context and client stream, which must outlive it, and it records in
// `m_outcome` how the reply ended, for the log.
class Relay {
 public:
  Relay(const Config& config, const UpstreamUrl& upstream, net::ssl::context& tls,
        beast::tcp_stream& client, std::shared_ptr<StreamState> state, std::string payload,
        std::string model)
      : m_config(config),
        m_upstream(upstream),
        m_tls(tls),
        m_client(client),
        m_state(std::move(state)),
        m_payload(std::move(payload)),
        m_model(std::move(model)) {}

  // Streams the upstream's reply to the client as items; returns when it
  // has ended, failed (after one error item) or the client has gone.
  awaitable<void> run() {
    const auto executor = co_await net::this_coro::executor;
    error_code ec;
    tcp::resolver resolver(executor);
    // Each `cancel_upstream` captures a local of this frame by reference. It is replaced or
    // cleared as that object is superseded, and `serve` clears it again once `run` returns.
    m_state->cancel_upstream = [&resolver] { resolver.cancel(); };
    const auto endpoints =
        co_await resolver.async_resolve(m_upstream.host, m_upstream.port, into(ec));
    m_state->cancel_upstream = nullptr;
    // The client check comes before the error check because a cancelled resolve also reports an
    // error, and nothing should be written for a client that has left.
    if (m_state->client_gone)
      co_return;
    if (ec) {
      m_error = unreachable(ec.message());
      co_await send_stored_error();
      co_return;
    }

    beast::tcp_stream connection(executor);
    m_state->cancel_upstream = [&connection] { connection.close(); };
    // The stream's own timer closes the socket when the connect takes too long, and the connect
    // reports `beast::error::timeout`, which gets its own message.
    connection.expires_after(m_config.upstream_connect_timeout);
    co_await connection.async_connect(endpoints, into(ec));
    if (m_state->client_gone)
      co_return;
    if (ec == beast::error::timeout) {
      m_error = "The model server at " + m_config.upstream +
                " did not accept a connection within " +
                seconds_text(m_config.upstream_connect_timeout) + ". " + HOW_TO_CONFIGURE;
      co_await send_stored_error();
      co_return;
    }
    if (ec) {
      m_error = unreachable(ec.message());
      co_await send_stored_error();
      co_return;
    }
    // A failure here leaves `ec` set but unchecked; the next operation overwrites it.
    connection.socket().set_option(tcp::no_delay(true), ec);

    if (!m_upstream.tls) {
      // A plain connection is both the stream to talk over and the layer whose timer is set.
      co_await exchange(connection, connection);
      m_state->cancel_upstream = nullptr;
      co_return;
    }
    // `connection` is moved into the TLS stream, so the cancel callback is rebound to the new
    // stream's lowest layer.
    beast::ssl_stream<beast::tcp_stream> secure(std::move(connection), m_tls);
    m_state->cancel_upstream = [&secure] { beast::get_lowest_layer(secure).close(); };
    // Sends the host name as SNI; OpenSSL returns 0 when it cannot set it.
    if (!SSL_set_tlsext_host_name(secure.native_handle(), m_upstream.host.c_str())) {
      m_error = unreachable("TLS: cannot set the server name");
      co_await send_stored_error();
      co_return;
    }
    secure.set_verify_mode(net::ssl::verify_peer);
    // The peer's certificate must name the host, in addition to the chain check against the
    // default paths or `upstream_ca_file`.
    secure.set_verify_callback(net::ssl::host_name_verification(m_upstream.host));
    // The handshake gets the same limit as the TCP connect.
    beast::get_lowest_layer(secure).expires_after(m_config.upstream_connect_timeout);
    co_await secure.async_handshake(net::ssl::stream_base::client, into(ec));
    if (m_state->client_gone)
      co_return;
    if (ec) {
      m_error = unreachable("TLS: " + ec.message());
      co_await send_stored_error();
      co_return;
    }
    co_await exchange(secure, beast::get_lowest_layer(secure));
    m_state->cancel_upstream = nullptr;
  }

  // Writes one chunk to the client; false when the client has gone.
  awaitable<bool> send(const std::string& text) {
    // Once the client is gone, every later send is a no-op that returns false.
    if (m_state->client_gone)
      co_return false;
    error_code ec;
    // Each call becomes one length-prefixed HTTP chunk of the reply.
    const auto chunk = http::make_chunk(net::buffer(text));
    co_await net::async_write(m_client, chunk, into(ec));
    if (ec) {
      // A failed write counts as the client leaving, which also closes the upstream connection.
      m_state->client_left();
      co_return false;
    }
    co_return true;
  }

  // Sends `m_error` as the one error item. The text is set beforehand, in a
  // statement of its own: GCC 12 destroys temporaries that live across a
  // co_await twice, so no co_await here gets one.
  awaitable<void> send_stored_error() {
    // `outcome()` still reports "client_left" if the client has gone meanwhile.
    m_outcome = "error";
    log_event(LogLevel::Warning, "upstream_failed",
              {{"upstream", m_config.upstream}, {"message", m_error}});
    const std::string item = stream_item("error", m_error);
    co_await send(item);
  }

  // A departed client overrides whatever `m_outcome` says.
  const char* outcome() const { return m_state->client_gone ? "client_left" : m_outcome; }

 private:
  static constexpr const char* HOW_TO_CONFIGURE =
      "Start the model server, or point kestrova-server at another one with --upstream or "
      "\"upstream\" in its configuration file.";

  std::string unreachable(const std::string& error) const {
    return "Could not reach the model server at " + m_config.upstream + " (" + error + "). " +
           HOW_TO_CONFIGURE;
  }

  // Builds the advice for a non-200 status. For example, 404 with reason "Not Found" and an empty
  // detail reads "…does not know the model "m" (404 Not Found). Map…"; statuses without a case get
  // only "answered CODE" and the detail.
  std::string refusal_message(unsigned status, const std::string& reason,
                              const std::string& detail) const {
    const std::string where = "The model server at " + m_config.upstream;
    const std::string said = detail.empty() ? "" : ": " + detail;
    const std::string code = std::to_string(status) + (reason.empty() ? "" : " " + reason);
    if (status == 401 || status == 403) {
      return where + " refused the request (" + code + ")" + said +
             ". Check the key in the file named by upstream_key_file.";
    }
    if (status == 404) {
      return where + " does not know the model \"" + m_model + "\" (" + code + ")" + said +
             ". Map the app's model ids to an installed model with \"models\" or "
             "\"upstream_model\" in the configuration (or --model), and check the address.";
    }
    if (status == 429)
      return where + " is busy (" + code + ")" + said + ". Please try again in a moment.";
    return where + " answered " + code + said;
  }

  template <typename Stream>
  awaitable<void> exchange(Stream& stream, beast::tcp_stream& connection) {
    // HTTP/1.1 (11) POST to the upstream's completions target.
    http::request<http::string_body> request{http::verb::post, m_upstream.completions_target(), 11};
    request.set(http::field::host, m_upstream.host_header);
    request.set(http::field::user_agent, "kestrova-server/1.0");
    request.set(http::field::content_type, "application/json");
    request.set(http::field::accept, "text/event-stream");
    // The key is only set from `upstream_key_file`; without it no Authorization header is sent.
    if (m_config.upstream_key)
      request.set(http::field::authorization, "Bearer " + *m_config.upstream_key);
    request.body() = m_payload;
    request.prepare_payload();

    error_code ec;
    // This one limit covers writing the request and waiting for the response head.
    connection.expires_after(m_config.upstream_start_timeout);
    co_await http::async_write(stream, request, into(ec));
    if (m_state->client_gone)
      co_return;
    if (ec) {
      m_error = unreachable(ec.message());
      co_await send_stored_error();
      co_return;
    }
    beast::flat_buffer buffer;
    // `buffer_body` lets each read land in the fixed `piece` array. The body limit is lifted
    // because a streamed reply has no bounded length.
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    co_await http::async_read_header(stream, buffer, parser, into(ec));
    if (m_state->client_gone)
      co_return;
    if (ec == beast::error::timeout) {
      m_error = "The model server at " + m_config.upstream + " did not start answering within " +
                seconds_text(m_config.upstream_start_timeout) +
                ". It may still be loading the model; try again, or raise "
                "upstream_start_timeout.";
      co_await send_stored_error();
      co_return;
    }
    if (ec) {
      m_error = "The model server at " + m_config.upstream +
                " closed the connection without answering (" + ec.message() + ").";
      co_await send_stored_error();
      co_return;
    }
    const unsigned status = parser.get().result_int();
    const std::string reason(parser.get().reason());

    std::string error_body;
    UpstreamTranslator translator;
    char piece[16 * 1024];
    // Each pass points the parser at `piece`, restarts the idle timer and reads until `piece` is
    // full or the message ends. `need_buffer` only means the piece filled up.
    while (!parser.is_done()) {
      parser.get().body().data = piece;
      parser.get().body().size = sizeof piece;
      connection.expires_after(m_config.upstream_idle_timeout);
      co_await http::async_read(stream, buffer, parser, into(ec));
      if (ec == http::error::need_buffer)
        ec = {};
      if (m_state->client_gone)
        co_return;
      // The parser counts down the space left: if 300 bytes arrived, `size` is 16084 and `got` is
      // 300.
      const std::size_t got = sizeof piece - parser.get().body().size;
      // Bodies of refused requests are collected for the message, never forwarded to the client.
      if (status != 200) {
        // The append is clipped to the room left under the cap: with 65000 bytes kept and 2000
        // read, only 536 are added, the size reaches 65536 and the loop stops.
        error_body.append(piece, std::min(got, MAX_UPSTREAM_ERROR_BODY - error_body.size()));
        if (ec || error_body.size() >= MAX_UPSTREAM_ERROR_BODY)
          break;
        continue;
      }
      if (got > 0) {
        std::string items;
        translator.feed(std::string_view(piece, got), items);
        // A partial upstream line may yield no items yet; whatever items one read produces go to
        // the client as a single chunk.
        if (!items.empty() && !co_await send(items))
          co_return;
        // Ends with outcome "upstream_error" after forwarding the items, without sending a stored
        // error.
        if (translator.failed()) {
          m_outcome = "upstream_error";
          co_return;
        }
      }
      // Data that arrived before the timeout has already been forwarded above.
      if (ec == beast::error::timeout) {
        m_error = "The model server at " + m_config.upstream + " sent nothing for " +
                  seconds_text(m_config.upstream_idle_timeout) + "; the reply was abandoned.";
        co_await send_stored_error();
        co_return;
      }
      if (ec) {
        // An error after the translator has seen the end of the stream counts as a normal end, for
        // example when the upstream closes the connection after its last event.
        if (translator.finished())
          co_return;
        m_error = "The model server at " + m_config.upstream +
                  " broke off the reply before it was complete (" + ec.message() + ").";
        co_await send_stored_error();
        co_return;
      }
    }
    // Reached when a non-200 body was fully read, hit the cap or broke off; the message combines
    // the status, the reason and the text extracted from the body.
    if (status != 200) {
      const std::string detail = upstream_error_text(error_body);
      m_error = refusal_message(status, reason, detail);
      co_await send_stored_error();
    }
  }

  const Config& m_config;
  const UpstreamUrl& m_upstream;
  net::ssl::context& m_tls;
  beast::tcp_stream& m_client;
  std::shared_ptr<StreamState> m_state;
  std::string m_payload;
  std::string m_model;
  // The outcomes are string literals with static storage, so a plain pointer is enough.
  const char* m_outcome = "finished";
  std::string m_error;
};

ApiResponse bad_request() {
  return error_response(
      400, "The request needs a list of messages, each with a role and a content text.");
}

// The upstream request body, or nothing when the app's body is unusable.
std::optional<std::string> upstream_payload(const std::string& body, const std::string& model) {
  // Unparsable JSON, a non-object, a missing or empty "messages" list, or any message without
  // string "role" and "content" all make the body unusable.
  const std::optional<Json> parsed = parse_json(body);
  if (!parsed || !parsed->is_object())
    return std::nullopt;
  const auto messages = parsed->find("messages");
  if (messages == parsed->end() || !messages->is_array() || messages->empty())
    return std::nullopt;
  // Only "role" and "content" are copied from each message; any other fields are dropped, and role
  // values are not checked.
  Json forwarded = Json::array();
  for (const Json& message : *messages) {
    if (!message.is_object())
      return std::nullopt;
    const auto role = message.find("role");
    const auto content = message.find("content");
    if (role == message.end() || !role->is_string() || content == message.end() ||
        !content->is_string()) {
      return std::nullopt;
    }
    forwarded.push_back(Json{{"role", *role}, {"content", *content}});
  }
  // The app's "mode" is not forwarded; the mapped `model` replaces it, and `stream` is always
  // true.
  return write_json(Json{{"messages", std::move(forwarded)}, {"model", model}, {"stream", true}});
}

awaitable<void> write_json_reply(beast::tcp_stream& client, unsigned version,
                                 const ApiResponse& reply) {
  // The status is cast straight from `ApiResponse::status`.
  http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
  response.set(http::field::content_type, "application/json; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  // Replies on this endpoint always close the connection afterwards.
  response.keep_alive(false);
  response.body() = reply.body;
  response.prepare_payload();
  error_code ec;
  client.expires_after(std::chrono::seconds(30));
  co_await http::async_write(client, response, into(ec));
}

}  // namespace

Completions::Completions(const Config& config, Api& api, net::thread_pool& storage_threads,
                         UpstreamUrl upstream)
    : m_config(config),
      m_api(api),
      m_storage_threads(storage_threads),
      m_upstream(std::move(upstream)),
      m_tls(net::ssl::context::tls_client),
      m_guest_limit(config.guest_completions_per_hour, std::chrono::hours(1)) {
  // Trusts the system's CA store; `create` may add `upstream_ca_file` on top.
  m_tls.set_default_verify_paths();
  m_tls.set_verify_mode(net::ssl::verify_peer);
}

// Fails when the upstream URL does not parse or the extra CA file cannot be loaded, naming the
// file and the reason.
Result<std::unique_ptr<Completions>> Completions::create(const Config& config, Api& api,
                                                         net::thread_pool& storage_threads) {
  auto upstream = parse_upstream_url(config.upstream);
  if (!upstream)
    return fail(upstream.error());
  std::unique_ptr<Completions> completions(
      new Completions(config, api, storage_threads, std::move(*upstream)));
  if (config.upstream_ca_file) {
    error_code ec;
    completions->m_tls.load_verify_file(*config.upstream_ca_file, ec);
    if (ec)
      return fail("upstream_ca_file " + *config.upstream_ca_file + ": " + ec.message());
  }
  return completions;
}

// An unmapped id, including the empty one, falls back to `upstream_model`.
std::string Completions::upstream_model(const std::string& app_model) const {
  const auto found = m_config.models.find(app_model);
  return found != m_config.models.end() ? found->second : m_config.upstream_model;
}

awaitable<void> Completions::serve(beast::tcp_stream& client,
                                   const http::request<http::string_body>& request,
                                   const ClientInfo& info, std::optional<std::string> token) {
  const unsigned version = request.version();
  std::string app_model;
  // "mode" is read leniently here; a body that does not parse leaves `app_model` empty and is
  // rejected by `upstream_payload` below.
  if (const std::optional<Json> parsed = parse_json(request.body());
      parsed && parsed->is_object()) {
    if (const auto mode = parsed->find("mode"); mode != parsed->end() && mode->is_string())
      app_model = mode->get<std::string>();
  }
  const std::string model = upstream_model(app_model);
  const std::optional<std::string> payload = upstream_payload(request.body(), model);
  if (!payload) {
    const ApiResponse refused = bad_request();
    co_await write_json_reply(client, version, refused);
    co_return;
  }

  // The lambda lives in this frame, as `run_blocking` requires.
  auto find_user = [&] { return m_api.session_user(token); };
  auto user = co_await run_blocking(m_storage_threads, find_user);
  // A failed outer result means the database failed (503); an empty inner optional means a guest.
  if (!user) {
    log_event(LogLevel::Error, "storage_failed",
              {{"during", "completion"}, {"error", user.error()}});
    const ApiResponse refused =
        error_response(503, "The server's database is not answering. Please try again.");
    co_await write_json_reply(client, version, refused);
    co_return;
  }
  // Only guests are counted, per client address. The refusal text depends on whether
  // `guest_completions_per_hour` is 0.
  if (!*user && !m_guest_limit.take(info.address)) {
    const std::string text =
        m_config.guest_completions_per_hour == 0
            ? "Sign in to chat on this server."
            : "Guests can send " + std::to_string(m_config.guest_completions_per_hour) +
                  " messages an hour on this server. Sign in to keep chatting.";
    const ApiResponse refused = error_response(429, text);
    co_await write_json_reply(client, version, refused);
    co_return;
  }

  http::response<http::empty_body> head{http::status::ok, version};
  head.set(http::field::content_type, "text/event-stream; charset=utf-8");
  head.set(http::field::cache_control, "no-cache");
  // Reverse proxies such as nginx would otherwise hold the stream back.
  head.set("X-Accel-Buffering", "no");
  // The reply length is unknown, so the body goes out as chunks written by `Relay::send`.
  head.chunked(true);
  head.keep_alive(false);
  http::response_serializer<http::empty_body> serializer{head};
  error_code ec;
  client.expires_after(std::chrono::seconds(30));
  // Only the head is written here; if it fails the client gets nothing more.
  co_await http::async_write_header(client, serializer, into(ec));
  if (ec)
    co_return;
  // The 30-second limit applied to the head would otherwise cut off long replies; from here the
  // upstream timeouts decide.
  client.expires_never();

  const auto started = std::chrono::steady_clock::now();
  const auto executor = co_await net::this_coro::executor;
  auto state = std::make_shared<StreamState>(executor);
  // The watcher keeps its own copy of `state`, so the state outlives whichever of the two
  // coroutines ends first.
  net::co_spawn(executor, watch_client(client, state), net::detached);
  log_event(LogLevel::Info, "completion_started",
            {{"user", *user ? Json((*user)->id) : Json("guest")},
             {"model", model},
             {"client", info.address}});

  Relay relay(m_config, m_upstream, m_tls, client, state, *payload, model);
  co_await relay.run();
  // Several early returns in `run` leave the callback pointing at upstream objects that are
  // already destroyed; clearing it keeps the watcher from calling it.
  state->cancel_upstream = nullptr;
  const char* outcome = relay.outcome();
  const std::string done_item = "data: [DONE]\n\n";
  // "[DONE]" and the zero-length last chunk that ends the chunked body are sent only to a client
  // still present.
  if (!state->client_gone && co_await relay.send(done_item)) {
    const auto last_chunk = http::make_chunk_last();
    co_await net::async_write(client, last_chunk, into(ec));
  }

  // The watcher holds a reference to `client`: it must be done before
  // the connection goes.
  client.socket().cancel(ec);
  // If the watcher already finished, its cancel came before this wait; a timer set to expire at
  // `max` would then never complete, hence the flag.
  if (!state->watcher_done)
    co_await state->watcher_finished.async_wait(into(ec));
  // Logs how the reply ended and how long the stream ran in milliseconds.
  log_event(LogLevel::Info, "completion_ended",
            {{"outcome", outcome},
             {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count()}});
}

}  // namespace kw::server
