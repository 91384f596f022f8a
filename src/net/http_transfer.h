#pragma once

// The inside of one request on a curl handle: the state its callbacks share
// and the options every transfer gets. Used by the HTTP client alone.

#include <curl/curl.h>

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "net/redirect_policy.h"

namespace kw::detail {

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// Per-hop state the curl callbacks share with `HttpClient::stream`.
struct Transfer {
  CURL* easy = nullptr;
  const HttpClient::HeadHandler* on_head = nullptr;
  const HttpClient::BodyHandler* on_body = nullptr;
  const HttpClient::SilenceHandler* on_silence = nullptr;  // null: never asked
  std::stop_token cancel;

  // This hop's response head so far.
  HttpHeaders headers;
  // Set when this hop's response is a redirect to follow; its body is
  // dropped.
  std::optional<Redirect> redirect;

  bool head_delivered = false;
  // A piece of the body has reached the caller; from then on silence counts.
  bool body_started = false;
  // Whether a piece arrived since curl last reported progress.
  bool arrived_since_progress = false;
  bool stopped = false;
  bool cancelled = false;
  // An exception a handler threw, to be rethrown once curl has returned.
  std::exception_ptr failure;
  std::array<char, CURL_ERROR_SIZE> error_text{};

  // Hands the head collected so far to the caller.
  void deliver_head();
  // One line of a head, as curl hands it over.
  void header_line(std::string_view line);
  // One piece of the body; false when the caller asked to stop.
  bool body_piece(std::string_view piece);
  // Curl's progress report; false to abort the transfer.
  bool progress();

 private:
  // At the blank line that ends a head.
  void end_of_head();
};

// A header value may hold tabs, blanks, visible ASCII and bytes above 127;
// a line break would end the header early and smuggle in another one.
bool is_safe_header_value(std::string_view value);

// The curl callbacks; `user` is the `Transfer`. No exception crosses back
// into curl: each keeps it in `Transfer::failure` and makes curl abort.
size_t on_header(char* data, size_t size, size_t count, void* user);
size_t on_write(char* data, size_t size, size_t count, void* user);
// Called about once a second even while nothing arrives, so a request on a
// silent connection still notices the application shutting down, and a
// caller waiting on a silent body can still decide to stop.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

// Options of every transfer; the first one curl refuses is the result.
CURLcode set_common_options(CURL* easy, const HttpClientSettings& settings, CURLSH* share);

// How one hop ended when nothing failed.
struct HopEnd {
  StreamEnd end = StreamEnd::Finished;
  // Set when the response was a redirect; the handlers saw none of it.
  std::optional<Redirect> redirect;
};

struct HopHandlers {
  const HttpClient::HeadHandler* on_head = nullptr;
  const HttpClient::BodyHandler* on_body = nullptr;
  const HttpClient::SilenceHandler* on_silence = nullptr;  // null: never asked
};

// Sends one hop on `easy` and reads its one response, following nothing.
// An exception thrown by a handler is rethrown here.
tl::expected<HopEnd, HttpFailure> perform_hop(CURL* easy, const HttpClientSettings& settings,
                                              CURLSH* share, const Hop& hop,
                                              const HopHandlers& handlers,
                                              const std::stop_token& cancel);

}  // namespace kw::detail
