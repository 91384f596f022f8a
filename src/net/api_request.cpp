#include "net/api_request.h"

#include <array>
#include <utility>

#include "core/text.h"
#include "net/request_path.h"
#include "net/service_request.h"

namespace kw {
namespace {}  // namespace

Result<Json> api_request(CommandContext& context, const ApiRequestArguments& arguments) {
  // The test applies to the path as it will be requested: a path that climbs
  // out of /api/ through dot segments, in any spelling, is refused too.
  const std::string target = resolve_request_path(arguments.path);
  if (!arguments.path.starts_with(API_PATH_PREFIX) || !target.starts_with(API_PATH_PREFIX)) {
    return fail("Only /api/ paths are allowed");
  }
  const std::string method = to_ascii_uppercase(arguments.method);
  const std::optional<HttpMethod> chosen = parse_method(method);
  if (!chosen)
    return fail("Unsupported method " + method);

  ServiceRequest request{*chosen, target, arguments.body, current_token(context.state)};
  auto response = send_to_service(context.state, request, context.stop);
  if (!response)
    return fail(std::move(response.error()));
  if (!is_success(response->status))
    return fail(server_error_message(*response));
  if (!response->body)
    return Json(nullptr);
  return parse_json(decode_utf8_lossy(*response->body)).value_or(Json(nullptr));
}

}  // namespace kw
