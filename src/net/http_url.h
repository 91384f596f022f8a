#pragma once

// URL checks of the HTTP client, on curl's URL parser.

#include <string>
#include <string_view>

#include "core/result.h"

namespace kw {

// The URL in curl's normal form when it is an absolute http or https URL
// with a host; otherwise a one-line description of the fault.
Result<std::string> checked_http_url(std::string_view url);

// The absolute URL a redirect's Location value points to, resolved against
// the URL that answered with it; only http and https targets are accepted.
Result<std::string> resolve_redirect(const std::string& from, const std::string& location);

// "scheme://host:port" of an absolute http or https URL, the host in lower
// case and the default port filled in.
Result<std::string> url_origin(const std::string& url);

// True when both URLs have the same scheme, host and port (default ports
// filled in). Both must have passed `checked_http_url`.
bool same_origin(const std::string& first, const std::string& second);

}  // namespace kw
