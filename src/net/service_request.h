#pragma once

// How every request to the hosted service is formed and how its failures are
// worded. Each request copies the base URL and the session token out of the
// state when it is built, one lock at a time, and holds no lock while it is
// on the network: a change of server or a sign-out during a request does not
// affect it.

#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "core/json.h"
#include "core/result.h"
#include "net/http_client.h"

namespace kw {

inline constexpr const char* SESSION_COOKIE = "auth_token";

// The settings' base URL without its trailing slashes; the default base URL
// when the settings are poisoned. Thread-safe.
std::string current_base_url(AppState& state);

// A session token and the server address it was issued by.
struct SessionToken {
  std::string value;
  std::string origin;

  bool operator==(const SessionToken&) const = default;
};

// A copy of the session token; none when signed out or when the session is
// poisoned. Thread-safe.
std::optional<SessionToken> current_token(AppState& state);

struct ServiceRequest {
  HttpMethod method = HttpMethod::Get;
  // Begins with "/"; appended to the base URL as it is, query included.
  std::string path;
  // Serialised in the canonical compact form when given.
  std::optional<Json> body;
  // Sent as the cookie "auth_token={token}" when given and the request goes
  // to the origin the token was issued by; elsewhere the request goes without
  // it. Callers pass `current_token`, or nothing for sign-in and
  // registration.
  std::optional<SessionToken> token;
};

// The HTTP request for `request` to the current base URL. Thread-safe.
HttpRequest build_service_request(AppState& state, const ServiceRequest& request,
                                  std::stop_token cancel = {});

// "Could not reach Kestrova: {error}".
std::string transport_failure_text(std::string_view error);

// Sends `request` on the state's client and reads the whole reply. The error
// is the transport failure text. Thread-safe.
Result<HttpResponse> send_to_service(AppState& state, const ServiceRequest& request,
                                     std::stop_token cancel = {});
// The same for a request already built with `build_service_request`.
Result<HttpResponse> send_to_service(AppState& state, const HttpRequest& request);

// The detail a refusal's body gives the user, from its bytes (invalid UTF-8
// replaced): the `error` member when the body is a JSON object whose `error`
// is a string (even an empty one); nothing when the body is empty or an HTML
// page (its first non-blank character is "<"); otherwise its first 200
// characters, untrimmed.
std::optional<std::string> refusal_detail(std::string_view body);

// The one-line text for a reply whose status is outside 200–299: the
// refusal's detail, or "The server returned {status}. Please try again."
// with the code and its reason phrase. A body that broke off counts as
// empty.
std::string server_error_message(const HttpResponse& response);

inline bool is_success(long status) {
  return status >= 200 && status <= 299;
}

}  // namespace kw
