#include "net/http_url.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "core/text.h"

namespace kw {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

std::string url_error(CURLUcode code) {
  return std::string("URL rejected: ") + curl_url_strerror(code);
}

// Gives nothing when curl lacks the part or fails. Otherwise the string is copied and curl's copy
// is freed when `owned` goes.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned int flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, flags) != CURLUE_OK)
    return std::nullopt;
  std::unique_ptr<char, CurlTextDeleter> owned(raw);
  return std::string(raw);
}

// Checks what curl parsed and gives the URL back in curl's form.
Result<std::string> finish(CURLU* url) {
  const auto scheme = part(url, CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) {
    return fail("URL rejected: only http and https URLs are supported");
  }
  const auto host = part(url, CURLUPART_HOST);
  if (!host || host->empty())
    return fail(url_error(CURLUE_NO_HOST));
  // The whole URL as curl renders it, which becomes the normalised form passed on.
  auto whole = part(url, CURLUPART_URL);
  if (!whole)
    return fail(url_error(CURLUE_MALFORMED_INPUT));
  return *whole;
}

}  // namespace

Result<std::string> checked_http_url(std::string_view url) {
  if (url.find('\0') != std::string_view::npos)
    return fail(url_error(CURLUE_MALFORMED_INPUT));
  UrlHandle handle(curl_url());
  if (!handle)
    return fail(url_error(CURLUE_OUT_OF_MEMORY));
  // No scheme guessing: "example.com/api" is not an absolute URL.
  const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0);
  if (code != CURLUE_OK)
    return fail(url_error(code));
  return finish(handle.get());
}

Result<std::string> resolve_redirect(const std::string& from, const std::string& location) {
  if (location.find('\0') != std::string::npos)
    return fail("redirect " + url_error(CURLUE_MALFORMED_INPUT));
  UrlHandle handle(curl_url());
  if (!handle)
    return fail(url_error(CURLUE_OUT_OF_MEMORY));
  CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, from.c_str(), 0);
  // Setting a second URL on a handle that holds one resolves it relative to
  // the first, as a browser resolves a Location value.
  if (code == CURLUE_OK)
    code = curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), 0);
  if (code != CURLUE_OK)
    return fail("redirect " + url_error(code));
  return finish(handle.get());
}

Result<std::string> url_origin(const std::string& url) {
  auto checked = checked_http_url(url);
  if (!checked)
    return checked;
  UrlHandle handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, checked->c_str(), 0) != CURLUE_OK)
    return fail(url_error(CURLUE_MALFORMED_INPUT));
  const auto scheme = part(handle.get(), CURLUPART_SCHEME);
  const auto host = part(handle.get(), CURLUPART_HOST);
  const auto port = part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port)
    return fail(url_error(CURLUE_MALFORMED_INPUT));
  return *scheme + "://" + to_ascii_lowercase(*host) + ":" + *port;
}

bool same_origin(const std::string& first, const std::string& second) {
  UrlHandle a(curl_url());
  UrlHandle b(curl_url());
  if (!a || !b || curl_url_set(a.get(), CURLUPART_URL, first.c_str(), 0) != CURLUE_OK ||
      curl_url_set(b.get(), CURLUPART_URL, second.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  const auto scheme_a = part(a.get(), CURLUPART_SCHEME);
  const auto host_a = part(a.get(), CURLUPART_HOST);
  const auto port_a = part(a.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme_a || !host_a || !port_a)
    return false;
  return scheme_a == part(b.get(), CURLUPART_SCHEME) &&
         to_ascii_lowercase(*host_a) ==
             to_ascii_lowercase(part(b.get(), CURLUPART_HOST).value_or("")) &&
         port_a == part(b.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

}  // namespace kw
