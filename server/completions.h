#pragma once

// POST /api/vireon: the application's completion request, answered by an
// OpenAI-compatible model server. The model id is mapped through the
// configuration, the messages go upstream with `stream: true`, and the
// upstream's stream comes back translated item by item, ending with
// "data: [DONE]". Every failure after the response head becomes one "error"
// item that says what failed and how to fix it. When the client goes away
// the upstream request is closed at once.

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "server/api.h"
#include "server/asio.h"
#include "server/config.h"
#include "server/rate_limiter.h"
#include "server/upstream_url.h"

namespace kw::server {

class Completions {
 public:
  // The error names what is wrong with the upstream configuration.
  static Result<std::unique_ptr<Completions>> create(const Config& config, Api& api,
                                                     net::thread_pool& storage_threads);

  // Answers one request on `client`; the connection is to be closed after.
  awaitable<void> serve(beast::tcp_stream& client, const http::request<http::string_body>& request,
                        const ClientInfo& info, std::optional<std::string> token);

  // The upstream model for an application model id.
  std::string upstream_model(const std::string& app_model) const;

 private:
  Completions(const Config& config, Api& api, net::thread_pool& storage_threads,
              UpstreamUrl upstream);

  const Config& m_config;
  Api& m_api;
  net::thread_pool& m_storage_threads;
  UpstreamUrl m_upstream;
  net::ssl::context m_tls;
  RateLimiter m_guest_limit;
};

}  // namespace kw::server
