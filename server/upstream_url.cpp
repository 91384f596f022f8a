/*
 * Splits the upstream address into scheme, host, port, base path and Host header value. The
 * authority runs up to the first '/', and the remainder, without trailing slashes, is the base
 * path. A bracketed host is read up to ']' and any other host up to its last colon. The port
 * defaults by scheme.
 */
#include "server/upstream_url.h"

namespace kw::server {

Result<UpstreamUrl> parse_upstream_url(const std::string& text) {
  UpstreamUrl url;
  std::string rest;
  if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else if (text.starts_with("https://")) {
    url.tls = true;
    rest = text.substr(8);
  } else {
    return fail("the upstream must be an http:// or https:// URL, not \"" + text + "\"");
  }
  const std::size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  url.base_path = slash == std::string::npos ? "" : rest.substr(slash);
  while (!url.base_path.empty() && url.base_path.back() == '/')
    url.base_path.pop_back();
  if (authority.empty() || authority.find('@') != std::string::npos)
    return fail("the upstream URL needs a host (and no user name): \"" + text + "\"");
  std::string port_text;
  // Example: "[::1]:8080" gives host "::1" and port "8080".
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos)
      return fail("unclosed [ in the upstream URL \"" + text + "\"");
    url.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':')
        return fail("unexpected text after ] in the upstream URL \"" + text + "\"");
      port_text = authority.substr(close + 2);
    }
  } else {
    // With no colon, rfind gives npos and substr takes the whole authority as the host.
    const std::size_t colon = authority.rfind(':');
    url.host = authority.substr(0, colon);
    if (colon != std::string::npos)
      port_text = authority.substr(colon + 1);
  }
  if (url.host.empty())
    return fail("the upstream URL needs a host: \"" + text + "\"");
  if (!port_text.empty() && port_text.find_first_not_of("0123456789") != std::string::npos)
    return fail("the upstream URL's port must be a number: \"" + text + "\"");
  url.port = port_text.empty() ? (url.tls ? "443" : "80") : port_text;
  // The Host header is the authority as written, brackets and any port included.
  url.host_header = authority;
  return url;
}

}  // namespace kw::server
