#pragma once

#include <optional>
#include <string>

#include "core/dispatcher.h"

namespace kw {

inline constexpr const char* API_PATH_PREFIX = "/api/";

struct ApiRequestArguments {
  std::string method;
  std::string path;
  // Absent or null: no body.
  std::optional<Json> body;
  static constexpr auto FIELDS = std::make_tuple(field("method", &ApiRequestArguments::method),
                                                 field("path", &ApiRequestArguments::path),
                                                 field("body", &ApiRequestArguments::body));
};

// The front end's way to the service's "/api/" endpoints with the session
// held by the core. Result: the 2xx reply parsed as JSON, or null when its
// body is empty or not JSON. Never changes the state; a 401 does not sign the
// user out. Runs on a worker.
Result<Json> api_request(CommandContext& context, const ApiRequestArguments& arguments);

}  // namespace kw
