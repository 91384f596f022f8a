// Redirects: followed up to ten in a row, the method rules of browsers, and
// the session cookie kept to the origin it was issued for.

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net_fixture.h"
#include "service_process.h"

namespace kw {
namespace {

using test::ServiceProcess;
using Json = nlohmann::json;

Json redirect(const std::string& path, int status, const std::string& location) {
  return {
      {"path", path}, {"status", status}, {"headers", {{"Location", location}}}, {"body", "moved"}};
}

HttpResponse send_with_cookie(const std::string& url, HttpMethod method = HttpMethod::Get,
                              std::optional<std::string> body = std::nullopt) {
  HttpRequest request;
  request.method = method;
  request.url = url;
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
  other_host.host = "127.0.0.2";
  ServiceProcess second(other_host);
  ASSERT_TRUE(second.base_url().starts_with("http://127.0.0.2:"));
  first.script(redirect("/start", 302, "/same-host"));
  first.script(redirect("/same-host", 307, second.base_url() + "/other-host"));
  second.script(redirect("/other-host", 302, first.base_url() + "/back"));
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
    service.reset();
    service.script(redirect("/from", item.status, "/to"));
    const HttpResponse response =
        send_with_cookie(service.base_url() + "/from", HttpMethod::Post, R"({"a":1})");
    EXPECT_EQ(response.status, 404) << item.status;  // /to is not an endpoint
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["path"], "/to");
    EXPECT_EQ(requests[1]["method"], item.method_after) << item.status;
    EXPECT_EQ(requests[1]["body"], item.body_after) << item.status;
  }
}

TEST(Redirects, StopAfterTen) {
  ServiceProcess service;
  // /hop0 → /hop1 → ... → /hop{count}, which answers.
  const auto script_chain = [&](int count) {
    service.reset();
    for (int hop = 0; hop < count; ++hop) {
      service.script(redirect("/hop" + std::to_string(hop), 302, "/hop" + std::to_string(hop + 1)));
    }
    service.script({{"path", "/hop" + std::to_string(count)}, {"body", "end"}});
  };
  script_chain(10);
  EXPECT_EQ(send_with_cookie(service.base_url() + "/hop0").body, "end");

  script_chain(11);
  HttpRequest request;
  request.url = service.base_url() + "/hop0";
  const auto response = make_http_client()->send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "too many redirects (more than 10)");
  EXPECT_EQ(service.requests().size(), 11u);
}

TEST(Redirects, WithoutALocationTheRedirectIsTheAnswer) {
  ServiceProcess service;
  service.script({{"path", "/moved"}, {"status", 302}, {"body", "no location"}});
  const HttpResponse response = send_with_cookie(service.base_url() + "/moved");
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.body, "no location");
}

TEST(Redirects, OnlyToHttpAndHttps) {
  ServiceProcess service;
  service.script(redirect("/away", 302, "file:///etc/passwd"));
  HttpRequest request;
  request.url = service.base_url() + "/away";
  const auto response = make_http_client()->send(request);
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().find("only http and https"), std::string::npos) << response.error();
}

}  // namespace
}  // namespace kw
