#pragma once

// The JSON endpoints under /api/ (everything but the completion stream):
// accounts and sessions, profile changes, history sync and memories. A
// request comes in as plain values and leaves as a status, a JSON body and
// cookies; the HTTP layer does the rest. `handle` blocks on the database and
// on password hashing: call it on the storage threads. Thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "server/config.h"
#include "server/rate_limiter.h"
#include "server/storage.h"

namespace kw::server {

struct ApiRequest {
  std::string method;  // upper case
  std::string path;    // without the query
  std::string query;   // after "?", as sent
  std::string body;
  std::optional<std::string> token;  // the auth_token cookie
  std::string client;                // the client's address
  bool secure = false;               // the client reached us over HTTPS
};

struct ApiResponse {
  int status = 200;
  std::string body;  // JSON
  std::vector<std::string> set_cookies;
};

// Milliseconds since 1970.
std::int64_t now_ms();

// {"error": text} with the status.
ApiResponse error_response(int status, const std::string& text);
ApiResponse json_response(const Json& body, int status = 200);
Json user_json(const User& user);

class Api {
 public:
  Api(const Config& config, Storage& storage);

  ApiResponse handle(const ApiRequest& request);

  // The signed-in user of a session token; none without a valid session.
  // The error is the database's description.
  Result<std::optional<User>> session_user(const std::optional<std::string>& token);

 private:
  ApiResponse handle_accounts(const ApiRequest& request);
  ApiResponse handle_data(const ApiRequest& request, const User& user);
  ApiResponse sign_in(const ApiRequest& request, const Json& body);
  ApiResponse register_account(const ApiRequest& request, const Json& body);
  ApiResponse start_session(const ApiRequest& request, const User& user);
  ApiResponse change_profile(const ApiRequest& request, const Json& body, const User& user);
  ApiResponse change_email(const ApiRequest& request, const Json& body, const User& user);
  ApiResponse change_password(const ApiRequest& request, const Json& body, const User& user);
  ApiResponse delete_account(const ApiRequest& request, const Json& body, const User& user);
  // Checks the account's current password, counting failures per account.
  std::optional<ApiResponse> check_password(const User& user, const std::string& password);
  std::string session_cookie(const std::string& token, bool secure) const;
  std::string cleared_cookie(bool secure) const;

  const Config& m_config;
  Storage& m_storage;
  RateLimiter m_sign_in_failures;
};

}  // namespace kw::server
