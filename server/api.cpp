/*
 * Shared response builders and the Api entry point. Api::handle sends every path under /api/auth/
 * to handle_accounts without looking up a session. For any other path it resolves the request's
 * token to a user through storage, answering 503 if storage fails and 401 if there is no user, and
 * only then calls handle_data. Sessions are looked up by the token's digest, while the cookies
 * carry the raw token.
 */
#include "server/api.h"

#include <chrono>

#include "server/credentials.h"
#include "server/log.h"

namespace kw::server {

// Wall-clock milliseconds since the epoch, used for session creation and expiry times.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ApiResponse error_response(int status, const std::string& text) {
  return ApiResponse{status, write_json(Json{{"error", text}}), {}};
}

ApiResponse json_response(const Json& body, int status) {
  return ApiResponse{status, write_json(body), {}};
}

Json user_json(const User& user) {
  return Json{
      {"id", user.id}, {"name", user.name}, {"email", user.email}, {"createdAt", user.created_at}};
}

Api::Api(const Config& config, Storage& storage)
    : m_config(config),
      m_storage(storage),
      m_sign_in_failures(config.sign_in_failures_per_window, config.sign_in_window) {}

// A missing or empty token gives "no user" without touching storage.
Result<std::optional<User>> Api::session_user(const std::optional<std::string>& token) {
  if (!token || token->empty())
    return std::optional<User>();
  return m_storage.session_user(token_digest(*token), now_ms());
}

ApiResponse Api::handle(const ApiRequest& request) {
  if (request.path.starts_with("/api/auth/"))
    return handle_accounts(request);
  auto user = session_user(request.token);
  if (!user) {
    log_event(LogLevel::Error, "storage_failed", {{"path", request.path}, {"error", user.error()}});
    return error_response(503, "The server's database is not answering. Please try again.");
  }
  if (!*user)
    return error_response(401, "Not signed in.");
  return handle_data(request, **user);
}

std::string Api::session_cookie(const std::string& token, bool secure) const {
  std::string cookie = "auth_token=" + token +
                       "; Path=/; Max-Age=" + std::to_string(m_config.session_lifetime.count()) +
                       "; HttpOnly; SameSite=Lax";
  if (secure)
    cookie += "; Secure";
  return cookie;
}

// Max-Age=0 with the same Path and flags as session_cookie tells the browser to drop the cookie.
std::string Api::cleared_cookie(bool secure) const {
  std::string cookie = "auth_token=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";
  if (secure)
    cookie += "; Secure";
  return cookie;
}

}  // namespace kw::server
