// Registration, sign-in, sessions and changes to the account.

#include "core/text.h"
#include "server/api.h"
#include "server/credentials.h"
#include "server/log.h"

namespace kw::server {
namespace {

// Counted in Unicode scalars by password_problem, so "pässwort" passes as 8 even though it is 9
// bytes; the cap below counts bytes instead.
constexpr std::size_t MIN_PASSWORD = 8;
// Also checked before verify_password in sign_in and check_password, so a password over 1024 bytes
// is refused without ever being hashed.
constexpr std::size_t MAX_PASSWORD_BYTES = 1024;
// Names longer than this are cut to their first 100 scalars with first_scalars, not rejected.
constexpr std::size_t MAX_NAME = 100;
constexpr std::size_t MAX_EMAIL_BYTES = 254;
// The same text is used for an unknown address and for a wrong password, so the reply does not
// show whether the account exists.
constexpr const char* WRONG_SIGN_IN = "Invalid email or password.";
constexpr const char* TOO_MANY_SIGN_INS =
    "Too many failed sign-in attempts. Please wait a few minutes and try again.";
constexpr const char* WRONG_PASSWORD = "The password is not correct.";
constexpr const char* DATABASE_DOWN = "The server's database is not answering. Please try again.";

// A missing member and a member that is not a string, such as a number or null, both come back
// empty. An empty string is returned as it is.
std::optional<std::string> text_member(const Json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end() || !found->is_string())
    return std::nullopt;
  return found->get<std::string>();
}

// Addresses compare without case and surrounding blanks.
std::string normalise_email(const std::string& email) {
  return to_unicode_lowercase(trim_unicode_whitespace(email));
}

// Requires exactly one '@' that is neither first nor last, at most 254 bytes, and no space, tab,
// CR or LF. For example, "a@b" passes, while "@b", "a@" and "a@b@c" fail. Nothing else about the
// domain is checked.
bool plausible_email(const std::string& email) {
  const auto at = email.find('@');
  return at != std::string::npos && at > 0 && at + 1 < email.size() &&
         email.find('@', at + 1) == std::string::npos && email.size() <= MAX_EMAIL_BYTES &&
         email.find_first_of(" \t\r\n") == std::string::npos;
}

// The length floor is tested before the byte cap, so each password gets at most one message.
std::optional<std::string> password_problem(const std::string& password) {
  if (count_scalars(password) < MIN_PASSWORD)
    return "The password must be at least 8 characters long.";
  if (password.size() > MAX_PASSWORD_BYTES)
    return "The password is too long.";
  return std::nullopt;
}

// Any value other than exactly "moderate", including an empty or misspelt one, selects
// Interactive.
PasswordStrength strength(const Config& config) {
  return config.password_strength == "moderate" ? PasswordStrength::Moderate
                                                : PasswordStrength::Interactive;
}

// The storage error goes only to the log, tagged with the operation named by `what`. The client
// gets the generic 503 text.
ApiResponse database_down(const char* what, const std::string& error) {
  log_event(LogLevel::Error, "storage_failed", {{"during", what}, {"error", error}});
  return error_response(503, DATABASE_DOWN);
}

// Fails both for text that is not JSON and for JSON that is not an object, such as an array, so
// callers can look up members directly.
std::optional<Json> body_object(const ApiRequest& request) {
  std::optional<Json> body = parse_json(request.body);
  if (!body || !body->is_object())
    return std::nullopt;
  return body;
}

const ApiResponse BAD_BODY = error_response(400, "The request body must be a JSON object.");

}  // namespace

// The only GET route is "me"; logout, login and register need POST. A known path with the wrong
// method gets 405, and anything else under /api/auth/ gets 404.
ApiResponse Api::handle_accounts(const ApiRequest& request) {
  const std::string& path = request.path;
  const bool post = request.method == "POST";
  if (path == "/api/auth/me" && request.method == "GET") {
    // The outer failure means storage failed. An empty inner value means there is no valid
    // session, which is answered with "user": null rather than 401.
    auto user = session_user(request.token);
    if (!user)
      return database_down("me", user.error());
    return json_response(Json{{"user", *user ? user_json(**user) : Json(nullptr)}});
  }
  if (path == "/api/auth/logout" && post) {
    auto user = session_user(request.token);
    if (!user)
      return database_down("logout", user.error());
    // Sessions are ended by the user's id rather than by this token. A request with no session
    // still succeeds.
    if (*user) {
      if (auto ended = m_storage.end_sessions((*user)->id); !ended)
        return database_down("logout", ended.error());
      log_event(LogLevel::Info, "signed_out", {{"user", (*user)->id}});
    }
    // The cookie is cleared whether or not a session was found.
    ApiResponse response = json_response(Json{{"ok", true}});
    response.set_cookies.push_back(cleared_cookie(request.secure));
    return response;
  }
  if ((path == "/api/auth/login" || path == "/api/auth/register") && post) {
    const std::optional<Json> body = body_object(request);
    if (!body)
      return BAD_BODY;
    return path == "/api/auth/login" ? sign_in(request, *body) : register_account(request, *body);
  }
  if (path == "/api/auth/me" || path == "/api/auth/logout" || path == "/api/auth/login" ||
      path == "/api/auth/register") {
    return error_response(405, "Method not allowed.");
  }
  return error_response(404, "Not found.");
}

// Only the token's digest is stored, and the raw token travels only in the cookie. If storage
// fails, the 503 carries no cookie, so the client gets no unstored token.
ApiResponse Api::start_session(const ApiRequest& request, const User& user) {
  const std::string token = new_session_token();
  const std::int64_t now = now_ms();
  // For example, a session_lifetime of one hour adds 3,600,000 ms to now.
  const std::int64_t expires =
      now +
      std::chrono::duration_cast<std::chrono::milliseconds>(m_config.session_lifetime).count();
  if (auto added = m_storage.add_session(token_digest(token), user.id, now, expires); !added)
    return database_down("session", added.error());
  ApiResponse response = json_response(Json{{"user", user_json(user)}});
  response.set_cookies.push_back(session_cookie(token, request.secure));
  return response;
}

ApiResponse Api::sign_in(const ApiRequest& request, const Json& body) {
  const auto email = text_member(body, "email");
  const auto password = text_member(body, "password");
  // Empty values are rejected before normalising. A blank-only address still reaches the lookup as
  // an empty string.
  if (!email || !password || email->empty() || password->empty())
    return error_response(400, "Enter your email and password.");
  const std::string address = normalise_email(*email);
  // Both counters are checked before any work, and the answer does not say
  // which one ran out.
  const std::string address_key = "address:" + address;
  // The prefixes keep address, client and account counters apart inside the one
  // m_sign_in_failures.
  const std::string client_key = "client:" + request.client;
  // The limit is checked before any storage lookup or hashing, so a limited caller costs no
  // hashing time.
  if (m_sign_in_failures.exhausted(address_key) || m_sign_in_failures.exhausted(client_key)) {
    log_event(LogLevel::Warning, "sign_in_limited", {{"client", request.client}});
    return error_response(429, TOO_MANY_SIGN_INS);
  }
  // The outer failure means storage failed. An empty inner value means no account has this
  // address.
  auto account = m_storage.account_by_email(address);
  if (!account)
    return database_down("sign_in", account.error());
  // An unknown address costs the same hashing time as a wrong password.
  const std::string& hash = *account ? (*account)->password_hash : decoy_password_hash();
  // An over-long password counts as wrong.
  const bool matches = password->size() <= MAX_PASSWORD_BYTES && verify_password(*password, hash);
  if (!*account || !matches) {
    // Each refusal uses up one attempt on both counters, whether or not the address belongs to an
    // account.
    m_sign_in_failures.take(address_key);
    m_sign_in_failures.take(client_key);
    log_event(LogLevel::Info, "sign_in_refused", {{"client", request.client}});
    return error_response(401, WRONG_SIGN_IN);
  }
  // Only the address counter is reset. Earlier failures from the same client still count against
  // it.
  m_sign_in_failures.clear(address_key);
  log_event(LogLevel::Info, "signed_in", {{"user", (*account)->user.id}});
  return start_session(request, (*account)->user);
}

ApiResponse Api::register_account(const ApiRequest& request, const Json& body) {
  const auto name = text_member(body, "name");
  const auto email = text_member(body, "email");
  const auto password = text_member(body, "password");
  // A missing name is allowed and replaced below. The email and password are required.
  if (!email || !password)
    return error_response(400, "Enter your name, email and password.");
  const std::string address = normalise_email(*email);
  // The address is checked after normalising, so surrounding blanks do not make it invalid.
  if (!plausible_email(address))
    return error_response(400, "Enter a valid email address.");
  if (auto problem = password_problem(*password))
    return error_response(400, *problem);
  std::string display_name(trim_unicode_whitespace(name.value_or("")));
  if (display_name.empty())
    display_name = address.substr(0, address.find('@'));
  display_name = std::string(first_scalars(display_name, MAX_NAME));

  auto hash = hash_password(*password, strength(m_config));
  // A hashing failure is returned with its own text, without going through database_down's log
  // entry.
  if (!hash)
    return error_response(503, hash.error());
  auto user = m_storage.create_account(display_name, address, *hash, now_ms());
  if (!user)
    return database_down("register", user.error());
  // An empty inner result is answered as an address that is already taken. The lookup uses the
  // normalised form.
  if (!*user)
    return error_response(409, "An account with this email already exists.");
  log_event(LogLevel::Info, "registered", {{"user", (*user)->id}});
  // The new account is signed in straight away with a fresh session.
  return start_session(request, **user);
}

// Returns empty when the password is right; otherwise it returns the response to send. Failures
// count against a per-account key that this function never clears.
std::optional<ApiResponse> Api::check_password(const User& user, const std::string& password) {
  const std::string key = "account:" + std::to_string(user.id);
  if (m_sign_in_failures.exhausted(key))
    return error_response(429, TOO_MANY_SIGN_INS);
  auto account = m_storage.account_by_id(user.id);
  if (!account)
    return database_down("password_check", account.error());
  // The account disappeared after the session was resolved.
  if (!*account)
    return error_response(401, "Not signed in.");
  // A wrong password gets 403 here, unlike the 401 of sign-in, and uses up one attempt on the
  // account key.
  if (password.size() > MAX_PASSWORD_BYTES ||
      !verify_password(password, (*account)->password_hash)) {
    m_sign_in_failures.take(key);
    return error_response(403, WRONG_PASSWORD);
  }
  return std::nullopt;
}

ApiResponse Api::change_profile(const ApiRequest& request, const Json& body, const User& user) {
  const auto name = text_member(body, "name");
  if (!name)
    return error_response(400, "Enter a name.");
  const std::string trimmed(trim_unicode_whitespace(*name));
  if (trimmed.empty())
    return error_response(400, "Enter a name.");
  // The response is built from a copy of the user with the new name, not re-read from storage.
  User changed = user;
  changed.name = std::string(first_scalars(trimmed, MAX_NAME));
  if (auto renamed = m_storage.rename(user.id, changed.name); !renamed)
    return database_down("profile", renamed.error());
  return json_response(Json{{"user", user_json(changed)}});
}

ApiResponse Api::change_email(const ApiRequest& request, const Json& body, const User& user) {
  const auto email = text_member(body, "email");
  const auto password = text_member(body, "password");
  if (!email || !password)
    return error_response(400, "Enter the new email and your current password.");
  const std::string address = normalise_email(*email);
  // The address is validated before check_password, so a malformed address uses up no password
  // attempt.
  if (!plausible_email(address))
    return error_response(400, "Enter a valid email address.");
  if (auto refused = check_password(user, *password))
    return *refused;
  auto changed = m_storage.change_email(user.id, address);
  if (!changed)
    return database_down("email", changed.error());
  if (!*changed)
    return error_response(409, "An account with this email already exists.");
  User updated = user;
  updated.email = address;
  log_event(LogLevel::Info, "email_changed", {{"user", user.id}});
  return json_response(Json{{"user", user_json(updated)}});
}

ApiResponse Api::change_password(const ApiRequest& request, const Json& body, const User& user) {
  const auto current = text_member(body, "currentPassword");
  const auto next = text_member(body, "newPassword");
  if (!current || !next)
    return error_response(400, "Enter your current password and a new one.");
  // The new password is checked before the current one, so a weak new password costs no attempt.
  if (auto problem = password_problem(*next))
    return error_response(400, *problem);
  if (auto refused = check_password(user, *current))
    return *refused;
  auto hash = hash_password(*next, strength(m_config));
  if (!hash)
    return error_response(503, hash.error());
  // The new hash is stored before sessions are ended, so if ending them fails, the new password is
  // already in place when the 503 is returned.
  if (auto changed = m_storage.change_password_hash(user.id, *hash); !changed)
    return database_down("password", changed.error());
  // Other devices signed in with the old password are signed out.
  if (auto ended = m_storage.end_sessions(user.id, token_digest(request.token.value_or("")));
      !ended) {
    return database_down("password", ended.error());
  }
  log_event(LogLevel::Info, "password_changed", {{"user", user.id}});
  return json_response(Json{{"ok", true}});
}

ApiResponse Api::delete_account(const ApiRequest& request, const Json& body, const User& user) {
  const auto password = text_member(body, "password");
  if (!password)
    return error_response(400, "Enter your password to delete the account.");
  if (auto refused = check_password(user, *password))
    return *refused;
  // The password must be confirmed first, and the session cookie is cleared in the reply.
  if (auto deleted = m_storage.delete_account(user.id); !deleted)
    return database_down("delete_account", deleted.error());
  log_event(LogLevel::Info, "account_deleted", {{"user", user.id}});
  ApiResponse response = json_response(Json{{"ok", true}});
  response.set_cookies.push_back(cleared_cookie(request.secure));
  return response;
}

}  // namespace kw::server
