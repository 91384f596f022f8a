// Accounts and sessions of kestrova-server: from the application's own
// account commands, and the refusals a hostile or broken client meets.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "net/net_commands.h"
#include "server_process.h"
#include "support/app_fixture.h"

namespace kw {
namespace {

using test::RawResponse;
using test::send;
using test::ServerOptions;
using test::ServerProcess;

// The commands the app under test starts with: the core set plus the commands that talk to the
// server.
void register_commands(CommandTable& table) {
  register_core_commands(table);
  register_net_commands(table);
}

// The application's core with its real HTTP client, pointed at the server.
class App {
 public:
  // Hands the real client to the app state, then writes the server's base URL through the locked
  // settings, so every command the test calls goes to this server.
  explicit App(const std::string& base_url)
      : m_client(make_http_client()), m_app(register_commands) {
    m_app.state().client = m_client;
    auto settings = m_app.state().settings.lock();
    (*settings)->base_url = base_url;
  }
  // Runs one command by name. Without arguments it gets an empty JSON object.
  Result<Json> call(std::string_view name, Json arguments = Json::object()) {
    return m_app.call(name, std::move(arguments));
  }
  // Goes through the app's api_request command, so the app attaches its own session. A missing
  // body is passed on as JSON null.
  Result<Json> api(const std::string& method, const std::string& path, Json body = nullptr) {
    return call("api_request", Json{{"method", method}, {"path", path}, {"body", body}});
  }

 private:
  std::shared_ptr<HttpClient> m_client;
  test::AppFixture m_app;
};

// Each call returns a new address. The process id, a per-process counter and the steady clock's
// tick count keep addresses apart within a run and between processes, so registration does not hit
// an address that is already taken.
std::string unique_email(const std::string& name) {
  static int counter = 0;
  return name + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
         "@example.test";
}

// One account through its whole life, using only the app's commands. Register, rename, change the
// email and then the password, sign out, sign in again with the new details, and delete the
// account.
TEST(AccountsFromTheApp, RegisterChangeSignOutSignInAndDelete) {
  ServerProcess server;
  App app(server.base_url());
  const std::string email = unique_email("ann");

  const auto user =
      app.call("auth_register", {{"name", "Ann"}, {"email", email}, {"password", "correct horse"}});
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ((*user)["name"], "Ann");
  EXPECT_EQ((*user)["email"], email);
  EXPECT_EQ((*app.call("auth_snapshot"))["signedIn"], true);

  // The server trims the name: "  Ann Lee " comes back as "Ann Lee".
  const auto renamed = app.api("PATCH", "/api/user/profile", {{"name", "  Ann Lee "}});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ((*app.call("auth_me"))["name"], "Ann Lee");

  // Changes that need the current password say so when it is wrong.
  const std::string new_email = unique_email("ann.lee");
  EXPECT_EQ(
      app.api("POST", "/api/user/email", {{"email", new_email}, {"password", "wrong one"}}).error(),
      "The password is not correct.");
  // With the right current password the email change goes through. From here on only new_email
  // identifies the account.
  ASSERT_TRUE(
      app.api("POST", "/api/user/email", {{"email", new_email}, {"password", "correct horse"}}));
  EXPECT_EQ(app.api("POST", "/api/user/password",
                    {{"currentPassword", "wrong one"}, {"newPassword", "battery staple"}})
                .error(),
            "The password is not correct.");
  // The current password is right here, so the refusal comes from the length rule on the new
  // password.
  EXPECT_EQ(app.api("POST", "/api/user/password",
                    {{"currentPassword", "correct horse"}, {"newPassword", "short"}})
                .error(),
            "The password must be at least 8 characters long.");
  ASSERT_TRUE(app.api("POST", "/api/user/password",
                      {{"currentPassword", "correct horse"}, {"newPassword", "battery staple"}}));
  // The session that changed the password stays signed in.
  EXPECT_EQ((*app.call("auth_me"))["email"], new_email);

  ASSERT_TRUE(app.call("auth_logout"));
  EXPECT_EQ((*app.call("auth_snapshot"))["signedIn"], false);
  // The old address no longer signs in, and after the password change the old password fails with
  // the new address as well.
  EXPECT_EQ(app.call("auth_login", {{"email", email}, {"password", "correct horse"}}).error(),
            "Invalid email or password.");
  EXPECT_EQ(app.call("auth_login", {{"email", new_email}, {"password", "correct horse"}}).error(),
            "Invalid email or password.");
  // Addresses compare without case.
  std::string shouted = new_email;
  // Uppercases the whole address, domain included. The sign-in below still finds the account.
  for (char& c : shouted)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto again = app.call("auth_login", {{"email", shouted}, {"password", "battery staple"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["name"], "Ann Lee");

  EXPECT_EQ(app.api("DELETE", "/api/user/account", {{"password", "correct horse"}}).error(),
            "The password is not correct.");
  // With the new password the deletion goes through. The wrong password above left the account in
  // place.
  ASSERT_TRUE(app.api("DELETE", "/api/user/account", {{"password", "battery staple"}}));
  // The service no longer knows the session: the app signs out.
  EXPECT_EQ(*app.call("auth_me"), Json(nullptr));
  EXPECT_EQ((*app.call("auth_snapshot"))["signedIn"], false);
  // The account is gone entirely: even its last valid address and password are rejected.
  EXPECT_EQ(app.call("auth_login", {{"email", new_email}, {"password", "battery staple"}}).error(),
            "Invalid email or password.");
}

// Each request is sent raw, bypassing the app. It must come back with the listed status and a JSON
// body that holds exactly the error text. A wrong password and an unknown address give the same
// 401 and the same text, so the reply does not reveal whether an account exists.
TEST(Accounts, RefusalsAreJsonWithAClearText) {
  ServerProcess server;
  const test::TestUser ann = test::register_user(server.base_url(), "ann");
  // A token the server never issued. Like a missing cookie or an empty auth_token, it must meet
  // "Not signed in.".
  const std::string forged = "auth_token=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  struct Case {
    HttpMethod method;
    std::string path;
    std::optional<std::string> body;
    std::optional<std::string> cookie;
    long status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {HttpMethod::Post,
       "/api/auth/login",
       "{not json",
       {},
       400,
       "The request body must be a JSON object."},
      {HttpMethod::Post,
       "/api/auth/login",
       "[1,2]",
       {},
       400,
       "The request body must be a JSON object."},
      {HttpMethod::Post,
       "/api/auth/login",
       R"({"email":"a@b.test"})",
       {},
       400,
       "Enter your email and password."},
      {HttpMethod::Post,
       "/api/auth/login",
       R"({"email":"a@b.test","password":7})",
       {},
       400,
       "Enter your email and password."},
      {HttpMethod::Post,
       "/api/auth/login",
       write_json({{"email", ann.email}, {"password", "wrong password"}}),
       {},
       401,
       "Invalid email or password."},
      {HttpMethod::Post,
       "/api/auth/login",
       R"({"email":"nobody@example.test","password":"wrong password"})",
       {},
       401,
       "Invalid email or password."},
      {HttpMethod::Post,
       "/api/auth/register",
       R"({"name":"x","email":"not-an-address","password":"long enough"})",
       {},
       400,
       "Enter a valid email address."},
      {HttpMethod::Post,
       "/api/auth/register",
       R"({"name":"x","email":"x@example.test","password":"short"})",
       {},
       400,
       "The password must be at least 8 characters long."},
      {HttpMethod::Post,
       "/api/auth/register",
       write_json({{"name", "x"}, {"email", ann.email}, {"password", "long enough"}}),
       {},
       409,
       "An account with this email already exists."},
      {HttpMethod::Get, "/api/chat/history", {}, {}, 401, "Not signed in."},
      {HttpMethod::Get, "/api/chat/history", {}, forged, 401, "Not signed in."},
      {HttpMethod::Get, "/api/memory?limit=50", {}, "auth_token=", 401, "Not signed in."},
      {HttpMethod::Post, "/api/chat/sync", "{}", ann.cookie, 400,
       "The body needs a list of conversations."},
      {HttpMethod::Post, "/api/chat/sync", "nope", ann.cookie, 400,
       "The request body must be a JSON object."},
      {HttpMethod::Delete, "/api/chat/sync", "{}", ann.cookie, 400,
       "The body needs the id of the conversation to delete."},
      {HttpMethod::Patch, "/api/user/profile", R"({"name":"   "})", ann.cookie, 400,
       "Enter a name."},
      {HttpMethod::Get, "/api/chat/sync", {}, ann.cookie, 405, "Method not allowed."},
      {HttpMethod::Get, "/api/auth/login", {}, {}, 405, "Method not allowed."},
      {HttpMethod::Get, "/api/no/such/thing", {}, ann.cookie, 404, "Not found."},
      {HttpMethod::Get, "/nothing-here", {}, {}, 404, "Not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(method_name(c.method)) + " " + c.path + " " + c.body.value_or(""));
    const RawResponse response = send(server.base_url(), c.method, c.path, c.body, c.cookie);
    EXPECT_EQ(response.status, c.status);
    // The whole JSON must equal {"error": text}, so any extra member fails the case.
    EXPECT_EQ(response.json(), (Json{{"error", c.error}})) << response.body;
  }
  // A forged or missing session is simply no user for "me".
  EXPECT_EQ(send(server.base_url(), HttpMethod::Get, "/api/auth/me", {}, forged).json(),
            (Json{{"user", nullptr}}));
  EXPECT_EQ(send(server.base_url(), HttpMethod::Get, "/api/auth/me").json(),
            (Json{{"user", nullptr}}));
}

// Reads a whole file as raw bytes, so the database files can be searched for plain text.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Registers over raw HTTP and inspects the single Set-Cookie header, the server log and, when the
// default database is used, the stored files.
TEST(Accounts, TheTokenIsAnHttpOnlyCookieAndNeverStoredOrLoggedInTheClear) {
  ServerProcess server;
  const Json body{{"name", "Bo"}, {"email", unique_email("bo")}, {"password", "a secret phrase"}};
  const RawResponse response =
      send(server.base_url(), HttpMethod::Post, "/api/auth/register", write_json(body));
  ASSERT_EQ(response.status, 200) << response.body;
  const auto cookies = header_values(response.headers, "set-cookie");
  ASSERT_EQ(cookies.size(), 1u);
  const std::string cookie(cookies.front());
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; SameSite=Lax"), std::string::npos) << cookie;
  // 2592000 seconds is 30 days: 30 × 24 × 3600.
  EXPECT_NE(cookie.find("; Max-Age=2592000"), std::string::npos) << cookie;
  // The request came over plain HTTP with no trusted proxy in front, so Secure must be absent.
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "plain HTTP without a proxy: " << cookie;
  const std::string token = test::token_cookie(response).value();
  EXPECT_EQ(token.size(), 43u);  // 256 bits in unpadded base64url

  // Two sign-ins never share a token.
  const RawResponse second =
      send(server.base_url(), HttpMethod::Post, "/api/auth/login",
           write_json({{"email", body["email"]}, {"password", "a secret phrase"}}));
  // A fresh sign-in to the same account gets a new token rather than reusing the one from
  // registration.
  EXPECT_NE(test::token_cookie(second).value(), token);

  const std::string log = server.log();
  EXPECT_NE(log.find("\"registered\""), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find("a secret phrase"), std::string::npos);
  // The files are searched only when test_database() is empty. Every file in data_dir whose name
  // starts with the database file name is concatenated, so files written beside the database are
  // searched too.
  if (test::test_database().empty()) {
    std::string stored;
    for (const auto& entry : std::filesystem::directory_iterator(server.data_dir())) {
      if (entry.path().filename().string().starts_with("kestrova.sqlite3"))
        stored += file_text(entry.path());
    }
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.find(token), std::string::npos);
    EXPECT_EQ(stored.find("a secret phrase"), std::string::npos);
    // The password is stored only as an argon2id hash in its encoded form.
    EXPECT_NE(stored.find("$argon2id$"), std::string::npos);
  }
}

// Sign-out ends every session of the account: the phone's, the laptop's and the one from
// registration. A password change keeps only the session that made it. Deletion ends every
// remaining session.
TEST(Accounts, SignOutAndAccountDeletionEndEverySessionOfTheAccount) {
  ServerProcess server;
  const test::TestUser ann = test::register_user(server.base_url(), "ann");
  // Each call makes a new session and returns it ready to send as a cookie header.
  const auto sign_in = [&] {
    const RawResponse response =
        send(server.base_url(), HttpMethod::Post, "/api/auth/login",
             write_json({{"email", ann.email}, {"password", ann.password}}));
    return "auth_token=" + test::token_cookie(response).value();
  };
  const std::string laptop = sign_in();
  const std::string phone = sign_in();
  const auto me = [&](const std::string& cookie) {
    return send(server.base_url(), HttpMethod::Get, "/api/auth/me", {}, cookie).json()["user"];
  };
  ASSERT_EQ(me(phone)["email"], ann.email);

  const RawResponse out = send(server.base_url(), HttpMethod::Post, "/api/auth/logout", {}, laptop);
  EXPECT_EQ(out.status, 200);
  // The logout reply sets auth_token to an empty value. "auth_token=" is 11 characters and the ';'
  // makes 12.
  EXPECT_EQ(header_values(out.headers, "set-cookie").at(0).substr(0, 12), "auth_token=;");
  EXPECT_TRUE(me(laptop).is_null());
  EXPECT_TRUE(me(phone).is_null());
  EXPECT_TRUE(me(ann.cookie).is_null());

  // A password change signs out the other devices only.
  const std::string desk = sign_in();
  const std::string tablet = sign_in();
  ASSERT_EQ(
      send(server.base_url(), HttpMethod::Post, "/api/user/password",
           write_json({{"currentPassword", ann.password}, {"newPassword", "another phrase"}}), desk)
          .status,
      200);
  EXPECT_EQ(me(desk)["email"], ann.email);
  // The tablet session, opened before the change, is refused; the desk session that made it still
  // works.
  EXPECT_TRUE(me(tablet).is_null());

  const RawResponse relogged =
      send(server.base_url(), HttpMethod::Post, "/api/auth/login",
           write_json({{"email", ann.email}, {"password", "another phrase"}}));
  const std::string other = "auth_token=" + test::token_cookie(relogged).value();
  ASSERT_EQ(send(server.base_url(), HttpMethod::Delete, "/api/user/account",
                 write_json({{"password", "another phrase"}}), desk)
                .status,
            200);
  EXPECT_TRUE(me(desk).is_null());
  EXPECT_TRUE(me(other).is_null());
}

TEST(Accounts, ExpiredSessionsAreRefused) {
  // The flag sets the session lifetime to one second.
  ServerProcess server({.flags = {"--session-seconds", "1"}});
  const test::TestUser ann = test::register_user(server.base_url(), "ann");
  ASSERT_EQ(send(server.base_url(), HttpMethod::Get, "/api/chat/history", {}, ann.cookie).status,
            200);
  // Half a second beyond the lifetime, so the session has surely expired when the same cookie is
  // sent again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(send(server.base_url(), HttpMethod::Get, "/api/chat/history", {}, ann.cookie).status,
            401);
  EXPECT_TRUE(send(server.base_url(), HttpMethod::Get, "/api/auth/me", {}, ann.cookie)
                  .json()["user"]
                  .is_null());
}

// A sign-in through the trusted proxy on behalf of `client`.
std::string proxied_login(const ServerProcess& server, const std::string& client,
                          const std::string& email, const std::string& password,
                          const std::string& proto = "http") {
  // Builds the JSON body first, because its byte length goes into Content-Length.
  const std::string body = write_json({{"email", email}, {"password", password}});
  // Writes the HTTP/1.1 request by hand so it can carry X-Forwarded-For and X-Forwarded-Proto. The
  // server believes these only from an address given in --trusted-proxies. Returns the raw reply
  // text, status line first.
  return test::raw_exchange(server.base_url(),
                            "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                            "X-Forwarded-For: " +
                                client + "\r\nX-Forwarded-Proto: " + proto +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The limit is three failures per window. Three wrong guesses at Ann's address, each from a
// different client, use up her allowance. Her right password from a fourth client then gets 429,
// while Bo still signs in. Three failures from one client at three unknown addresses block that
// client even for Bo's right password, while the next client still gets 200.
TEST(Accounts, FailedSignInsAreLimitedPerAddressAndPerClientWithoutSayingWhich) {
  ServerProcess server(
      {.flags = {"--sign-in-failures-per-window", "3", "--trusted-proxies", "127.0.0.1"}});
  const test::TestUser ann = test::register_user(server.base_url(), "ann");
  const test::TestUser bo = test::register_user(server.base_url(), "bo");
  // A status line begins with the nine characters "HTTP/1.1 ", so characters 9 to 11 are the
  // three-digit status.
  const auto status_of = [](const std::string& reply) { return reply.substr(9, 3); };

  // Per address: guesses from many clients use up Ann's allowance...
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(
        status_of(proxied_login(server, "203.0.113." + std::to_string(i), ann.email, "guess")),
        "401");
  // ...so even her right password from a fresh client waits, and the text
  // does not tell the address apart from the client.
  const std::string limited = proxied_login(server, "203.0.113.50", ann.email, ann.password);
  EXPECT_EQ(status_of(limited), "429");
  // The same text serves the per-address and the per-client limit, so the reply does not say which
  // limit was hit.
  EXPECT_NE(limited.find("Too many failed sign-in attempts"), std::string::npos);
  EXPECT_EQ(status_of(proxied_login(server, "203.0.113.51", bo.email, bo.password)), "200");

  // Per client: one client guessing at many addresses is stopped too.
  for (int i = 0; i < 3; ++i)
    proxied_login(server, "198.51.100.7", "someone" + std::to_string(i) + "@example.test", "guess");
  EXPECT_EQ(status_of(proxied_login(server, "198.51.100.7", bo.email, bo.password)), "429");
  EXPECT_EQ(status_of(proxied_login(server, "198.51.100.8", bo.email, bo.password)), "200");
}

TEST(Accounts, TheCookieIsSecureWhenATrustedProxySaysHttps) {
  // The test's loopback connection counts as the trusted proxy, so the forwarded client address
  // and protocol are believed.
  ServerProcess proxied({.flags = {"--trusted-proxies", "127.0.0.1"}});
  const test::TestUser ann = test::register_user(proxied.base_url(), "ann");
  const std::string over_https =
      proxied_login(proxied, "192.0.2.1", ann.email, ann.password, "https");
  // When the proxy reports https, Secure follows SameSite=Lax; when it reports http, the flag is
  // absent.
  EXPECT_NE(over_https.find("SameSite=Lax; Secure"), std::string::npos) << over_https;
  EXPECT_EQ(proxied_login(proxied, "192.0.2.1", ann.email, ann.password, "http").find("Secure"),
            std::string::npos);

  // Without trust the header is only a claim of the client.
  ServerProcess direct;
  // With no --trusted-proxies, the same https claim leaves the cookie without Secure.
  const test::TestUser bo = test::register_user(direct.base_url(), "bo");
  EXPECT_EQ(proxied_login(direct, "192.0.2.1", bo.email, bo.password, "https").find("Secure"),
            std::string::npos);
}

}  // namespace
}  // namespace kw
