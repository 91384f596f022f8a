// The HTTP client against the scripted service over loopback, with real
// libcurl.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/http_client.h"
#include "net/user_agent.h"
#include "net_fixture.h"
#include "service_process.h"
#include "support/temp_dir.h"

namespace kw {
namespace {

using test::ServiceProcess;
using Json = nlohmann::json;

// Throws the creation error text, so a test using the standard settings fails loudly rather than
// receiving an empty client.
std::shared_ptr<HttpClient> standard_client() {
  auto client = HttpClient::create(standard_client_settings());
  if (!client)
    throw std::runtime_error(client.error());
  return *client;
}

// Sets only the method and URL; the cookie, JSON body and cancel token keep their defaults until a
// test sets them.
HttpRequest request_to(const std::string& url, HttpMethod method = HttpMethod::Get) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  return request;
}

TEST(HttpClient, SendsTheProgramsHeadersAndReadsTheReply) {
  ServiceProcess service;
  service.script({{"path", "/hello"},
                  {"status", 201},
                  {"headers", {{"Set-Cookie", {"a=1", "b=2"}}, {"X-Other", " padded "}}},
                  {"body", "hi there"}});
  auto client = standard_client();
  // The "%2F" in the query must reach the service unchanged, as the target check below shows.
  HttpRequest request = request_to(service.base_url() + "/hello?x=1&y=%2F");
  request.cookie = "auth_token=secret";
  const auto response = client->send(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "hi there");
  EXPECT_EQ(header_values(response->headers, "set-cookie"),
            (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_EQ(header_values(response->headers, "x-other"), std::vector<std::string_view>{"padded"});

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Json& sent = requests[0];
  EXPECT_EQ(sent["method"], "GET");
  EXPECT_EQ(sent["target"], "/hello?x=1&y=%2F");
  EXPECT_EQ(ServiceProcess::header_values(sent, "user-agent"),
            std::vector<std::string>{"KestrovaWork/1.0 (Linux; WebKitGTK)"});
  EXPECT_EQ(ServiceProcess::header_values(sent, "accept"), std::vector<std::string>{"*/*"});
  EXPECT_EQ(ServiceProcess::header_values(sent, "cookie"),
            std::vector<std::string>{"auth_token=secret"});
  EXPECT_TRUE(ServiceProcess::header_values(sent, "content-type").empty());
  EXPECT_TRUE(ServiceProcess::header_values(sent, "expect").empty());
}

// Each method is sent with and without a JSON body. The service records them in case order, and
// the body must arrive verbatim. A Content-Type of application/json must appear exactly when a
// body was given, including on a DELETE.
TEST(HttpClient, SendsTheJsonBodyWithAnyMethod) {
  ServiceProcess service;
  auto client = standard_client();
  struct Case {
    HttpMethod method;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {HttpMethod::Get, std::nullopt},        {HttpMethod::Post, R"({"a":1})"},
      {HttpMethod::Post, std::nullopt},       {HttpMethod::Put, R"({"b":[]})"},
      {HttpMethod::Patch, R"({"name":"N"})"}, {HttpMethod::Delete, R"({"id":"x"})"},
      {HttpMethod::Delete, std::nullopt},
  };
  for (const Case& item : cases) {
    HttpRequest request = request_to(service.base_url() + "/echo", item.method);
    request.json_body = item.body;
    ASSERT_TRUE(client->send(request));
  }
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string method(method_name(cases[i].method));
    EXPECT_EQ(requests[i]["method"], method);
    EXPECT_EQ(requests[i]["body"], cases[i].body.value_or("")) << method;
    const auto type = ServiceProcess::header_values(requests[i], "content-type");
    if (cases[i].body) {
      EXPECT_EQ(type, std::vector<std::string>{"application/json"}) << method;
    } else {
      // The message prints the unexpected content type when one was sent.
      EXPECT_TRUE(type.empty()) << method << " " << (type.empty() ? "" : type[0]);
    }
  }
}

// Each URL fails before any reply head: a refused connection, malformed or scheme-less URLs, a
// non-HTTP scheme and the empty string. The stage must be Send, the description must contain the
// expected libcurl or client text, and the head handler must never run.
TEST(HttpClient, ReportsFailuresBeforeTheHeadAsSendFailures) {
  auto client = standard_client();
  const std::string refused = test::unreachable_base_url();
  struct Case {
    std::string url;
    std::string expected_part;
  };
  const Case cases[] = {
      {refused + "/api/x", "Couldn't connect to server"},
      {"not a url/api/x", "URL rejected"},
      {"kestrova.example/api/x", "URL rejected"},
      {"ftp://127.0.0.1/api/x", "only http and https"},
      {"http://", "URL rejected"},
      {"", "URL rejected"},
  };
  for (const Case& item : cases) {
    std::string head_seen;
    // Stream takes a head handler, then a piece handler whose true return asks for more data.
    const auto outcome = client->stream(
        request_to(item.url), [&](const HttpHead&) { head_seen = "yes"; },
        [](std::string_view) { return true; });
    ASSERT_FALSE(outcome) << item.url;
    EXPECT_EQ(outcome.error().stage, HttpFailure::Stage::Send) << item.url;
    EXPECT_NE(outcome.error().description.find(item.expected_part), std::string::npos)
        << item.url << ": " << outcome.error().description;
    EXPECT_TRUE(head_seen.empty());
  }
}

TEST(HttpClient, RefusesACookieThatWouldBreakTheHeader) {
  ServiceProcess service;
  auto client = standard_client();
  HttpRequest request = request_to(service.base_url() + "/x");
  // The CR LF would start a second header line, so the client must refuse it before connecting and
  // the service must record nothing.
  request.cookie = "auth_token=abc\r\nX-Injected: 1";
  const auto response = client->send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "the cookie is not a valid header value");
  EXPECT_TRUE(service.requests().empty());
}

// Four lines arrive, the last three each 150 ms after the one before. The piece handler returns
// false once "two" has been received, so the stream must end as Stopped after exactly two pieces,
// with a status of 200 from the head.
TEST(HttpClient, StreamsPiecesAsTheyArriveAndStopsWhenAsked) {
  ServiceProcess service;
  service.script({{"path", "/api/vireon"},
                  {"stream",
                   {{{"raw", "one\n"}},
                    {{"raw", "two\n"}, {"delay_ms", 150}},
                    {{"raw", "three\n"}, {"delay_ms", 150}},
                    {{"raw", "four\n"}, {"delay_ms", 150}}}}});
  auto client = standard_client();
  long status = 0;
  std::string received;
  int pieces = 0;
  const auto outcome = client->stream(
      request_to(service.base_url() + "/api/vireon", HttpMethod::Post),
      [&](const HttpHead& head) { status = head.status; },
      [&](std::string_view piece) {
        received += piece;
        ++pieces;
        return received.find("two") == std::string::npos;
      });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, StreamEnd::Stopped);
  EXPECT_EQ(status, 200);
  // The delays make each line its own arrival; nothing after the stop.
  EXPECT_EQ(received, "one\ntwo\n");
  EXPECT_EQ(pieces, 2);
}

// Two scripts each drop the connection partway: a stream after one event, and a plain reply after
// "partial".
TEST(HttpClient, ABodyThatBreaksOffIsAReadFailure) {
  ServiceProcess service;
  service.script({{"path", "/api/vireon"},
                  {"stream", {{{"data", {{"type", "content"}, {"delta", "Hi"}}}}}},
                  {"end", "drop"}});
  service.script({{"path", "/short"}, {"body", "partial"}, {"end", "drop"}});
  auto client = standard_client();
  std::string received;
  // The stream must fail at the Read stage, yet the piece that came before the drop is still
  // delivered. It arrives as "data: " plus the event JSON with its keys in sorted order, followed
  // by a blank line.
  const auto outcome = client->stream(
      request_to(service.base_url() + "/api/vireon", HttpMethod::Post), [](const HttpHead&) {},
      [&](std::string_view piece) {
        received += piece;
        return true;
      });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().stage, HttpFailure::Stage::Read);
  EXPECT_FALSE(outcome.error().description.empty());
  EXPECT_EQ(received, "data: {\"delta\":\"Hi\",\"type\":\"content\"}\n\n");

  // Send still succeeds with the head, but the body itself is an error with a description.
  const auto response = client->send(request_to(service.base_url() + "/short"));
  ASSERT_TRUE(response) << response.error();
  // What came before the break is not a reply anyone could use.
  ASSERT_FALSE(response->body);
  EXPECT_FALSE(response->body.error().empty());
}

// The server sends one line and then stays silent without closing. Cancelling through the stop
// token must still end the stream with a Read failure worded "the request was cancelled", and only
// that first line received.
TEST(HttpClient, ACancelledRequestEndsEvenWhileTheServerIsSilent) {
  ServiceProcess service;
  service.script({{"path", "/api/vireon"}, {"stream", {{{"raw", "data: x\n"}}}}, {"end", "hang"}});
  auto client = standard_client();
  std::stop_source stop;
  HttpRequest request = request_to(service.base_url() + "/api/vireon", HttpMethod::Post);
  request.cancel = stop.get_token();
  std::string received;
  std::atomic<bool> arrived = false;
  std::thread canceller([&] {
    // This waits for the first piece for up to 2000 × 5 ms = 10 s, then 200 ms more, so the stop
    // comes while the client is waiting on the silent server.
    for (int wait = 0; !arrived && wait < 2000; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  const auto outcome = client->stream(
      request, [](const HttpHead&) {},
      [&](std::string_view piece) {
        received += piece;
        arrived = true;
        return true;
      });
  canceller.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().stage, HttpFailure::Stage::Read);
  EXPECT_EQ(outcome.error().description, "the request was cancelled");
  EXPECT_EQ(received, "data: x\n");
}

TEST(HttpClient, AnExceptionInAHandlerComesBackToTheCaller) {
  ServiceProcess service;
  auto client = standard_client();
  // An exception thrown in the piece handler must leave stream as that same std::runtime_error,
  // not as a failure result.
  EXPECT_THROW(client->stream(
                   request_to(service.base_url() + "/x"), [](const HttpHead&) {},
                   [](std::string_view) -> bool { throw std::runtime_error("handler failed"); }),
               std::runtime_error);
  // The client still works afterwards.
  EXPECT_TRUE(client->send(request_to(service.base_url() + "/x")));
}

// Two sends on one client from different threads; equal remote ports at the service show the
// second request reused the first's connection.
TEST(HttpClient, ReusesConnectionsAcrossThreads) {
  ServiceProcess service;
  auto client = standard_client();
  ASSERT_TRUE(client->send(request_to(service.base_url() + "/first")));
  std::thread other([&] { EXPECT_TRUE(client->send(request_to(service.base_url() + "/second"))); });
  other.join();
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["remote_port"], requests[1]["remote_port"]);
}

TEST(HttpClient, FallsBackToLibraryDefaultsWhenASettingIsRefused) {
  HttpClientSettings refused = standard_client_settings();
  // A negative connect timeout makes create fail outright.
  refused.connect_timeout = std::chrono::seconds(-1);
  EXPECT_FALSE(HttpClient::create(refused));

  // make_http_client still returns a client from the refused settings. Its settings report no user
  // agent and no connect timeout, and its requests carry no User-Agent header.
  const auto client = make_http_client(refused);
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->settings().user_agent);
  EXPECT_FALSE(client->settings().connect_timeout);
  ServiceProcess service;
  ASSERT_TRUE(client->send(request_to(service.base_url() + "/x")));
  EXPECT_TRUE(ServiceProcess::header_values(service.requests().at(0), "user-agent").empty());
}

// A body of exactly MAX_REPLY_BYTES is kept whole, while one byte more still gives status 200 but
// a body error. Reset clears the earlier script and requests before each case, and each case uses
// a fresh client.
TEST(HttpClient, ReadsAReplyUpToTheLimitAndNoFurther) {
  ServiceProcess service;
  struct Case {
    std::size_t size;
    bool kept;
  };
  for (const Case item : {Case{MAX_REPLY_BYTES, true}, Case{MAX_REPLY_BYTES + 1, false}}) {
    SCOPED_TRACE(item.size);
    service.reset();
    service.script({{"path", "/big"}, {"body", std::string(item.size, 'x')}});
    const auto response = standard_client()->send(request_to(service.base_url() + "/big"));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
    if (item.kept) {
      ASSERT_TRUE(response->body) << response->body.error();
      EXPECT_EQ(response->body->size(), item.size);
    } else {
      EXPECT_EQ(response->body, fail("the reply is larger than 8 MB"));
    }
  }
}

TEST(HttpClient, ChecksCertificatesOfHttpsServices) {
  test::TempDir folder;
  // A self-signed certificate and key written to a temporary folder make the service listen over
  // https.
  const auto [certificate, key] = test::make_self_signed_certificate(folder.path());
  ServiceProcess service({.tls_cert = certificate, .tls_key = key});
  ASSERT_TRUE(service.base_url().starts_with("https://"));

  // The system's authorities do not know a self-signed certificate.
  const auto refused = standard_client()->send(request_to(service.base_url() + "/x"));
  ASSERT_FALSE(refused);
  // The refusal must mention the certificate, and because verification fails before any HTTP
  // request is sent, the service must record nothing.
  EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
  EXPECT_TRUE(service.requests().empty());

  // Trusted explicitly, the same service answers over TLS.
  HttpClientSettings trusting = standard_client_settings();
  // Naming the certificate itself as the CA file makes it the trusted authority for this client.
  trusting.ca_file = certificate;
  auto client = HttpClient::create(trusting);
  ASSERT_TRUE(client) << client.error();
  const auto response = (*client)->send(request_to(service.base_url() + "/x"));
  ASSERT_TRUE(response) << response.error();
  // "/x" was never scripted, so the 404 comes from the service's default handling, and the single
  // recorded request shows it went over TLS.
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(service.requests().size(), 1u);
}

}  // namespace
}  // namespace kw
