#pragma once

// The HTTP side of the server: accepts connections on the I/O threads, reads
// requests with limits (header size, body size → 413, a deadline for the
// head against clients that trickle it in, one for the body), and hands
// them to the API on the storage threads or to the completion stream. Each
// connection is one coroutine on its own strand.

#include <memory>

#include "server/api.h"
#include "server/asio.h"
#include "server/completions.h"
#include "server/config.h"
#include "server/storage.h"

namespace kw::server {

class HttpServer {
 public:
  HttpServer(const Config& config, Storage& storage, Api& api, Completions& completions,
             net::thread_pool& storage_threads);

  // Binds and starts accepting on `context`; the port actually bound (useful
  // with port 0). The error names the address.
  Result<std::uint16_t> start(net::io_context& context);

 private:
  awaitable<void> accept_loop(tcp::acceptor acceptor);
  awaitable<void> serve_connection(tcp::socket socket);
  awaitable<http::response<http::string_body>> answer(
      const http::request<http::string_body>& request, const ClientInfo& info);
  ClientInfo client_info(const tcp::endpoint& peer, const http::request_header<>& request) const;

  const Config& m_config;
  Storage& m_storage;
  Api& m_api;
  Completions& m_completions;
  net::thread_pool& m_storage_threads;
};

// The value of the auth_token cookie among the request's Cookie headers.
std::optional<std::string> session_token(const http::request_header<>& request);

}  // namespace kw::server
