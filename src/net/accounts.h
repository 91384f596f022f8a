#pragma once

// Sign-in, registration, guest mode and sign-out. The session token stays in
// the core: no command result, error text or event carries it, and nothing
// writes it anywhere but `session.json`. Every change of the session is saved
// at once, after its lock has been released; no lock is held during a
// request.

#include <optional>
#include <stop_token>
#include <string>

#include "core/dispatcher.h"
#include "net/http_client.h"
#include "net/service_request.h"

namespace kw {

inline constexpr const char* NO_SESSION_TEXT = "No session";
inline constexpr const char* NO_SESSION_ISSUED_TEXT =
    "Signed in, but the server did not issue a session.";

// The session token a sign-in reply sets, from its `set-cookie` values in the
// order received: the first piece "auth_token={token}" with a non-empty
// token. A value holding any byte other than a tab or visible ASCII ends the
// search with nothing.
std::optional<std::string> find_session_token(const HttpHeaders& headers);

// Asks the service for the user of `token` (none, or one issued by another
// server than the current one: "No session", nothing sent). Result: the reply's `user` member, or
// null when the reply is not an object or has none; errors: the transport text, the service's
// refusal, or a description of an unreadable reply. Thread-safe.
Result<Json> fetch_me(AppState& state, const std::optional<SessionToken>& token,
                      std::stop_token cancel = {});

// Turns a sign-in or registration reply from the server at `origin` into the
// stored session, then fetches its user (a failed fetch counts as no user).
// Result: the user or null. Thread-safe.
Result<Json> complete_sign_in(AppState& state, const HttpResponse& reply, const std::string& origin,
                              std::stop_token cancel = {});

// auth_snapshot and auth_guest (main); auth_login, auth_register, auth_me and
// auth_logout (worker).
void register_account_commands(CommandTable& table);

}  // namespace kw
