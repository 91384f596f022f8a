// The pure pieces of the service connection: error wording, the set-cookie
// scan, request paths and the User-Agent.

#include <gtest/gtest.h>

#include "net/accounts.h"
#include "net/http_status.h"
#include "net/request_path.h"
#include "net/service_request.h"
#include "net/user_agent.h"

namespace kw {
namespace {

// The User-Agent text is fixed per platform. The standard client settings use the text for the
// running platform and a 20-second connect timeout.
TEST(UserAgent, NamesThePlatformAndTheShell) {
  EXPECT_EQ(user_agent(Platform::MacOS), "KestrovaWork/1.0 (macOS; WebKitGTK)");
  EXPECT_EQ(user_agent(Platform::Linux), "KestrovaWork/1.0 (Linux; WebKitGTK)");
  EXPECT_EQ(standard_client_settings().user_agent, user_agent(running_platform()));
  EXPECT_EQ(standard_client_settings().connect_timeout, std::chrono::seconds(20));
}

// status_text gives the code followed by its standard reason phrase. Codes without a phrase, such
// as 499 and 599, get the unknown marker in its place.
TEST(StatusText, GivesTheStandardPhraseOrTheUnknownMarker) {
  EXPECT_EQ(status_text(502), "502 Bad Gateway");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(418), "418 I'm a teapot");
  EXPECT_EQ(status_text(100), "100 Continue");
  EXPECT_EQ(status_text(511), "511 Network Authentication Required");
  EXPECT_EQ(status_text(499), "499 <unknown status code>");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

// How a body is worded. A JSON object whose "error" member is a string yields that string, even
// when it is empty. A non-string "error", or JSON of another shape, is shown as raw text. HTML,
// recognised after leading white space, and an empty body both become a sentence naming the
// status. Any other text is kept, cut to 200 characters without splitting a multi-byte character,
// and invalid bytes become a three-byte replacement sequence.
TEST(ServerErrorMessage, WordsEveryKindOfBody) {
  const std::string thousand(1000, 'x');
  // 199 ASCII letters plus two two-byte characters make 201 characters in 203 bytes. The cut at
  // 200 characters keeps only the first of the two.
  const std::string accents = std::string(199, 'a') + "\xC3\xA9\xC3\xA9";  // 201 characters
  struct Case {
    long status;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {500, R"({"error":"Database is down"})", "Database is down"},
      {400, R"({"error":""})", ""},
      {401, R"(  {"error": "Sign in first", "code": 7} )", "Sign in first"},
      {422, R"({"error":42})", R"({"error":42})"},
      {422, R"({"message":"no error member"})", R"({"message":"no error member"})"},
      {400, R"(["error"])", R"(["error"])"},
      {503, "<html><body>down</body></html>",
       "The server returned 503 Service Unavailable. Please try again."},
      {502, " \n\t<!DOCTYPE html>", "The server returned 502 Bad Gateway. Please try again."},
      {500, "", "The server returned 500 Internal Server Error. Please try again."},
      {599, "", "The server returned 599 <unknown status code>. Please try again."},
      {418, "short and stout", "short and stout"},
      {500, "  \n", "  \n"},  // white space alone is not empty
      {500, thousand, thousand.substr(0, 200)},
      {500, accents, std::string(199, 'a') + "\xC3\xA9"},
      {500, "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {500, "{\"error\":\"x\xFFy\"}", "x\xEF\xBF\xBDy"},
  };
  for (const Case& item : cases) {
    HttpResponse response;
    response.status = item.status;
    response.body = item.body;
    EXPECT_EQ(server_error_message(response), item.expected) << item.status << " " << item.body;
  }
}

TEST(ServerErrorMessage, TreatsABodyThatBrokeOffAsEmpty) {
  HttpResponse response;
  response.status = 502;
  // The body is itself a Result. A transfer that broke off counts as no body at all, so the status
  // sentence is used.
  response.body = fail("transfer closed with outstanding read data remaining");
  EXPECT_EQ(server_error_message(response),
            "The server returned 502 Bad Gateway. Please try again.");
}

// find_session_token walks the Set-Cookie headers in order, whatever the case of the header name,
// and splits each value on ';' with spaces and tabs trimmed. The first auth_token with a non-empty
// value wins, and empty ones are skipped. The name must match exactly. A byte outside printable
// ASCII, other than tab, ends the whole search with no token, even when a later header holds one.
TEST(FindSessionToken, ScansSetCookieValuesInOrder) {
  using Headers = HttpHeaders;
  struct Case {
    const char* name;
    Headers headers;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"plain", {{"Set-Cookie", "auth_token=abc"}}, "abc"},
      {"other cookie first, then the token with attributes",
       {{"set-cookie", "theme=dark; Path=/"},
        {"Set-Cookie", "auth_token=t0k.en; HttpOnly; Path=/"}},
       "t0k.en"},
      {"empty value, as when deleting", {{"Set-Cookie", "auth_token=; Max-Age=0"}}, std::nullopt},
      {"empty first, real one later in the same value",
       {{"Set-Cookie", "auth_token=; auth_token=second"}},
       "second"},
      {"non-ASCII byte first stops the search",
       {{"Set-Cookie", "name=caf\xC3\xA9"}, {"Set-Cookie", "auth_token=abc"}},
       std::nullopt},
      {"control byte stops the search",
       {{"Set-Cookie", "a=\x01"}, {"Set-Cookie", "auth_token=abc"}},
       std::nullopt},
      {"tab is allowed and trimmed", {{"Set-Cookie", "x=1;\tauth_token=tab\t; Path=/"}}, "tab"},
      {"the name is case-sensitive", {{"Set-Cookie", "Auth_Token=abc"}}, std::nullopt},
      {"a longer name does not count", {{"Set-Cookie", "my_auth_token=abc"}}, std::nullopt},
      {"an attribute may come first", {{"Set-Cookie", "Path=/; auth_token=late"}}, "late"},
      {"value kept as it is", {{"Set-Cookie", "auth_token=a=b\"c"}}, "a=b\"c"},
      {"other headers are not looked at", {{"Cookie", "auth_token=abc"}}, std::nullopt},
      {"no headers", {}, std::nullopt},
      {"first of two tokens wins",
       {{"Set-Cookie", "auth_token=one"}, {"Set-Cookie", "auth_token=two"}},
       "one"},
  };
  for (const Case& item : cases) {
    EXPECT_EQ(find_session_token(item.headers), item.expected) << item.name;
  }
}

// resolve_request_path removes dot segments as a URL parser does. This includes percent-encoded
// dots in either case and backslashes read as slashes. Climbing above the root stops at '/'. Tabs
// are dropped, trailing spaces are trimmed and the fragment is cut. Spaces and other unsafe bytes
// are percent-encoded with uppercase hex in both path and query. Dot segments in the query are
// left alone, and an empty path becomes "/".
TEST(ResolveRequestPath, ResolvesDotSegmentsAsAUrlParserDoes) {
  struct Case {
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"/api/chat", "/api/chat"},
      {"/api/../x", "/x"},
      {"/api/%2e%2e/x", "/x"},
      {"/api/%2E%2E/x", "/x"},
      {"/api/.%2e/x", "/x"},
      {"/api/%2e./x", "/x"},
      {"/api/./chat", "/api/chat"},
      {"/api/%2e/chat", "/api/chat"},
      {"/api/chat/..", "/api/"},
      {"/api/chat/.", "/api/chat/"},
      {"/api/..", "/"},
      {"/api/../../../etc", "/etc"},
      {"/api/a/../b", "/api/b"},
      {"/api\\..\\x", "/x"},
      {"/api/.\t./x", "/x"},
      {"/api/%2e%2e%2fx", "/api/%2e%2e%2fx"},  // an encoded slash is not a separator
      {"/api/...", "/api/..."},
      {"//api/", "//api/"},
      {"/apix", "/apix"},
      {"/api/memory?limit=50", "/api/memory?limit=50"},
      {"/api/../x?a=../b", "/x?a=../b"},
      {"/api/x#fragment", "/api/x"},
      {"/api/a b?c d", "/api/a%20b?c%20d"},
      {"/api/\xC3\xA9t\xC3\xA9", "/api/%C3%A9t%C3%A9"},
      {"/api/{x}`\"<>", "/api/%7Bx%7D%60%22%3C%3E"},
      {"/api/q?'x'", "/api/q?%27x%27"},
      {"/api/x  ", "/api/x"},
      {"", "/"},
  };
  for (const Case& item : cases) {
    EXPECT_EQ(resolve_request_path(item.path), item.expected) << item.path;
  }
}

}  // namespace
}  // namespace kw
