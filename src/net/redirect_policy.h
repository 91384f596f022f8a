#pragma once

// Whether and how the HTTP client follows a redirect. A hop is one request
// and its one response; the policy turns a hop answered with a redirect into
// the next hop, or into the reason the request fails there.

#include <string>

#include "core/result.h"
#include "net/http_client.h"

namespace kw {

// What goes out on one hop. The body and cookie point into the caller's
// request, which outlives every hop made for it.
struct Hop {
  std::string url;  // in curl's normal form (`checked_http_url`)
  HttpMethod method = HttpMethod::Get;
  const std::string* body = nullptr;    // null: no body
  const std::string* cookie = nullptr;  // null: no cookie
};

// A hop's response that asks to be sent elsewhere.
struct Redirect {
  long status = 0;       // 301, 302, 303, 307 or 308
  std::string location;  // the Location value, as received
};

// The hop that follows `from` after it was answered with `redirect`, when
// `followed` redirects have already been followed for this request. Fails
// with the client's description when the redirect is not followed: more
// than `MAX_REDIRECTS` in a row, a target that is not http or https, a move
// from https to plain http, or a 307 or 308 that would resend the body to
// another origin. The cookie is dropped once a hop leaves its origin.
Result<Hop> follow_redirect(const Hop& from, const Redirect& redirect, int followed);

}  // namespace kw
