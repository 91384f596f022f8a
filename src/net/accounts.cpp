/*
 * Implements the account commands over one shared session. The session is read and changed only
 * under its lock and is saved after the lock is released, so no request runs while the lock is
 * held. Sign-in and registration share sign_in, which sends without a cookie, takes the origin
 * from the URL actually requested and hands the reply to complete_sign_in. complete_sign_in stores
 * the token, then fetches and stores the user. auth_me checks the token again after its request
 * and drops a reply about a session that has been replaced.
 */
#include "net/accounts.h"

#include "core/state_files.h"
#include "core/text.h"
#include "net/http_url.h"
#include "net/service_request.h"

namespace kw {
namespace {

constexpr std::string_view TOKEN_PREFIX = "auth_token=";

struct LoginArguments {
  std::string email;
  std::string password;
  static constexpr auto FIELDS = std::make_tuple(field("email", &LoginArguments::email),
                                                 field("password", &LoginArguments::password));
};

struct RegisterArguments {
  std::string name;
  std::string email;
  std::string password;
  static constexpr auto FIELDS = std::make_tuple(field("name", &RegisterArguments::name),
                                                 field("email", &RegisterArguments::email),
                                                 field("password", &RegisterArguments::password));
};

// Accepts only tab and bytes 32 to 126. A control byte or any byte at or above 0x80 makes
// find_session_token give up.
bool is_visible_ascii_or_tab(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126))
      return false;
  }
  return true;
}

// Changes the session under its lock, then saves it; a poisoned session is
// left alone.
template <typename Change>
void change_session(AppState& state, Change change) {
  {
    // lock() yields nothing for a poisoned session. The inner scope ends before save_session, so
    // the save never runs with the lock held.
    auto session = state.session.lock();
    if (!session)
      return;
    change(**session);
  }
  save_session(state);
}

Result<Json> sign_in(CommandContext& context, const char* path, Json body) {
  // Sign-in and registration go out without the old session's cookie.
  const ServiceRequest request{HttpMethod::Post, path, std::move(body), std::nullopt};
  const HttpRequest http = build_service_request(context.state, request, context.stop);
  auto reply = send_to_service(context.state, http);
  if (!reply)
    return fail(std::move(reply.error()));
  // The token is issued by the server the request went to, whatever the
  // settings say by the time the reply arrives.
  auto origin = url_origin(http.url);
  if (!origin)
    return fail(transport_failure_text(origin.error()));
  return complete_sign_in(context.state, *reply, *origin, context.stop);
}

Result<Json> auth_login(CommandContext& context, const LoginArguments& arguments) {
  return sign_in(context, "/api/auth/login",
                 Json{{"email", arguments.email}, {"password", arguments.password}});
}

Result<Json> auth_register(CommandContext& context, const RegisterArguments& arguments) {
  return sign_in(
      context, "/api/auth/register",
      Json{{"email", arguments.email}, {"name", arguments.name}, {"password", arguments.password}});
}

Result<Json> auth_me(CommandContext& context, const NoArguments&) {
  AppState& state = context.state;
  const std::optional<SessionToken> token = current_token(state);
  if (!token)
    return Json(nullptr);
  // The request runs with no lock held, so the session may change while it is out.
  Result<Json> user = fetch_me(state, token, context.stop);

  Json result = nullptr;
  bool changed = false;
  {
    auto session = state.session.lock();
    if (!session)
      return Json(nullptr);
    // A reply about a session that was replaced while the request ran (a
    // sign-out, or a sign-in as someone else) says nothing about the new one.
    const bool same_session = (*session)->token == token->value;
    // A failed fetch or a replaced session returns the stored user and changes nothing. A null
    // user means the service no longer knows the token, so token, origin and user are dropped
    // while the guest flag is kept.
    if (!user || !same_session) {
      result = (*session)->user;
    } else if (user->is_null()) {
      (*session)->token.reset();
      (*session)->origin.reset();
      (*session)->user = nullptr;
      changed = true;
    } else {
      (*session)->user = *user;
      result = std::move(*user);
      changed = true;
    }
  }
  if (changed)
    save_session(state);
  return result;
}

Result<Json> auth_logout(CommandContext& context, const NoArguments&) {
  if (const auto token = current_token(context.state)) {
    // The service is told, but signing out locally does not depend on it.
    const ServiceRequest request{HttpMethod::Post, "/api/auth/logout", std::nullopt, token};
    (void)send_to_service(context.state, request, context.stop);
  }
  // Token, origin and user are cleared and guest is set to false, whatever the service replied.
  change_session(context.state, [](Session& session) {
    session.token.reset();
    session.origin.reset();
    session.user = nullptr;
    session.guest = false;
  });
  return Json(nullptr);
}

Result<Json> auth_guest(CommandContext& context, const NoArguments&) {
  // The same reset as sign-out, but guest is set and the service is not told.
  change_session(context.state, [](Session& session) {
    session.token.reset();
    session.origin.reset();
    session.user = nullptr;
    session.guest = true;
  });
  return Json(nullptr);
}

Result<Json> auth_snapshot(CommandContext& context, const NoArguments&) {
  // A poisoned session reads as a default Session. Only whether a token exists is reported, never
  // the token itself.
  Session session = context.state.session.copy().value_or(Session{});
  return Json{{"baseUrl", current_base_url(context.state)},
              {"guest", session.guest},
              {"signedIn", session.token.has_value()},
              {"user", std::move(session.user)}};
}

}  // namespace

std::optional<std::string> find_session_token(const HttpHeaders& headers) {
  // Each value is split at ';' and each piece is trimmed; npos is clamped to the size, and start
  // <= size lets the last piece be read. For "theme=dark; auth_token=abc; Path=/" the second piece
  // yields "abc", and a bare "auth_token=" is passed over.
  for (const std::string_view value : header_values(headers, "set-cookie")) {
    if (!is_visible_ascii_or_tab(value))
      return std::nullopt;
    std::size_t start = 0;
    while (start <= value.size()) {
      const std::size_t end = std::min(value.find(';', start), value.size());
      const std::string_view piece = trim_spaces_and_tabs(value.substr(start, end - start));
      if (piece.starts_with(TOKEN_PREFIX) && piece.size() > TOKEN_PREFIX.size()) {
        return std::string(piece.substr(TOKEN_PREFIX.size()));
      }
      start = end + 1;
    }
  }
  return std::nullopt;
}

Result<Json> fetch_me(AppState& state, const std::optional<SessionToken>& token,
                      std::stop_token cancel) {
  if (!token)
    return fail(NO_SESSION_TEXT);
  const ServiceRequest request{HttpMethod::Get, "/api/auth/me", std::nullopt, token};
  const HttpRequest http = build_service_request(state, request, std::move(cancel));
  // Another server's answer to a request without the cookie says nothing
  // about this session.
  if (!http.cookie)
    return fail(NO_SESSION_TEXT);
  auto reply = send_to_service(state, http);
  if (!reply)
    return fail(std::move(reply.error()));
  // Checks run in this order: transport, status, readable body, JSON. A JSON reply that is not an
  // object, or has no user member, counts as no user rather than as an error.
  if (!is_success(reply->status))
    return fail(server_error_message(*reply));
  if (!reply->body)
    return fail("the reply could not be read: " + reply->body.error());
  const std::optional<Json> body = parse_json(*reply->body);
  if (!body)
    return fail("the reply is not valid UTF-8 JSON");
  if (!body->is_object())
    return Json(nullptr);
  const auto user = body->find("user");
  return user == body->end() ? Json(nullptr) : *user;
}

Result<Json> complete_sign_in(AppState& state, const HttpResponse& reply, const std::string& origin,
                              std::stop_token cancel) {
  // The session changes and is saved twice. Token, origin and guest flag are stored first, with
  // the user left as it was. The user is stored after the fetch, as null when the fetch fails.
  if (!is_success(reply.status))
    return fail(server_error_message(reply));
  std::optional<std::string> token = find_session_token(reply.headers);
  if (!token)
    return fail(NO_SESSION_ISSUED_TEXT);
  change_session(state, [&](Session& session) {
    session.token = token;
    session.origin = origin;
    session.guest = false;
  });
  Json user =
      fetch_me(state, SessionToken{*token, origin}, std::move(cancel)).value_or(Json(nullptr));
  change_session(state, [&](Session& session) { session.user = user; });
  return user;
}

void register_account_commands(CommandTable& table) {
  // The two commands that send no request run on Main; those that reach the service run on Worker.
  table.add("auth_snapshot", RunsOn::Main, &auth_snapshot);
  table.add("auth_guest", RunsOn::Main, &auth_guest);
  table.add("auth_login", RunsOn::Worker, &auth_login);
  table.add("auth_register", RunsOn::Worker, &auth_register);
  table.add("auth_me", RunsOn::Worker, &auth_me);
  table.add("auth_logout", RunsOn::Worker, &auth_logout);
}

}  // namespace kw
