/*
 * Forms requests to the hosted service from the current settings and session, sends them on the
 * shared client, and turns failures into one-line texts for the user. The base URL and token are
 * copied out under their locks, so a built request keeps no reference into the state. Transport
 * errors get a fixed prefix. A reply that is not a success is worded from the error detail in its
 * body, or from its status when the body gives none.
 */
#include "net/service_request.h"

#include "core/text.h"
#include "net/http_status.h"
#include "net/http_url.h"

namespace kw {
namespace {

constexpr std::size_t REFUSAL_DETAIL_LIMIT = 200;

}  // namespace

std::string current_base_url(AppState& state) {
  std::string url = DEFAULT_BASE_URL;
  // When the lock yields no settings, the default base URL stays.
  if (auto settings = state.settings.lock())
    url = (*settings)->base_url;
  while (!url.empty() && url.back() == '/')
    url.pop_back();
  return url;
}

std::optional<SessionToken> current_token(AppState& state) {
  auto session = state.session.lock();
  if (!session || !(*session)->token)
    return std::nullopt;
  return SessionToken{*(*session)->token, (*session)->origin.value_or("")};
}

HttpRequest build_service_request(AppState& state, const ServiceRequest& request,
                                  std::stop_token cancel) {
  HttpRequest built;
  built.method = request.method;
  built.url = current_base_url(state) + request.path;
  // The token goes only where it was issued: a changed server address does
  // not take it along. Origins include the scheme, so a token issued over
  // https is never sent in the clear, and one goes over plain http only to
  // the plain-http server that issued it.
  if (request.token && same_origin(built.url, request.token->origin))
    built.cookie = std::string(SESSION_COOKIE) + "=" + request.token->value;
  if (request.body)
    built.json_body = write_json(*request.body);
  built.cancel = std::move(cancel);
  return built;
}

std::string transport_failure_text(std::string_view error) {
  return "Could not reach Kestrova: " + std::string(error);
}

Result<HttpResponse> send_to_service(AppState& state, const ServiceRequest& request,
                                     std::stop_token cancel) {
  return send_to_service(state, build_service_request(state, request, std::move(cancel)));
}

Result<HttpResponse> send_to_service(AppState& state, const HttpRequest& request) {
  // Copying the shared pointer keeps the client alive for this send, even if the state's pointer
  // is replaced meanwhile.
  const std::shared_ptr<HttpClient> client = state.client;
  if (!client)
    return fail(transport_failure_text("no HTTP client"));
  auto response = client->send(request);
  if (!response)
    return fail(transport_failure_text(response.error()));
  return response;
}

std::optional<std::string> refusal_detail(std::string_view body) {
  const std::string text = decode_utf8_lossy(body);
  if (const auto parsed = parse_json(text); parsed && parsed->is_object()) {
    // The "error" member is checked before any other test, so a JSON error string wins even when
    // it is empty.
    if (const auto error = parsed->find("error"); error != parsed->end() && error->is_string()) {
      return error->get<std::string>();
    }
  }
  const std::string_view trimmed = trim_unicode_whitespace(text);
  // An empty body, or one whose first non-blank character is "<" (read as an HTML page), gives no
  // detail.
  if (text.empty() || trimmed.starts_with('<'))
    return std::nullopt;
  // The cut is made on the untrimmed text and counts Unicode scalars, not bytes.
  return std::string(first_scalars(text, REFUSAL_DETAIL_LIMIT));
}

std::string server_error_message(const HttpResponse& response) {
  const std::string_view body =
      response.body ? std::string_view(*response.body) : std::string_view();
  if (auto detail = refusal_detail(body))
    return std::move(*detail);
  return "The server returned " + status_text(response.status) + ". Please try again.";
}

}  // namespace kw
