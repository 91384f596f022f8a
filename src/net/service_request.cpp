#include "net/service_request.h"

#include "core/text.h"
#include "net/http_status.h"

namespace kw {
namespace {

constexpr std::size_t REFUSAL_DETAIL_LIMIT = 200;

}  // namespace

std::string current_base_url(AppState& state) {
  std::string url = DEFAULT_BASE_URL;
  if (auto settings = state.settings.lock())
    url = (*settings)->base_url;
  while (!url.empty() && url.back() == '/')
    url.pop_back();
  return url;
}

std::optional<std::string> current_token(AppState& state) {
  auto session = state.session.lock();
  if (!session)
    return std::nullopt;
  return (*session)->token;
}

HttpRequest build_service_request(AppState& state, const ServiceRequest& request,
                                  std::stop_token cancel) {
  HttpRequest built;
  built.method = request.method;
  built.url = current_base_url(state) + request.path;
  if (request.token)
    built.cookie = std::string(SESSION_COOKIE) + "=" + *request.token;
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
  const std::shared_ptr<HttpClient> client = state.client;
  if (!client)
    return fail(transport_failure_text("no HTTP client"));
  auto response = client->send(build_service_request(state, request, std::move(cancel)));
  if (!response)
    return fail(transport_failure_text(response.error()));
  return response;
}

std::optional<std::string> refusal_detail(std::string_view body) {
  const std::string text = decode_utf8_lossy(body);
  if (const auto parsed = parse_json(text); parsed && parsed->is_object()) {
    if (const auto error = parsed->find("error"); error != parsed->end() && error->is_string()) {
      return error->get<std::string>();
    }
  }
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (text.empty() || trimmed.starts_with('<'))
    return std::nullopt;
  return std::string(first_scalars(text, REFUSAL_DETAIL_LIMIT));
}

std::string server_error_message(const HttpResponse& response) {
  const std::string_view body = response.body ? std::string_view(*response.body) : std::string_view();
  if (auto detail = refusal_detail(body))
    return std::move(*detail);
  return "The server returned " + status_text(response.status) + ". Please try again.";
}

}  // namespace kw
