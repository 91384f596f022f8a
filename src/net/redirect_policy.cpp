#include "net/redirect_policy.h"

#include "net/http_url.h"

namespace kw {

Result<Hop> follow_redirect(const Hop& from, const Redirect& redirect, int followed) {
  if (followed >= MAX_REDIRECTS)
    return fail("too many redirects (more than " + std::to_string(MAX_REDIRECTS) + ")");
  auto target = resolve_redirect(from.url, redirect.location);
  if (!target)
    return fail(std::move(target.error()));
  // What went out encrypted never goes on in the clear: the cookie, the body
  // and even the path may be secrets.
  if (from.url.starts_with("https:") && target->starts_with("http:")) {
    return fail("redirect from https to plain http refused");
  }
  const bool same = same_origin(from.url, *target);
  const bool keeps_method = redirect.status == 307 || redirect.status == 308;
  // A 307 or 308 repeats the request as it was; its body was meant for the
  // origin it was sent to, not for wherever that origin points.
  if (keeps_method && from.body != nullptr && !same) {
    return fail("redirect refused: it would resend the request body to another origin");
  }

  Hop next = from;
  next.url = std::move(*target);
  // The session cookie belongs to the origin it was issued for; once a
  // redirect leaves it, it is not sent again on this request.
  if (!same)
    next.cookie = nullptr;
  // As browsers do: 301, 302 and 303 turn any method into a bodyless GET.
  if (!keeps_method) {
    next.method = HttpMethod::Get;
    next.body = nullptr;
  }
  return next;
}

}  // namespace kw
