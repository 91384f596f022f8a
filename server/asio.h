#pragma once

// The Boost.Asio and Boost.Beast names the server uses, and the one way to
// run blocking work (the database, password hashing) from a coroutine on the
// I/O threads without stalling them.

#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace kw::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

template <typename T>
using awaitable = net::awaitable<T>;

// `co_await`able completion token that stores the error in `ec` instead of
// throwing it.
inline auto into(error_code& ec) {
  return net::redirect_error(net::use_awaitable, ec);
}

// Runs `work` on `pool` and resumes the calling coroutine, which must run on
// a strand, with the result; exceptions thrown by `work` are rethrown here.
// `work` is taken by reference and lives in the caller's frame: GCC 12
// destroys class objects passed by value into coroutines (lambdas, as
// asio's own initiations do) twice.
template <typename Work>
awaitable<std::invoke_result_t<Work&>> run_blocking(net::thread_pool& pool, Work& work) {
  using Value = std::invoke_result_t<Work&>;
  const auto executor = co_await net::this_coro::executor;
  net::steady_timer done(executor, net::steady_timer::time_point::max());
  Value value{};
  std::exception_ptr failure;
  // The wait below starts before this coroutine leaves the strand, and the
  // wake-up is posted to the same strand, so it always finds the wait.
  net::post(pool, [&] {
    try {
      value = work();
    } catch (...) {
      failure = std::current_exception();
    }
    net::post(executor, [&done] { done.cancel(); });
  });
  error_code ec;
  co_await done.async_wait(into(ec));
  if (failure)
    std::rethrow_exception(failure);
  co_return value;
}

// Who sent a request: the peer, or the client a trusted proxy names.
struct ClientInfo {
  std::string address;
  bool secure = false;  // reached over HTTPS
};

}  // namespace kw::server
