/*
 * Serves an in-memory imitation of the hosted account API: `handle` routes each "/api/" request to
 * sign-in, sign-out or `with_account`, and the result becomes a JSON body with its status.
 * Accounts live in `m_accounts` by id and sessions in `m_sessions` from cookie token to account
 * id, both guarded by `m_mutex`. `signed_in` and `open_session` expect that lock to be held
 * already. `reset`, `add_memories` and `snapshot` let the control side seed, inspect and clear the
 * same state. "/api/vireon" skips the JSON reply and streams an echo of the last message instead.
 */
#include "hosted_api.h"

#include <algorithm>
#include <chrono>
#include <random>

namespace kw::service {
namespace {

constexpr std::size_t MIN_PASSWORD_LENGTH = 8;
constexpr std::size_t MAX_SYNC_BATCH = 10;

// Wall-clock milliseconds since the Unix epoch, used for `createdAt` and for each synced
// conversation's `updatedAt`.
long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Builds a 32-character lowercase hex session token, one generator draw per character. The
// generator is shared by all threads, so the lock serialises its use.
std::string random_token() {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  constexpr char HEX[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 32; ++i)
    token += HEX[generator() % 16];
  return token;
}

Json error_body(const std::string& text) {
  return Json{{"error", text}};
}

// The body as a JSON object, or an empty object when it is anything else.
Json body_object(const httplib::Request& request) {
  // Parsing with exceptions off turns a malformed body into a discarded value, which is not an
  // object, so callers get an empty object rather than an error.
  Json body = Json::parse(request.body, nullptr, false);
  return body.is_object() ? body : Json::object();
}

// Only string members count; a number or null under `key` reads as missing, just like an absent
// key.
std::optional<std::string> text_member(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string())
    return std::nullopt;
  return found->get<std::string>();
}

// Scans every Cookie header, splitting on ';' and trimming leading spaces, and returns the first
// `auth_token` value. For "a=1; auth_token=abc" the second piece gives "abc", since 11 is the
// length of "auth_token=".
std::optional<std::string> session_cookie(const httplib::Request& request) {
  for (std::size_t i = 0; i < request.get_header_value_count("Cookie"); ++i) {
    const std::string header = request.get_header_value("Cookie", i);
    std::size_t start = 0;
    while (start < header.size()) {
      std::size_t end = header.find(';', start);
      if (end == std::string::npos)
        end = header.size();
      std::string piece = header.substr(start, end - start);
      piece.erase(0, piece.find_first_not_of(' '));
      if (piece.starts_with("auth_token="))
        return piece.substr(11);
      start = end + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

Json HostedApi::user_json(const Account& account) const {
  return Json{{"id", account.id},
              {"name", account.name},
              {"email", account.email},
              {"createdAt", account.created_at}};
}

// Returns null for a missing cookie, an unknown token, or a token whose account has since been
// deleted.
HostedApi::Account* HostedApi::signed_in(const httplib::Request& request) {
  const auto token = session_cookie(request);
  if (!token)
    return nullptr;
  const auto session = m_sessions.find(*token);
  if (session == m_sessions.end())
    return nullptr;
  const auto account = m_accounts.find(session->second);
  return account == m_accounts.end() ? nullptr : &account->second;
}

// Each sign-in adds a new token without dropping earlier ones, so one account can hold several
// live sessions.
std::string HostedApi::open_session(const Account& account) {
  std::string token = random_token();
  m_sessions[token] = account.id;
  return token;
}

HostedApi::Reply HostedApi::sign_in(const httplib::Request& request, httplib::Response& response,
                                    bool registering) {
  const Json body = body_object(request);
  const auto name = text_member(body, "name");
  const auto email = text_member(body, "email");
  const auto password = text_member(body, "password");
  // Checked before the lock is taken. `name` is required only when registering, and an empty
  // e-mail is refused, but an empty name or password is not.
  if (!email || !password || (registering && !name) || email->empty()) {
    return {400, error_body(registering ? "Name, email and password are required."
                                        : "Email and password are required.")};
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  auto existing = std::find_if(m_accounts.begin(), m_accounts.end(),
                               [&](const auto& entry) { return entry.second.email == *email; });
  Account* account = nullptr;
  if (registering) {
    // A duplicate e-mail gives 409 before the password length is checked, so a short password on a
    // taken address still reports the conflict.
    if (existing != m_accounts.end()) {
      return {409, error_body("An account with this email already exists.")};
    }
    if (password->size() < MIN_PASSWORD_LENGTH) {
      return {400, error_body("Password must be at least 8 characters.")};
    }
    // `m_next_id` also numbers memories, so user ids need not be consecutive. `reset` leaves it
    // alone, so ids keep growing across resets.
    const std::string id = "user-" + std::to_string(m_next_id++);
    account = &m_accounts[id];
    *account = Account{id, *name, *email, *password, now_ms(), {}, {}};
  } else {
    // An unknown e-mail and a wrong password give the same 401.
    if (existing == m_accounts.end() || existing->second.password != *password) {
      return {401, error_body("Invalid email or password.")};
    }
    account = &existing->second;
  }
  // Registering also signs the new user in. Max-Age 2592000 seconds is 30 days.
  response.headers.emplace("Set-Cookie", "auth_token=" + open_session(*account) +
                                             "; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000");
  return {200, Json{{"user", user_json(*account)}}};
}

HostedApi::Reply HostedApi::sign_out(const httplib::Request& request, httplib::Response& response) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (const auto token = session_cookie(request))
    m_sessions.erase(*token);
  response.headers.emplace("Set-Cookie", "auth_token=; Path=/; HttpOnly; Max-Age=0");
  return {200, Json{{"ok", true}}};
}

// The endpoints that need a signed-in user.
HostedApi::Reply HostedApi::with_account(const httplib::Request& request, const Json& body) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Account* account = signed_in(request);
  const std::string& method = request.method;
  const std::string& path = request.path;
  // Answered before the sign-in check, so a visitor who is not signed in gets 200 with a null user
  // rather than 401.
  if (path == "/api/auth/me" && method == "GET") {
    return {200, Json{{"user", account ? user_json(*account) : Json(nullptr)}}};
  }
  if (account == nullptr)
    return {401, error_body("Not signed in.")};

  if (path == "/api/chat/history" && method == "GET") {
    // Sorts a copy, newest `updatedAt` first. The sort is stable, so ties keep upload order and
    // the stored order stays unchanged.
    std::vector<Json> list = account->conversations;
    std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
      return a.value("updatedAt", 0LL) > b.value("updatedAt", 0LL);
    });
    return {200, Json{{"conversations", list}}};
  }
  if (path == "/api/chat/sync" && method == "POST") {
    const auto found = body.find("conversations");
    if (found == body.end() || !found->is_array() || found->size() > MAX_SYNC_BATCH) {
      return {400, error_body("conversations must be a list of at most 10.")};
    }
    // Every item is validated before any is stored, so one bad conversation rejects the whole
    // batch and nothing changes.
    for (const Json& conversation : *found) {
      if (!conversation.is_object() || !text_member(conversation, "id")) {
        return {400, error_body("Every conversation needs an id.")};
      }
    }
    for (Json conversation : *found) {
      // The server's clock replaces any `updatedAt` the client sent.
      conversation["updatedAt"] = now_ms();
      auto& list = account->conversations;
      const auto same = std::find_if(list.begin(), list.end(), [&](const Json& kept) {
        return kept["id"] == conversation["id"];
      });
      // An id already held is replaced in place, keeping its position; a new id goes to the end.
      if (same == list.end()) {
        list.push_back(std::move(conversation));
      } else {
        *same = std::move(conversation);
      }
    }
    return {200, Json{{"ok", true}, {"count", found->size()}}};
  }
  if (path == "/api/chat/sync" && method == "DELETE") {
    const auto id = text_member(body, "id");
    if (!id)
      return {400, error_body("id is required.")};
    // Removes every conversation with that id and answers 200 even when none matched.
    std::erase_if(account->conversations, [&](const Json& kept) { return kept["id"] == *id; });
    return {200, Json{{"ok", true}}};
  }
  if (path == "/api/memory" && method == "GET") {
    std::size_t limit = 50;
    if (request.has_param("limit"))
      limit = std::stoul("0" + request.get_param_value("limit"));
    std::vector<Json> memories(
        account->memories.begin(),
        account->memories.begin() + static_cast<long>(std::min(limit, account->memories.size())));
    return {200, Json{{"memories", memories}}};
  }
  if (path == "/api/user/profile" && method == "PATCH") {
    const auto name = text_member(body, "name");
    if (!name || name->empty())
      return {400, error_body("Name is required.")};
    account->name = *name;
    return {200, Json{{"user", user_json(*account)}}};
  }
  // The password change reads the current password from `currentPassword`; the e-mail change and
  // account deletion read it from `password`.
  const auto password = text_member(
      body, method == "POST" && path == "/api/user/password" ? "currentPassword" : "password");
  const bool password_matches = password && *password == account->password;
  if (path == "/api/user/email" && method == "POST") {
    const auto email = text_member(body, "email");
    // A missing e-mail gives 400 before the password is checked, so that check comes first in this
    // endpoint.
    if (!email || email->empty())
      return {400, error_body("Email is required.")};
    if (!password_matches)
      return {403, error_body("Incorrect password.")};
    for (const auto& [id, other] : m_accounts) {
      // Skips the caller's own account, so setting the address it already has succeeds.
      if (other.email == *email && id != account->id) {
        return {409, error_body("An account with this email already exists.")};
      }
    }
    account->email = *email;
    return {200, Json{{"user", user_json(*account)}}};
  }
  if (path == "/api/user/password" && method == "POST") {
    const auto next = text_member(body, "newPassword");
    // A wrong current password gives 403 before the new password's length is checked.
    if (!password_matches)
      return {403, error_body("Incorrect password.")};
    if (!next || next->size() < MIN_PASSWORD_LENGTH) {
      return {400, error_body("Password must be at least 8 characters.")};
    }
    account->password = *next;
    return {200, Json{{"ok", true}}};
  }
  if (path == "/api/user/account" && method == "DELETE") {
    if (!password_matches)
      return {403, error_body("Incorrect password.")};
    // Copied because `account` points into `m_accounts` and stops being valid once its entry is
    // erased. Every session of the account goes with it.
    const std::string id = account->id;
    std::erase_if(m_sessions, [&](const auto& entry) { return entry.second == id; });
    m_accounts.erase(id);
    return {200, Json{{"ok", true}}};
  }
  return {404, error_body("Not found.")};
}

void HostedApi::handle(const httplib::Request& request, httplib::Response& response,
                       const Interrupt& interrupt) {
  const std::string& path = request.path;
  Reply reply;
  // The completion endpoint needs no account and returns early, because `serve_scripted` fills the
  // response itself.
  if (path == "/api/vireon" && request.method == "POST") {
    const Json body = Json::parse(request.body, nullptr, false);
    const auto messages = body.is_object() ? body.find("messages") : body.end();
    if (!body.is_object() || messages == body.end() || !messages->is_array()) {
      reply = {400, error_body("messages are required.")};
    } else {
      std::string last;
      if (!messages->empty() && messages->back().is_object()) {
        // A last message that is not an object, or has no string `content`, is echoed as an empty
        // string.
        last = text_member(messages->back(), "content").value_or("");
      }
      ScriptedResponse echo;
      echo.path = path;
      echo.stream = echo_stream(last);
      echo.headers.emplace_back("Content-Type", "text/event-stream");
      serve_scripted(echo, response, interrupt);
      return;
    }
  } else if (path == "/api/auth/login" && request.method == "POST") {
    reply = sign_in(request, response, false);
  } else if (path == "/api/auth/register" && request.method == "POST") {
    reply = sign_in(request, response, true);
  } else if (path == "/api/auth/logout" && request.method == "POST") {
    reply = sign_out(request, response);
  } else {
    // Unmatched paths also go through `with_account`, which answers 401 when not signed in and 404
    // otherwise.
    reply = with_account(request, body_object(request));
  }
  response.status = reply.first;
  response.set_content(reply.second.dump(), "application/json");
}

void HostedApi::reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_accounts.clear();
  m_sessions.clear();
}

bool HostedApi::add_memories(const std::string& email, const std::vector<std::string>& contents) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Adds to the first account with that e-mail. Registration and e-mail changes refuse duplicates,
  // so at most one matches.
  for (auto& [id, account] : m_accounts) {
    if (account.email != email)
      continue;
    for (const std::string& content : contents) {
      account.memories.push_back(
          Json{{"id", "memory-" + std::to_string(m_next_id++)}, {"content", content}});
    }
    return true;
  }
  return false;
}

Json HostedApi::snapshot() {
  std::lock_guard<std::mutex> lock(m_mutex);
  Json accounts = Json::array();
  for (const auto& [id, account] : m_accounts) {
    Json entry = user_json(account);
    entry["password"] = account.password;
    entry["conversations"] = account.conversations;
    entry["memories"] = account.memories;
    accounts.push_back(std::move(entry));
  }
  // Sessions are reported only as a count; their tokens are not exposed.
  return Json{{"accounts", accounts}, {"sessions", m_sessions.size()}};
}

}  // namespace kw::service
