// api_request through the dispatcher, against the scripted service.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "net_fixture.h"

namespace kw {
namespace {

using test::NetApp;
using test::ServiceProcess;

// Builds the arguments for a GET api_request with no "body" key; the method is already upper case
// here, while the second test shows that lower and mixed case are accepted too.
Json get(const std::string& path) {
  return {{"method", "GET"}, {"path", path}};
}

// Each case scripts one reply and checks how api_request words it. Refusals become a failure
// carrying the JSON "error" string, the raw body, or a sentence built from the status and its
// reason phrase. Successful replies give the parsed JSON, or null when the body is empty, not JSON
// or cut off. The same service and app serve every case in turn.
TEST(ApiRequest, WordsEveryReply) {
  ServiceProcess service;
  NetApp app;
  app.set_base_url(service.base_url());
  // Six hundred 'a' then four hundred 'b': the "long plain-text refusal" case expects exactly 200
  // 'a', so the message is cut to 200 characters and the cut falls inside the first run.
  const std::string thousand = std::string(600, 'a') + std::string(400, 'b');
  struct Case {
    const char* name;
    Json script;
    Result<Json> expected;
  };
  // A 599 has no reason phrase, so the sentence uses "<unknown status code>". A 422 whose "error"
  // is the number 42 yields the whole body rather than the number. A body padded as " 42 " still
  // parses to 42. A body that breaks off ("end": "drop") gives the generic sentence on a refusal
  // but null on success.
  const Case cases[] = {
      {"JSON error string",
       {{"status", 500}, {"json", {{"error", "Database is down"}}}},
       fail("Database is down")},
      {"error that is not a string",
       {{"status", 422}, {"body", R"({"error":42})"}},
       fail(R"({"error":42})")},
      {"HTML page",
       {{"status", 503},
        {"headers", {{"Content-Type", "text/html"}}},
        {"body", "<!doctype html><h1>Down</h1>"}},
       fail("The server returned 503 Service Unavailable. Please try again.")},
      {"empty refusal",
       {{"status", 500}},
       fail("The server returned 500 Internal Server Error. Please try again.")},
      {"unknown status",
       {{"status", 599}},
       fail("The server returned 599 <unknown status code>. Please try again.")},
      {"plain-text refusal",
       {{"status", 418}, {"body", "I am short and stout"}},
       fail("I am short and stout")},
      {"long plain-text refusal",
       {{"status", 500}, {"body", thousand}},
       fail(std::string(200, 'a'))},
      {"refusal whose body breaks off",
       {{"status", 502}, {"body", R"({"error":"cut)"}, {"end", "drop"}},
       fail("The server returned 502 Bad Gateway. Please try again.")},
      {"204", {{"status", 204}}, Json(nullptr)},
      {"plain-text 200", {{"body", "hello"}}, Json(nullptr)},
      {"empty 200", {{"body", ""}}, Json(nullptr)},
      {"JSON 200",
       {{"json", {{"conversations", Json::array()}}}},
       Json{{"conversations", Json::array()}}},
      {"JSON scalar 201", {{"status", 201}, {"body", " 42 "}}, Json(42)},
      {"200 whose body breaks off", {{"body", R"({"a":)"}, {"end", "drop"}}, Json(nullptr)},
  };
  for (const Case& item : cases) {
    Json script = item.script;
    // The script needs the request path so the service matches it to the call that follows.
    script["path"] = "/api/thing";
    service.script(script);
    EXPECT_EQ(app.call("api_request", get("/api/thing")), item.expected) << item.name;
  }
}

// Four replies are scripted up front, and the base URL carries three trailing slashes. The
// recorded targets show these slashes are dropped without producing "//api". Methods given as
// "get", "Delete" or "PATCH" all go out upper case. The first call, made before any token exists,
// sends no cookie.
TEST(ApiRequest, FormsTheRequestFromTheCurrentSettingsAndSession) {
  ServiceProcess service;
  for (const char* path :
       {"/api/chat/history", "/api/memory", "/api/chat/sync", "/api/user/profile"}) {
    service.script({{"path", path}, {"json", {{"ok", true}}}});
  }
  NetApp app;
  app.set_base_url(service.base_url() + "///");
  ASSERT_TRUE(app.call("api_request",
                       {{"method", "get"}, {"path", "/api/chat/history"}, {"body", nullptr}}));
  {
    // The lock lives only inside this brace block, so it is released before the next call reads
    // the session.
    auto session = app.state().session.lock();
    (*session)->token = "tok123";
    (*session)->origin = service.base_url();
  }
  ASSERT_TRUE(app.call("api_request", get("/api/memory?limit=50")));
  ASSERT_TRUE(app.call(
      "api_request", {{"method", "Delete"}, {"path", "/api/chat/sync"}, {"body", {{"id", "c1"}}}}));
  ASSERT_TRUE(app.call(
      "api_request",
      {{"method", "PATCH"}, {"path", "/api/./user/profile"}, {"body", {{"name", "Ann"}}}}));

  // The indexes below rely on the service recording requests in the order they arrived.
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["target"], "/api/chat/history");
  // A null "body" sends nothing, and the DELETE below shows that a JSON body is written compactly
  // with an application/json content type.
  EXPECT_EQ(requests[0]["body"], "");
  EXPECT_TRUE(ServiceProcess::header_values(requests[0], "cookie").empty());

  EXPECT_EQ(requests[1]["target"], "/api/memory?limit=50");
  EXPECT_EQ(ServiceProcess::header_values(requests[1], "cookie"),
            std::vector<std::string>{"auth_token=tok123"});

  EXPECT_EQ(requests[2]["method"], "DELETE");
  EXPECT_EQ(requests[2]["target"], "/api/chat/sync");
  EXPECT_EQ(requests[2]["body"], R"({"id":"c1"})");
  EXPECT_EQ(ServiceProcess::header_values(requests[2], "content-type"),
            std::vector<std::string>{"application/json"});

  EXPECT_EQ(requests[3]["method"], "PATCH");
  // "/api/./user/profile" reaches the service with the "." segment removed.
  EXPECT_EQ(requests[3]["target"], "/api/user/profile");
}

// Every refused path must fail with the path message for GET and also for "head", which is itself
// unsupported. This shows the path check runs first. The list covers a missing leading slash, a
// "/apix" prefix, a bare "/api", upper case, dot segments written plainly or percent-encoded in
// either case, backslashes, a leading double slash and the empty string.
TEST(ApiRequest, RefusesPathsOutsideApiBeforeLookingAtTheMethod) {
  ServiceProcess service;
  NetApp app;
  app.set_base_url(service.base_url());
  const char* refused[] = {
      "api/chat",
      "/apix",
      "/api",
      "/API/chat",
      "/api/../x",
      "/api/%2e%2e/x",
      "/api/%2E%2E/x",
      "/api/.%2E/x",
      "/api/a/../../x",
      "//api/",
      "/api/..",
      "\\api\\x",
      "",
      "/api\\..\\x",
  };
  for (const char* path : refused) {
    EXPECT_EQ(app.call("api_request", {{"method", "GET"}, {"path", path}}),
              fail("Only /api/ paths are allowed"))
        << path;
    EXPECT_EQ(app.call("api_request", {{"method", "head"}, {"path", path}}),
              fail("Only /api/ paths are allowed"))
        << path;
  }
  // Only with an allowed path does the method check speak, naming the method in upper case; an
  // empty method leaves a trailing space after "method".
  EXPECT_EQ(app.call("api_request", {{"method", "head"}, {"path", "/api/chat"}}),
            fail("Unsupported method HEAD"));
  EXPECT_EQ(app.call("api_request", {{"method", "options"}, {"path", "/api/chat"}}),
            fail("Unsupported method OPTIONS"));
  EXPECT_EQ(app.call("api_request", {{"method", ""}, {"path", "/api/chat"}}),
            fail("Unsupported method "));
  // No case, refused or unsupported, may reach the service.
  EXPECT_TRUE(service.requests().empty());
}

TEST(ApiRequest, ReportsTransportFailures) {
  NetApp app;
  // Nothing listens at this port, so the error is the fixed "Could not reach" prefix followed by
  // libcurl's own description of the failure.
  app.set_base_url(test::unreachable_base_url());
  const auto refused = app.call("api_request", get("/api/chat/history"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Could not reach Kestrova: ")) << refused.error();
  EXPECT_NE(refused.error().find("Couldn't connect to server"), std::string::npos)
      << refused.error();

  app.set_base_url("not a url");
  const auto invalid = app.call("api_request", get("/api/chat/history"));
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().starts_with("Could not reach Kestrova: URL rejected"))
      << invalid.error();
}

// A 401 is reported as an ordinary failure with the server's message, and the stored session,
// including token, user and origin, must compare equal to what was set before.
TEST(ApiRequest, ARefusalDoesNotSignTheUserOut) {
  ServiceProcess service;
  NetApp app;
  app.set_base_url(service.base_url());
  {
    auto session = app.state().session.lock();
    (*session)->token = "tok";
    (*session)->user = Json{{"name", "Ann"}};
    (*session)->origin = service.base_url();
  }
  service.script(
      {{"path", "/api/chat/history"}, {"status", 401}, {"json", {{"error", "Session expired"}}}});
  EXPECT_EQ(app.call("api_request", get("/api/chat/history")), fail("Session expired"));
  EXPECT_EQ(app.state().session.copy(),
            (Session{"tok", Json{{"name", "Ann"}}, false, service.base_url()}));
}

// Settings change while requests run: each request uses the base URL it
// copied when it started, reaches exactly one of the two services and is
// formed correctly whatever the stored URL looked like.
TEST(ApiRequest, ConcurrentRequestsWhileTheServerChanges) {
  ServiceProcess first;
  ServiceProcess second;
  // Both services repeat their reply and wait 5 ms before it, so requests stay in flight while the
  // switcher keeps changing the URL.
  first.script(
      {{"path", "/api/which"}, {"json", {{"server", "first"}}}, {"repeat", true}, {"delay_ms", 5}});
  second.script({{"path", "/api/which"},
                 {"json", {{"server", "second"}}},
                 {"repeat", true},
                 {"delay_ms", 5}});
  NetApp app;
  app.set_base_url(first.base_url());

  std::atomic<bool> done = false;
  std::thread switcher([&] {
    // The stored URL alternates between the two services with zero, one or two trailing slashes,
    // so every form is in use while requests start.
    const std::string urls[] = {first.base_url(), second.base_url() + "/", first.base_url() + "//",
                                second.base_url()};
    for (int i = 0; !done; ++i) {
      app.set_base_url(urls[i % 4]);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  constexpr int REQUESTS = 40;
  std::vector<std::future<Result<Json>>> answers;
  for (int i = 0; i < REQUESTS; ++i) {
    // The promise sits in a shared_ptr so the reply callback can capture it by copy and fulfil it
    // from whichever thread answers.
    auto slot = std::make_shared<std::promise<Result<Json>>>();
    answers.push_back(slot->get_future());
    app.dispatch("api_request", get("/api/which"),
                 [slot](Result<Json> result) { slot->set_value(std::move(result)); });
    // Spacing the 40 dispatches 1 ms apart spreads them across many URL switches, which happen
    // every 300 microseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::size_t from_first = 0;
  std::size_t from_second = 0;
  for (auto& answer : answers) {
    // The 30-second bound turns a reply that never comes into a failure instead of a hung test.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const Result<Json> result = answer.get();
    ASSERT_TRUE(result) << result.error();
    if (*result == Json{{"server", "first"}}) {
      ++from_first;
    } else if (*result == Json{{"server", "second"}}) {
      ++from_second;
    } else {
      ADD_FAILURE() << write_json(*result);
    }
  }
  // The switcher is stopped only after every answer has arrived, so the URL kept changing for the
  // whole run.
  done = true;
  switcher.join();
  EXPECT_EQ(from_first + from_second, std::size_t{REQUESTS});
  const auto at_first = first.requests();
  const auto at_second = second.requests();
  // Each service's request count must equal the answers naming it, so no request reached a service
  // other than the one that answered it.
  EXPECT_EQ(at_first.size(), from_first);
  EXPECT_EQ(at_second.size(), from_second);
  for (const auto& requests : {at_first, at_second}) {
    for (const auto& request : requests)
      EXPECT_EQ(request["target"], "/api/which");
  }
}

}  // namespace
}  // namespace kw
