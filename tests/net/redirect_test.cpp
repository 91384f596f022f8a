// Redirects: followed up to ten in a row, the method rules of browsers, the
// session cookie kept to the origin it was issued for, and nothing sent over
// https repeated in the clear or to another origin.

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/redirect_policy.h"
#include "net_fixture.h"
#include "service_process.h"
#include "support/temp_dir.h"

namespace kw {
namespace {

using test::ServiceProcess;
using Json = nlohmann::json;

// Builds one scripted reply for ServiceProcess::script. At `path` the service answers `status`
// with a Location header and the body "moved", so the client sees a redirect it may follow.
Json redirect(const std::string& path, int status, const std::string& location) {
  return {
      {"path", path}, {"status", status}, {"headers", {{"Location", location}}}, {"body", "moved"}};
}

// Sends one request, with the session cookie set, through a new client from make_http_client. The
// servers record every hop, so tests can see on which hops the cookie went along. A transport
// failure or a refused redirect throws with the client's error text, so this returns only when the
// request ends in an HTTP answer. Tests that expect the client itself to fail call send directly
// and inspect the error.
HttpResponse send_with_cookie(const std::string& url, HttpMethod method = HttpMethod::Get,
                              std::optional<std::string> body = std::nullopt) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  // The value the recorded "cookie" header is compared with in KeepTheCookieOnTheSameOriginOnly.
  request.cookie = "auth_token=secret";
  request.json_body = std::move(body);
  auto response = make_http_client()->send(request);
  if (!response)
    throw std::runtime_error(response.error());
  return *response;
}

TEST(Redirects, KeepTheCookieOnTheSameOriginOnly) {
  ServiceProcess first;
  test::ServiceOptions other_host;
  // A second loopback address is a different host and therefore a different origin, without
  // needing a second machine. The assertion below checks that the service really bound there.
  other_host.host = "127.0.0.2";
  ServiceProcess second(other_host);
  ASSERT_TRUE(second.base_url().starts_with("http://127.0.0.2:"));
  first.script(redirect("/start", 302, "/same-host"));
  first.script(redirect("/same-host", 307, second.base_url() + "/other-host"));
  second.script(redirect("/other-host", 302, first.base_url() + "/back"));
  // Scripted but never requested. The single request recorded at the second service shows that the
  // client went only where a Location pointed.
  second.script({{"path", "/never"}});
  first.script({{"path", "/back"}, {"body", "arrived"}});

  const HttpResponse response = send_with_cookie(first.base_url() + "/start");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "arrived");

  const auto at_first = first.requests();
  const auto at_second = second.requests();
  ASSERT_EQ(at_first.size(), 3u);
  ASSERT_EQ(at_second.size(), 1u);
  EXPECT_EQ(ServiceProcess::header_values(at_first[0], "cookie"),
            std::vector<std::string>{"auth_token=secret"});
  EXPECT_EQ(ServiceProcess::header_values(at_first[1], "cookie"),
            std::vector<std::string>{"auth_token=secret"});
  EXPECT_TRUE(ServiceProcess::header_values(at_second[0], "cookie").empty());
  // Once it has left its origin, the cookie stays dropped for this request.
  EXPECT_EQ(at_first[2]["path"], "/back");
  EXPECT_TRUE(ServiceProcess::header_values(at_first[2], "cookie").empty());
}

// A POST with a JSON body is redirected from /from to /to with each status in turn. After 301, 302
// and 303 the next request is a GET without a body. After 307 and 308 it repeats the POST and the
// same body.
TEST(Redirects, ChangeTheMethodAsBrowsersDo) {
  ServiceProcess service;
  struct Case {
    int status;
    const char* method_after;
    const char* body_after;
  };
  const Case cases[] = {
      {301, "GET", ""},
      {302, "GET", ""},
      {303, "GET", ""},
      {307, "POST", R"({"a":1})"},
      {308, "POST", R"({"a":1})"},
  };
  for (const Case& item : cases) {
    // Clears the scripts and the recorded requests of the previous case, so requests() holds only
    // this case's two hops.
    service.reset();
    service.script(redirect("/from", item.status, "/to"));
    const HttpResponse response =
        send_with_cookie(service.base_url() + "/from", HttpMethod::Post, R"({"a":1})");
    EXPECT_EQ(response.status, 404) << item.status;  // /to is not an endpoint
    const auto requests = service.requests();
    // Two requests: the original POST to /from and the request that follows the redirect to /to.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["path"], "/to");
    EXPECT_EQ(requests[1]["method"], item.method_after) << item.status;
    // The recorded body is the empty string when the redirect dropped it.
    EXPECT_EQ(requests[1]["body"], item.body_after) << item.status;
  }
}

TEST(Redirects, StopAfterTen) {
  ServiceProcess service;
  // /hop0 → /hop1 → ... → /hop{count}, which answers.
  const auto script_chain = [&](int count) {
    service.reset();
    // For count 10 this scripts /hop0 through /hop9 as 302s and /hop10 as the answer. The client
    // follows ten redirects and makes eleven requests.
    for (int hop = 0; hop < count; ++hop) {
      service.script(redirect("/hop" + std::to_string(hop), 302, "/hop" + std::to_string(hop + 1)));
    }
    service.script({{"path", "/hop" + std::to_string(count)}, {"body", "end"}});
  };
  script_chain(10);
  EXPECT_EQ(send_with_cookie(service.base_url() + "/hop0").body, "end");

  script_chain(11);
  // Sent without send_with_cookie, because the failure must come back as an error value rather
  // than as a thrown exception.
  HttpRequest request;
  request.url = service.base_url() + "/hop0";
  const auto response = make_http_client()->send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "too many redirects (more than 10)");
  // Eleven requests arrive: /hop0 plus the ten redirects the client followed. The Location of
  // /hop10, which is /hop11, is never requested.
  EXPECT_EQ(service.requests().size(), 11u);
}

TEST(Redirects, WithoutALocationTheRedirectIsTheAnswer) {
  ServiceProcess service;
  // A 3xx reply with no Location header is not followed. It becomes the final response, with its
  // status and body unchanged.
  service.script({{"path", "/moved"}, {"status", 302}, {"body", "no location"}});
  const HttpResponse response = send_with_cookie(service.base_url() + "/moved");
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.body, "no location");
}

TEST(Redirects, OnlyToHttpAndHttps) {
  ServiceProcess service;
  // A Location with any scheme other than http or https fails the whole request. Only the part of
  // the error text that names the allowed schemes is checked.
  service.script(redirect("/away", 302, "file:///etc/passwd"));
  HttpRequest request;
  request.url = service.base_url() + "/away";
  const auto response = make_http_client()->send(request);
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().find("only http and https"), std::string::npos) << response.error();
}

// Tests follow_redirect alone, with no network. Each case starts from a POST hop that carries the
// cookie and, when with_body is set, the body. It checks either the exact refusal or the URL,
// method, body and cookie of the next hop.
TEST(RedirectPolicy, NeverDowngradesNorResendsABodyElsewhere) {
  const std::string body = R"({"a":1})";
  const std::string cookie = "auth_token=secret";
  struct Case {
    const char* name;
    const char* from;
    bool with_body;
    long status;
    const char* location;
    // Empty when followed.
    const char* error;
    // These defaults serve the refused cases, where only `error` is compared.
    const char* next_url = "";
    HttpMethod next_method = HttpMethod::Get;
    bool keeps_body = false;
    bool keeps_cookie = false;
  };
  const Case cases[] = {
      {"https to http on the same host", "https://a.test/x", false, 302, "http://a.test/y",
       "redirect from https to plain http refused"},
      {"https to http elsewhere, even without a body", "https://a.test/x", false, 301,
       "http://b.test/y", "redirect from https to plain http refused"},
      {"307 with a body to another host", "https://a.test/x", true, 307, "https://b.test/y",
       "redirect refused: it would resend the request body to another origin"},
      {"308 with a body to another port", "http://127.0.0.1:1/x", true, 308, "http://127.0.0.1:2/y",
       "redirect refused: it would resend the request body to another origin"},
      {"307 with a body on the same origin", "https://a.test/x", true, 307, "/y", "",
       "https://a.test/y", HttpMethod::Post, true, true},
      {"307 without a body to another host", "https://a.test/x", false, 307, "https://b.test/y", "",
       "https://b.test/y", HttpMethod::Post, false, false},
      {"303 with a body to another host becomes a bodyless GET", "https://a.test/x", true, 303,
       "https://b.test/y", "", "https://b.test/y", HttpMethod::Get, false, false},
      {"http up to https keeps the body, not the cookie", "http://a.test/x", true, 302,
       "https://a.test/y", "", "https://a.test/y", HttpMethod::Get, false, false},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    // A null body pointer stands for a request without a body. keeps_body and keeps_cookie
    // therefore compare only whether the next hop still holds a pointer.
    const Hop from{item.from, HttpMethod::Post, item.with_body ? &body : nullptr, &cookie};
    const auto next = follow_redirect(from, Redirect{item.status, item.location}, 0);
    // An empty error text marks a case whose redirect is expected to be followed.
    if (*item.error != '\0') {
      EXPECT_EQ(next, fail(item.error));
      continue;
    }
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->url, item.next_url);
    EXPECT_EQ(next->method, item.next_method);
    EXPECT_EQ(next->body != nullptr, item.keeps_body);
    EXPECT_EQ(next->cookie != nullptr, item.keeps_cookie);
  }
}

// End to end through the app's api_request command. A TLS service answers with a redirect that the
// policy refuses, and the call fails with the client's refusal text behind the app's own
// connection-failure wording.
TEST(Redirects, ARefusedRedirectFailsTheRequestAndReachesNobody) {
  test::TempDir folder;
  const auto [certificate, key] = test::make_self_signed_certificate(folder.path());
  ServiceProcess secure({.tls_cert = certificate, .tls_key = key});
  test::ServiceOptions other_host;
  other_host.host = "127.0.0.2";
  ServiceProcess plain(other_host);
  test::NetApp app;
  app.set_base_url(secure.base_url());
  HttpClientSettings trusting = standard_client_settings();
  // The client trusts the self-signed certificate through ca_file. The first https hop therefore
  // succeeds, and only the redirect is refused.
  trusting.ca_file = certificate;
  app.state().client = *HttpClient::create(trusting);

  struct Case {
    const char* name;
    Json redirect;
    Json arguments;
    const char* error;
  };
  // The second Location keeps the secure service's port but names the host localhost. Only the
  // host differs, and that alone makes it another origin, so a 307 carrying a body is refused.
  const Case cases[] = {
      {"down to plain http",
       redirect("/api/down", 302, plain.base_url() + "/api/x"),
       {{"method", "GET"}, {"path", "/api/down"}},
       "Could not reach Kestrova: redirect from https to plain http refused"},
      {"a body sent on to another origin",
       redirect("/api/away", 307,
                "https://localhost:" + secure.base_url().substr(secure.base_url().rfind(':') + 1) +
                    "/api/x"),
       {{"method", "POST"}, {"path", "/api/away"}, {"body", {{"secret", 1}}}},
       "Could not reach Kestrova: redirect refused: it would resend the request body to another "
       "origin"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    // Cleared between cases, so the count of one recorded request belongs to this case alone.
    secure.reset();
    secure.script(item.redirect);
    EXPECT_EQ(app.call("api_request", item.arguments), fail(item.error));
    // Only the first hop went out.
    EXPECT_EQ(secure.requests().size(), 1u);
  }
  // Neither case reached the plain-http service, not even the downgrade case whose Location
  // pointed at it.
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace kw
