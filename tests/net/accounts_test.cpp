// The account commands against the scripted service.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "net/accounts.h"
#include "net/service_request.h"
#include "net_fixture.h"
#include "support/temp_dir.h"

namespace kw {
namespace {

using test::NetApp;
using test::ServiceProcess;

// The registration body used across the tests. ANN_LOGIN holds the same email and password, so a
// login succeeds after registering.
const Json ANN_REGISTRATION = {
    {"name", "Ann"}, {"email", "ann@example.test"}, {"password", "correct horse"}};
const Json ANN_LOGIN = {{"email", "ann@example.test"}, {"password", "correct horse"}};

// Scripted reply for the login path, with one Set-Cookie header per given string, in order.
// Headers are a list of pairs rather than an object, so several Set-Cookie headers can coexist.
Json login_reply(const std::vector<std::string>& cookies, int status = 200) {
  Json headers = Json::array();
  for (const std::string& cookie : cookies)
    headers.push_back({"Set-Cookie", cookie});
  return {{"path", "/api/auth/login"},
          {"status", status},
          {"headers", headers},
          {"json", {{"ok", true}}}};
}

// Scripted reply for the user endpoint. A string body is sent verbatim, which allows HTML or
// broken JSON. Any other JSON is serialised with dump() first, so the service always returns raw
// text.
Json me_reply(const Json& body, int status = 200) {
  return {{"path", "/api/auth/me"},
          {"status", status},
          {"body", body.is_string() ? body : Json(body.dump())}};
}

// A stored session; one without an origin was issued by the current server.
void store_session(NetApp& app, Session session) {
  // Only a token that lacks an origin gets the current base URL. A session without a token keeps
  // an empty origin.
  if (session.token && !session.origin)
    session.origin = current_base_url(app.state());
  // Replaces the shared session under its lock. The double dereference reaches the Session through
  // the accessor.
  auto access = app.state().session.lock();
  **access = std::move(session);
}

// Registration makes exactly two requests: the POST, then a GET of the user that carries the
// cookie just issued.
TEST(SignIn, RegistrationStoresTheSessionAndFetchesTheUser) {
  ServiceProcess service;
  NetApp app;
  app.set_base_url(service.base_url());
  const auto user = app.call("auth_register", ANN_REGISTRATION);
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ((*user)["name"], "Ann");
  EXPECT_EQ((*user)["email"], "ann@example.test");

  const auto snapshot = app.call("auth_snapshot");
  EXPECT_EQ(
      *snapshot,
      (Json{
          {"baseUrl", service.base_url()}, {"guest", false}, {"signedIn", true}, {"user", *user}}));

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/api/auth/register");
  // The sent body has its keys in sorted order, not in the order written in ANN_REGISTRATION.
  EXPECT_EQ(requests[0]["body"],
            R"({"email":"ann@example.test","name":"Ann","password":"correct horse"})");
  // No session exists yet, so the registration request carries no cookie.
  EXPECT_TRUE(ServiceProcess::header_values(requests[0], "cookie").empty());
  EXPECT_EQ(requests[1]["method"], "GET");
  EXPECT_EQ(requests[1]["path"], "/api/auth/me");
  const auto cookie = ServiceProcess::header_values(requests[1], "cookie");
  ASSERT_EQ(cookie.size(), 1u);
  // Strips the cookie name so the raw token can be compared with the stored session.
  const std::string token = cookie[0].substr(std::string("auth_token=").size());
  EXPECT_EQ(app.state().session.copy()->token, token);

  // The token is persisted for the owner alone.
  EXPECT_EQ(load_session(app.data_dir()).token, token);
  struct stat info {};
  ASSERT_EQ(::stat((app.data_dir() + "/session.json").c_str(), &info), 0);
  // Masks off the file-type bits, leaving only the permission bits: read and write for the owner
  // alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(SignIn, LoginSendsNoOldCookieAndEndsGuestMode) {
  ServiceProcess service;
  NetApp app;
  app.set_base_url(service.base_url());
  ASSERT_TRUE(app.call("auth_register", ANN_REGISTRATION));
  ASSERT_TRUE(app.call("auth_guest"));
  EXPECT_EQ(app.call("auth_snapshot")->at("guest"), true);
  // store_session gives this stale token the current origin, so it would be sent if login did not
  // discard the old session first.
  store_session(app, Session{"stale-token", nullptr, true, std::nullopt});

  const auto user = app.call("auth_login", ANN_LOGIN);
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ((*user)["name"], "Ann");
  const Session session = *app.state().session.copy();
  EXPECT_FALSE(session.guest);
  EXPECT_NE(session.token, "stale-token");
  const auto requests = service.requests();
  // Index 2 is the login request. It must carry no cookie, even though a stale token was stored.
  ASSERT_EQ(requests.size(), 4u);  // register, its user fetch, login, its user fetch
  EXPECT_EQ(requests[2]["path"], "/api/auth/login");
  EXPECT_TRUE(ServiceProcess::header_values(requests[2], "cookie").empty());
}

TEST(SignIn, TakesTheTokenFromTheSetCookieHeaders) {
  ServiceProcess service;
  NetApp app;
  app.set_base_url(service.base_url());
  const Json ann = {{"name", "Ann"}, {"email", "ann@example.test"}};
  struct Case {
    const char* name;
    Json reply;
    Result<Json> expected;
    std::optional<std::string> token;
  };
  // The token is taken only from a successful reply holding a non-empty auth_token cookie. An
  // emptied token, a non-ASCII cookie before it, or no cookie all fail with
  // NO_SESSION_ISSUED_TEXT. A 401 reports the body's error and ignores its Set-Cookie. A non-JSON
  // 502 reports the status with its reason phrase.
  const Case cases[] = {
      {"other cookie, then the token with attributes",
       login_reply({"theme=dark; Path=/", "auth_token=t0ken; HttpOnly; Path=/; SameSite=Lax"}), ann,
       "t0ken"},
      {"token emptied, as when a server deletes it", login_reply({"auth_token=; Max-Age=0"}),
       fail(NO_SESSION_ISSUED_TEXT), std::nullopt},
      {"a non-ASCII value before the token", login_reply({"name=caf\xC3\xA9", "auth_token=t0ken"}),
       fail(NO_SESSION_ISSUED_TEXT), std::nullopt},
      {"no cookie at all", login_reply({}), fail(NO_SESSION_ISSUED_TEXT), std::nullopt},
      {"refused with a JSON error",
       {{"path", "/api/auth/login"},
        {"status", 401},
        {"json", {{"error", "Invalid email or password."}}},
        {"headers", {{"Set-Cookie", "auth_token=ignored"}}}},
       fail("Invalid email or password."),
       std::nullopt},
      {"refused with an HTML page",
       {{"path", "/api/auth/login"}, {"status", 502}, {"body", "<html>"}},
       fail("The server returned 502 Bad Gateway. Please try again."),
       std::nullopt},
  };
  for (const Case& item : cases) {
    // Clears what the service recorded, so the request count below covers this case only.
    service.reset();
    // Each case starts as a guest without a token. Success must clear guest, which the guest check
    // below relies on.
    store_session(app, Session{std::nullopt, nullptr, true, std::nullopt});
    service.script(item.reply);
    service.script(me_reply(Json{{"user", ann}}));
    EXPECT_EQ(app.call("auth_login", ANN_LOGIN), item.expected) << item.name;
    const Session session = *app.state().session.copy();
    EXPECT_EQ(session.token, item.token) << item.name;
    // A failed sign-in leaves the session as it was.
    EXPECT_EQ(session.guest, !item.token.has_value()) << item.name;
    if (item.token) {
      const auto requests = service.requests();
      ASSERT_EQ(requests.size(), 2u) << item.name;
      // The second request is the user fetch, and it carries exactly the newly issued token.
      EXPECT_EQ(ServiceProcess::header_values(requests[1], "cookie"),
                std::vector<std::string>{"auth_token=" + *item.token});
    }
  }
}

// Both commands fail with a fixed prefix followed by the transport's message. The session
// afterwards still equals the one stored before.
TEST(SignIn, ReportsAnUnreachableServiceAndKeepsTheSession) {
  NetApp app;
  app.set_base_url(test::unreachable_base_url());
  store_session(app, Session{std::nullopt, nullptr, true, std::nullopt});
  for (const auto& [command, arguments] :
       {std::pair{"auth_login", ANN_LOGIN}, std::pair{"auth_register", ANN_REGISTRATION}}) {
    const auto result = app.call(command, arguments);
    ASSERT_FALSE(result) << command;
    EXPECT_TRUE(result.error().starts_with("Could not reach Kestrova: ")) << result.error();
    EXPECT_NE(result.error().find("Couldn't connect to server"), std::string::npos)
        << result.error();
  }
  EXPECT_EQ(app.state().session.copy(), (Session{std::nullopt, nullptr, true, std::nullopt}));
}

// A failing user fetch makes login return null while still storing the token and origin. A later
// auth_me fills in the user and saves it to the session file.
TEST(SignIn, AFailedUserFetchStillSignsInAndALaterRefreshFillsTheUser) {
  ServiceProcess service;
  NetApp app;
  app.set_base_url(service.base_url());
  service.script(login_reply({"auth_token=abc"}));
  service.script(me_reply("<html>oops</html>", 500));
  EXPECT_EQ(app.call("auth_login", ANN_LOGIN), Json(nullptr));
  EXPECT_EQ(app.state().session.copy(), (Session{"abc", nullptr, false, service.base_url()}));

  service.script(me_reply(Json{{"user", {{"name", "Ann"}}}}));
  EXPECT_EQ(app.call("auth_me"), (Json{{"name", "Ann"}}));
  EXPECT_EQ(app.state().session.copy(),
            (Session{"abc", Json{{"name", "Ann"}}, false, service.base_url()}));
  EXPECT_EQ(load_session(app.data_dir()),
            (Session{"abc", Json{{"name", "Ann"}}, false, service.base_url()}));
}

// Without a token, auth_me returns null without sending any request, and fetch_me reports
// NO_SESSION_TEXT. The stale stored user stays untouched.
TEST(AuthMe, WithoutATokenAsksNobody) {
  ServiceProcess service;
  NetApp app;
  app.set_base_url(service.base_url());
  store_session(app, Session{std::nullopt, Json{{"name", "old"}}, true, std::nullopt});
  EXPECT_EQ(app.call("auth_me"), Json(nullptr));
  EXPECT_EQ(fetch_me(app.state(), current_token(app.state())), fail(NO_SESSION_TEXT));
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(app.state().session.copy(),
            (Session{std::nullopt, Json{{"name", "old"}}, true, std::nullopt}));
}

// Only a successful reply that lacks a usable user (null, missing, or a body that is not an
// object) signs out. Refusals, error pages, unparsable or non-UTF-8 bodies and an unreachable
// service all return the stored user and keep the session. A plain-string user is accepted as it
// is.
TEST(AuthMe, ClearsTheSessionOnlyWhenTheServiceNoLongerKnowsIt) {
  ServiceProcess service;
  const Json stored_user = {{"name", "Stored"}};
  struct Case {
    const char* name;
    std::optional<Json> reply;  // none: the service is unreachable
    Json expected;
    Session after;
  };
  const Session signed_in{"tok", stored_user, true, service.base_url()};
  const Session signed_out{std::nullopt, nullptr, true, std::nullopt};  // guest is kept as it was
  const Case cases[] = {
      {"user returned", me_reply(Json{{"user", {{"name", "Fresh"}}}}), Json{{"name", "Fresh"}},
       Session{"tok", Json{{"name", "Fresh"}}, true, service.base_url()}},
      {"user is a plain string", me_reply(Json{{"user", "just text"}}), "just text",
       Session{"tok", "just text", true, service.base_url()}},
      {"user null", me_reply(Json{{"user", nullptr}}), nullptr, signed_out},
      {"no user member", me_reply(Json::object()), nullptr, signed_out},
      {"body not an object", me_reply(Json::array({1})), nullptr, signed_out},
      {"refused", me_reply(Json{{"error", "nope"}}, 401), stored_user, signed_in},
      {"server error page", me_reply("<html>", 503), stored_user, signed_in},
      {"body not JSON", me_reply("{not json"), stored_user, signed_in},
      {"body not UTF-8",
       Json{{"path", "/api/auth/me"},
            {"stream", {{{"raw_hex", "7b2275736572223a22c3227d"}}}}},  // {"user":"\xC3"}
       stored_user, signed_in},
      {"service down", std::nullopt, stored_user, signed_in},
  };
  for (const Case& item : cases) {
    // A new app per case, so a session saved in one case does not carry into the next.
    NetApp app;
    app.set_base_url(item.reply ? service.base_url() : test::unreachable_base_url());
    store_session(app, signed_in);
    if (item.reply)
      service.script(*item.reply);
    EXPECT_EQ(app.call("auth_me"), item.expected) << item.name;
    EXPECT_EQ(app.state().session.copy(), item.after) << item.name;
    // Changes are saved; an unchanged session is not written at all.
    if (item.after != signed_in) {
      EXPECT_EQ(load_session(app.data_dir()), item.after) << item.name;
    }
  }
}

// The refresh is made slow, and the loop waits up to 2000 × 5 ms until its request reaches the
// service, so the login runs while that refresh is still in flight. The late reply must neither
// clear the new session nor report the old one: its result is the new user.
TEST(AuthMe, AReplyAboutAReplacedSessionChangesNothing) {
  ServiceProcess service;
  NetApp app;
  app.set_base_url(service.base_url());
  store_session(app, Session{"old", nullptr, false, std::nullopt});
  // The refresh of the old session is slow and says it is gone; meanwhile
  // the user signs in again.
  service.script({{"path", "/api/auth/me"}, {"json", {{"user", nullptr}}}, {"delay_ms", 1500}});
  // Held by a shared_ptr so the callback captures a copyable pointer rather than the move-only
  // promise.
  auto refresh = std::make_shared<std::promise<Result<Json>>>();
  auto refreshed = refresh->get_future();
  app.dispatch("auth_me", Json::object(),
               [refresh](Result<Json> result) { refresh->set_value(result); });
  for (int wait = 0; service.requests().empty() && wait < 2000; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  service.script(login_reply({"auth_token=new"}));
  service.script(me_reply(Json{{"user", {{"name", "Ann"}}}}));
  ASSERT_EQ(app.call("auth_login", ANN_LOGIN), (Json{{"name", "Ann"}}));

  // A bounded wait, so a callback that never runs fails the test instead of hanging it.
  ASSERT_EQ(refreshed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(refreshed.get(), (Json{{"name", "Ann"}}));
  EXPECT_EQ(app.state().session.copy(),
            (Session{"new", Json{{"name", "Ann"}}, false, service.base_url()}));
}

// The service's session count drops from 1 to 0, and the logout request carries the current token.
// Both the live and the saved session reset to the default. The offline app shows that a local
// sign-out happens even when the request cannot be sent.
TEST(AuthLogout, TellsTheServiceAndSignsOutEvenWhenItIsDown) {
  ServiceProcess service;
  NetApp app;
  app.set_base_url(service.base_url());
  ASSERT_TRUE(app.call("auth_register", ANN_REGISTRATION));
  ASSERT_EQ(service.state()["sessions"], 1);
  const std::string token = *app.state().session.copy()->token;
  EXPECT_EQ(app.call("auth_logout"), Json(nullptr));
  EXPECT_EQ(service.state()["sessions"], 0);
  EXPECT_EQ(ServiceProcess::header_values(service.requests().back(), "cookie"),
            std::vector<std::string>{"auth_token=" + token});
  EXPECT_EQ(app.state().session.copy(), Session{});
  EXPECT_EQ(load_session(app.data_dir()), Session{});

  NetApp offline;
  offline.set_base_url(test::unreachable_base_url());
  store_session(offline, Session{"tok", Json{{"name", "Ann"}}, true, std::nullopt});
  EXPECT_EQ(offline.call("auth_logout"), Json(nullptr));
  EXPECT_EQ(offline.state().session.copy(), Session{});
  EXPECT_EQ(load_session(offline.data_dir()), Session{});
}

// The request count is unchanged, and the session becomes a saved guest with no token, user or
// origin.
TEST(AuthGuest, DropsTheTokenWithoutTellingTheService) {
  ServiceProcess service;
  NetApp app;
  app.set_base_url(service.base_url());
  ASSERT_TRUE(app.call("auth_register", ANN_REGISTRATION));
  const auto before = service.requests().size();
  EXPECT_EQ(app.call("auth_guest"), Json(nullptr));
  EXPECT_EQ(service.requests().size(), before);
  EXPECT_EQ(app.state().session.copy(), (Session{std::nullopt, nullptr, true, std::nullopt}));
  EXPECT_EQ(*app.call("auth_snapshot"), (Json{{"baseUrl", service.base_url()},
                                              {"guest", true},
                                              {"signedIn", false},
                                              {"user", nullptr}}));
  EXPECT_EQ(load_session(app.data_dir()), (Session{std::nullopt, nullptr, true, std::nullopt}));
}

// The base URL is set with a trailing slash but reported without one. The restart reloads the
// session from disk, and auth_me then sends the stored token.
TEST(Session, SurvivesARestart) {
  ServiceProcess service;
  NetApp app;
  ASSERT_TRUE(app.call("set_settings", {{"baseUrl", service.base_url() + "/"}}));
  const auto user = app.call("auth_register", ANN_REGISTRATION);
  ASSERT_TRUE(user);
  const std::string token = *app.state().session.copy()->token;

  app.restart();
  EXPECT_EQ(
      *app.call("auth_snapshot"),
      (Json{
          {"baseUrl", service.base_url()}, {"guest", false}, {"signedIn", true}, {"user", *user}}));
  EXPECT_EQ(app.call("auth_me"), *user);
  EXPECT_EQ(ServiceProcess::header_values(service.requests().back(), "cookie"),
            std::vector<std::string>{"auth_token=" + token});
}

// The throw happens while the lock is held, which leaves the session poisoned. The snapshot then
// reports defaults: the default base URL, guest false even though true was stored, and signed out.
// auth_me and auth_logout return null instead of failing.
TEST(Session, APoisonedSessionReadsAsSignedOut) {
  NetApp app;
  store_session(app, Session{"tok", Json{{"name", "Ann"}}, true, std::nullopt});
  try {
    auto access = app.state().session.lock();
    throw std::runtime_error("failed while holding the session");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(*app.call("auth_snapshot"), (Json{{"baseUrl", DEFAULT_BASE_URL},
                                              {"guest", false},
                                              {"signedIn", false},
                                              {"user", nullptr}}));
  EXPECT_EQ(app.call("auth_me"), Json(nullptr));
  EXPECT_EQ(app.call("auth_logout"), Json(nullptr));
}

// The token and the password never appear in a result, an event or anything
// the process writes to stdout or stderr.
TEST(Session, TheTokenNeverLeavesTheCore) {
  ServiceProcess service;
  NetApp app;
  app.set_base_url(service.base_url());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::vector<Result<Json>> results;
  results.push_back(app.call("auth_register", ANN_REGISTRATION));
  const std::string token = app.state().session.copy()->token.value_or("(none)");
  results.push_back(app.call("auth_snapshot"));
  results.push_back(app.call("auth_me"));
  results.push_back(app.call("api_request", {{"method", "GET"}, {"path", "/api/chat/history"}}));
  service.script({{"path", "/api/auth/me"}, {"status", 500}, {"body", "failure"}});
  results.push_back(app.call("auth_me"));
  results.push_back(app.call("auth_logout"));
  results.push_back(app.call("auth_login", ANN_LOGIN));
  const std::string second_token = app.state().session.copy()->token.value_or("(none)");
  results.push_back(
      app.call("auth_login", {{"email", "ann@example.test"}, {"password", "wrong password"}}));
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();

  // Both tokens must have the expected length, so the searches below look for real tokens and not
  // the "(none)" fallback.
  ASSERT_EQ(token.size(), 32u);
  ASSERT_EQ(second_token.size(), 32u);
  for (const std::string& leaked :
       {token, second_token, std::string("correct horse"), std::string("wrong password")}) {
    EXPECT_EQ(out.find(leaked), std::string::npos);
    EXPECT_EQ(err.find(leaked), std::string::npos);
    for (const auto& result : results) {
      // A failure is checked through its error text, and a success through its JSON serialisation.
      const std::string text = result ? write_json(*result) : result.error();
      EXPECT_EQ(text.find(leaked), std::string::npos) << text;
    }
  }
  // No command in the sequence emits any event.
  EXPECT_TRUE(app.events().events().empty());
}

// One entry per recorded request, with an empty string where no cookie was sent, so the order of
// sends can be compared directly.
std::vector<std::string> cookies_sent(const ServiceProcess& service) {
  std::vector<std::string> cookies;
  for (const Json& request : service.requests()) {
    const auto values = ServiceProcess::header_values(request, "cookie");
    cookies.push_back(values.empty() ? "" : values.front());
  }
  return cookies;
}

// The second service listens on another loopback address, so the origin differs by host.
TEST(SessionOrigin, TheTokenIsNotSentAfterAServerChange) {
  ServiceProcess first;
  test::ServiceOptions other_host;
  other_host.host = "127.0.0.2";
  ServiceProcess second(other_host);
  NetApp app;
  app.set_base_url(first.base_url());
  ASSERT_TRUE(app.call("auth_register", ANN_REGISTRATION));
  const std::string cookie = "auth_token=" + *app.state().session.copy()->token;
  const Json get_history = {{"method", "GET"}, {"path", "/api/chat/history"}};

  app.set_base_url(second.base_url());
  (void)app.call("api_request", get_history);
  // The user record is not asked of a server the token does not belong to,
  // and its silence does not end the session.
  const Json kept_user = app.state().session.copy()->user;
  // auth_me returns the kept user without asking the second server, and the token survives.
  EXPECT_EQ(app.call("auth_me"), kept_user);
  EXPECT_TRUE(app.state().session.copy()->token);
  // The second server received exactly one request, the history fetch, and it carried no cookie.
  EXPECT_EQ(cookies_sent(second), std::vector<std::string>{""});

  // Back at the server that issued it, after a restart too, the token goes
  // along again.
  ASSERT_TRUE(app.call("set_settings", {{"baseUrl", first.base_url() + "/"}}));
  app.restart();
  // Clears what the first server recorded before the restart, so only the request sent after it is
  // compared.
  first.reset();
  (void)app.call("api_request", get_history);
  EXPECT_EQ(cookies_sent(first), std::vector<std::string>{cookie});
}

// The session file is written before the restart and holds no origin. Loading attributes it to the
// base URL set at that time, so the token goes to the first server only.
TEST(SessionOrigin, AnOlderSessionFileBelongsToTheServerStoredWithIt) {
  ServiceProcess first;
  test::ServiceOptions other_host;
  other_host.host = "127.0.0.2";
  ServiceProcess second(other_host);
  NetApp app;
  ASSERT_TRUE(app.call("set_settings", {{"baseUrl", first.base_url()}}));
  test::write_file(app.data_dir() + "/" + SESSION_FILE, R"({"token": "old", "guest": false})");
  app.restart();
  const Json get_history = {{"method", "GET"}, {"path", "/api/chat/history"}};
  (void)app.call("api_request", get_history);
  app.set_base_url(second.base_url());
  (void)app.call("api_request", get_history);
  EXPECT_EQ(cookies_sent(first), std::vector<std::string>{"auth_token=old"});
  EXPECT_EQ(cookies_sent(second), std::vector<std::string>{""});
}

// The cookie is sent only when the scheme, the host (ignoring case) and the effective port all
// match. An empty issuer never matches. A port of 443 matches an https URL with no port, and a
// trailing slash does not matter. A different scheme, a host with an extra suffix, or another port
// all fail.
TEST(SessionOrigin, TheCookieGoesOnlyToTheOriginThatIssuedTheToken) {
  struct Case {
    const char* issued_by;
    const char* base_url;
    bool sent;
  };
  const Case cases[] = {
      {"https://kestrova.com:443", "https://KESTROVA.com/", true},
      {"https://kestrova.com:443", "http://kestrova.com", false},
      {"https://kestrova.com:443", "https://kestrova.com.example", false},
      {"https://kestrova.com:443", "https://kestrova.com:8443", false},
      {"http://192.168.1.5:8787", "http://192.168.1.5:8787", true},
      {"http://127.0.0.1:8787", "http://127.0.0.1:8788", false},
      {"", "https://kestrova.com", false},
  };
  NetApp app;
  for (const Case& item : cases) {
    SCOPED_TRACE(std::string(item.issued_by) + " -> " + item.base_url);
    app.set_base_url(item.base_url);
    // The request is only built, never sent, so whether the cookie is attached is the whole
    // decision under test.
    const HttpRequest built = build_service_request(
        app.state(), {HttpMethod::Get, "/api/x", std::nullopt, SessionToken{"t", item.issued_by}});
    EXPECT_EQ(built.cookie.has_value(), item.sent);
  }
}

}  // namespace
}  // namespace kw
