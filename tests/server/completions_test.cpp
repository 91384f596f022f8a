// The completion stream: the app's request goes to an OpenAI-compatible
// model server (the scripted service in its /v1/chat/completions mode) and
// its stream comes back as the app's items.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "server_process.h"
#include "service_process.h"

namespace kw {
namespace {

using test::RawResponse;
using test::send;
using test::ServerProcess;
using test::ServiceProcess;

// Every script in this file answers on this path, and every recorded request is checked against
// it. The server joins it to the configured base, such as upstream.base_url() + "/v1".
const std::string COMPLETIONS = "/v1/chat/completions";

// The app's request for /api/vireon: a fixed system message "Be brief." and then one user message
// with the given text, with mode choosing the model. The other members are constant.
// TheRequestGoesUpstreamWithTheMappedModelAndTheKey shows that only model, stream and messages
// reach the upstream.
std::string completion_body(const std::string& text, const std::string& model = "kavri-5") {
  return write_json(
      {{"browse", false},
       {"code", false},
       {"conversationId", "c1"},
       {"memory", true},
       {"messages",
        {{{"role", "system"}, {"content", "Be brief."}}, {{"role", "user"}, {"content", text}}}},
       {"mode", model},
       {"page", "chat"},
       {"pastChats", true},
       {"reason", false},
       {"sandbox", false}});
}

// The data: items of a stream: parsed objects, and "[DONE]" as a text.
std::vector<Json> items(const std::string& body) {
  // Splits the body at each '\n' and keeps only lines that begin with "data: ". Blank separator
  // lines and other lines are skipped. When the text fails to parse, the item becomes "unparsable:
  // " plus the text, so a bad item shows up in the comparison instead of vanishing.
  std::vector<Json> found;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    // A last line with no trailing newline runs to the end of the body.
    if (end == std::string::npos)
      end = body.size();
    const std::string line = body.substr(start, end - start);
    if (line.starts_with("data: ")) {
      // 6 is the length of "data: ".
      const std::string rest = line.substr(6);
      found.push_back(rest == "[DONE]" ? Json("[DONE]")
                                       : parse_json(rest).value_or(Json("unparsable: " + rest)));
    }
    // Skips the newline. After the last line, start becomes body.size() + 1, which ends the loop.
    start = end + 1;
  }
  return found;
}

// One upstream chunk with a single choice at index 0. finish defaults to null, so only a closing
// chunk carries a reason such as "stop".
Json chunk(const Json& delta, const Json& finish = nullptr) {
  return Json{{"id", "x"},
              {"object", "chat.completion.chunk"},
              {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
}

// The items the server is expected to emit. content and thinking differ only in type, and both
// carry the text in delta.
Json content(const std::string& text) {
  return Json{{"delta", text}, {"type", "content"}};
}
Json thinking(const std::string& text) {
  return Json{{"delta", text}, {"type", "thinking"}};
}

// Members are initialised in declaration order, so upstream exists before server's flags read its
// base_url. The "2" start timeout is the 2 seconds that the silent-upstream test expects to find
// in its message.
class CompletionsTest : public ::testing::Test {
 protected:
  ServiceProcess upstream;
  ServerProcess server{
      {.flags = {"--upstream", upstream.base_url() + "/v1", "--upstream-start-timeout", "2"}}};

  // Without a cookie the request goes out as a guest.
  RawResponse complete(const std::string& text = "hi",
                       const std::optional<std::string>& cookie = {}) {
    return send(server.base_url(), HttpMethod::Post, "/api/vireon", completion_body(text), cookie);
  }
};

TEST_F(CompletionsTest, TheUpstreamStreamIsTranslatedItemByItem) {
  struct Case {
    std::string name;
    Json script;  // the upstream's answer
    std::vector<Json> expected;
  };
  // end selects how the scripted stream closes; "finish" is used here, and the next test uses
  // "drop".
  const auto stream = [](std::vector<Json> pieces, const std::string& end = "finish") {
    return Json{{"path", COMPLETIONS}, {"stream", pieces}, {"end", end}};
  };
  const std::vector<Case> cases = {
      {"content, role-only and empty deltas, finish_reason",
       stream({{{"data", chunk({{"role", "assistant"}})}},
               {{"data", chunk({{"content", ""}})}},
               {{"data", chunk({{"content", "Hel"}})}},
               {{"data", chunk({{"content", "lo"}})}},
               {{"data", chunk(Json::object(), "stop")}},
               {{"data", "[DONE]"}}}),
       {content("Hel"), content("lo"), "[DONE]"}},
      {"reasoning in either member, then content",
       stream({{{"data", chunk({{"reasoning_content", "Let me"}})}},
               {{"data", chunk({{"reasoning", " think"}})}},
               {{"data", chunk({{"content", "Yes"}})}},
               {{"data", "[DONE]"}}}),
       {thinking("Let me"), thinking(" think"), content("Yes"), "[DONE]"}},
      {"CRLF lines, a line split across pieces, comments and blank keep-alives",
       stream({{{"raw", ": keep-alive\r\n\r\n"}},
               {{"raw", "data: {\"choices\":[{\"delta\":{\"content\":\"sp"}},
               {{"raw", "lit \\u00e9\"}}]}\r\n\r\n"}, {"delay_ms", 20}},
               {{"raw", "data: not json\r\n\r\ndata: [DONE]\r\n\r\n"}}}),
       {content("split \xC3\xA9"), "[DONE]"}},
      {"an error inside the stream ends it with one error item",
       stream({{{"data", chunk({{"content", "Par"}})}},
               {{"data", Json{{"error", {{"message", "model overloaded"}}}}}},
               {{"data", chunk({{"content", "ignored"}})}}}),
       {content("Par"),
        Json{{"message", "The model server reported an error: model overloaded"},
             {"type", "error"}},
        "[DONE]"}},
      {"a refusal",
       stream({{{"data", chunk({{"refusal", "I can't help with that."}})}}, {{"data", "[DONE]"}}}),
       {Json{{"message", "The model declined to answer: I can't help with that."},
             {"type", "error"}},
        "[DONE]"}},
  };
  // Each case scripts the upstream just before its own request, and SCOPED_TRACE tags any failure
  // with the case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstream.script(c.script);
    const RawResponse response = complete();
    // The status stays 200 even when the stream ends in an error item, because errors travel
    // inside the stream.
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(items(response.body), c.expected) << response.body;
  }
}

// Each failure must produce exactly content_items content items, then one error item whose message
// contains every expected part, then "[DONE]".
TEST_F(CompletionsTest, UpstreamRefusalsAndBreaksBecomeOneReadableErrorItem) {
  struct Case {
    std::string name;
    Json script;
    std::vector<std::string> expected_parts;
    std::size_t content_items = 0;
  };
  // The messages name the configured base including "/v1", not just the host.
  const std::string where = "The model server at " + upstream.base_url() + "/v1";
  // The 401 case must also point at upstream_key_file. The 404 case must name the default upstream
  // model "llama3.2" and mention "models". In the drop case the piece "Hal" arrives before the
  // break, hence content_items 1.
  const std::vector<Case> cases = {
      {"401 with a JSON error",
       {{"path", COMPLETIONS},
        {"status", 401},
        {"json", {{"error", {{"message", "Invalid API key"}}}}}},
       {where + " refused the request (401 Unauthorized): Invalid API key.", "upstream_key_file"}},
      {"429 with plain text",
       {{"path", COMPLETIONS}, {"status", 429}, {"body", "slow down"}},
       {where + " is busy (429 Too Many Requests): slow down."}},
      {"500 with an HTML page",
       {{"path", COMPLETIONS}, {"status", 500}, {"body", "<html><body>oops</body></html>"}},
       {where + " answered 500 Internal Server Error"}},
      {"500 with an error text",
       {{"path", COMPLETIONS}, {"status", 500}, {"json", {{"error", "boom"}}}},
       {where + " answered 500 Internal Server Error: boom"}},
      {"404 for an unknown model",
       {{"path", COMPLETIONS},
        {"status", 404},
        {"json", {{"error", {{"message", "model not found"}}}}}},
       {"does not know the model \"llama3.2\"", "model not found", "\"models\""}},
      {"the upstream drops the connection mid-stream",
       {{"path", COMPLETIONS},
        {"stream", {{{"data", chunk({{"content", "Hal"}})}}}},
        {"end", "drop"}},
       {where + " broke off the reply before it was complete"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstream.script(c.script);
    const RawResponse response = complete();
    EXPECT_EQ(response.status, 200);
    const std::vector<Json> got = items(response.body);
    // Asserted, so the indexing below cannot run past the end. In the drop case the test expects 1
    // + 2 = 3 items.
    ASSERT_EQ(got.size(), c.content_items + 2) << response.body;
    for (std::size_t i = 0; i < c.content_items; ++i)
      EXPECT_EQ(got[i]["type"], "content");
    const Json& error = got[c.content_items];
    EXPECT_EQ(error["type"], "error");
    for (const std::string& part : c.expected_parts)
      EXPECT_NE(error["message"].get<std::string>().find(part), std::string::npos)
          << error["message"];
    EXPECT_EQ(got.back(), "[DONE]");
  }
}

TEST_F(CompletionsTest, TheRequestGoesUpstreamWithTheMappedModelAndTheKey) {
  test::TempDir secrets;
  // The key comes from a file; limits_test shows that a key given on the command line is refused.
  const std::string key_file = secrets / "upstream.key";
  std::ofstream(key_file) << "sk-local-123\n";
  // The base ends in "/v1/", yet the recorded path must still equal COMPLETIONS.
  // "kavri-5=qwen2.5:7b" maps the app's model id to an upstream model name.
  ServerProcess mapped({.flags = {"--upstream", upstream.base_url() + "/v1/", "--upstream-key-file",
                                  key_file, "--model", "kavri-5=qwen2.5:7b"}});
  const test::TestUser ann = test::register_user(mapped.base_url(), "ann");
  const RawResponse response = send(mapped.base_url(), HttpMethod::Post, "/api/vireon",
                                    completion_body("hello there"), ann.cookie);
  // The scripted model server's own answer: an echo in several chunks.
  std::string reply;
  // "[DONE]" is a plain string, so is_object is checked before indexing "type".
  for (const Json& item : items(response.body)) {
    if (item.is_object() && item["type"] == "content")
      reply += item["delta"].get<std::string>();
  }
  // The scripted echo splits "You said: hello there" into several content chunks, and
  // concatenating them must rebuild it.
  EXPECT_EQ(reply, "You said: hello there");
  EXPECT_EQ(items(response.body).back(), "[DONE]");

  const auto requests = upstream.requests();
  // One completion must cause exactly one upstream request, with no retry.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], COMPLETIONS);
  // The file holds "sk-local-123\n", and the header must carry it without the trailing newline.
  EXPECT_EQ(ServiceProcess::header_values(requests[0], "authorization"),
            std::vector<std::string>{"Bearer sk-local-123"});
  // The whole body is compared, so app-only members such as conversationId or memory must not be
  // forwarded.
  EXPECT_EQ(parse_json(requests[0]["body"].get<std::string>()).value(),
            (Json{{"model", "qwen2.5:7b"},
                  {"stream", true},
                  {"messages",
                   {{{"role", "system"}, {"content", "Be brief."}},
                    {{"role", "user"}, {"content", "hello there"}}}}}));
  // The key is a secret: not in the log.
  EXPECT_EQ(mapped.log().find("sk-local-123"), std::string::npos);

  // An id without an entry goes to the default upstream model.
  send(mapped.base_url(), HttpMethod::Post, "/api/vireon", completion_body("x", "veka-3"),
       ann.cookie);
  // "veka-3" has no --model entry, so the second recorded request, at(1), must ask for the default
  // "llama3.2".
  EXPECT_EQ(parse_json(upstream.requests().at(1)["body"].get<std::string>()).value()["model"],
            "llama3.2");
}

TEST_F(CompletionsTest, UnreachableOrSilentUpstreamsGiveAnErrorNotAHang) {
  // Nothing listens on a port that was free a moment ago.
  std::string closed_url;
  {
    // gone is destroyed at the closing brace, so its port is no longer listening when nowhere
    // starts.
    ServiceProcess gone;
    closed_url = gone.base_url() + "/v1";
  }
  ServerProcess nowhere({.flags = {"--upstream", closed_url}});
  const std::vector<Json> refused =
      items(send(nowhere.base_url(), HttpMethod::Post, "/api/vireon", completion_body("hi")).body);
  // Two items: the error item and "[DONE]".
  ASSERT_EQ(refused.size(), 2u);
  const std::string message = refused[0]["message"];
  EXPECT_NE(message.find("Could not reach the model server at " + closed_url), std::string::npos)
      << message;
  // The message must also name the --upstream flag to check.
  EXPECT_NE(message.find("--upstream"), std::string::npos) << message;

  // A model server that accepts but never answers within the start limit.
  upstream.script({{"path", COMPLETIONS}, {"delay_ms", 30000}});
  const std::vector<Json> silent = items(complete().body);
  ASSERT_EQ(silent.size(), 2u);
  EXPECT_NE(
      silent[0]["message"].get<std::string>().find("did not start answering within 2 seconds"),
      std::string::npos)
      << silent[0];
}

TEST_F(CompletionsTest, TheUpstreamRequestEndsSoonAfterTheClientLeaves) {
  // 400 pieces 25 ms apart make about 10 seconds of stream, so the client leaves long before the
  // end.
  Json pieces = Json::array();
  for (int i = 0; i < 400; ++i)
    pieces.push_back(
        {{"data", chunk({{"content", "w" + std::to_string(i) + " "}})}, {"delay_ms", 25}});
  upstream.script({{"path", COMPLETIONS}, {"stream", pieces}});

  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = server.base_url() + "/api/vireon";
  request.json_body = completion_body("long answer please");
  std::string received;
  const auto client = make_http_client();
  // The piece callback returns false once "w3 " has arrived, which ends the client's read after a
  // few words.
  const auto ended = client->stream(
      request, [](const HttpHead&) {},
      [&](std::string_view piece) {
        received += piece;
        return received.find("w3 ") == std::string::npos;  // leave after a few words
      });
  ASSERT_TRUE(ended.has_value());
  const auto left_at = std::chrono::steady_clock::now();
  int clients_left = 0;
  // Polls the upstream's state every 20 ms for up to 5 s. The server must close its upstream
  // request within 1 s and log the outcome client_left.
  while (std::chrono::steady_clock::now() - left_at < std::chrono::seconds(5)) {
    clients_left = upstream.state()["clients_left"].get<int>();
    if (clients_left > 0)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto noticed = std::chrono::steady_clock::now() - left_at;
  EXPECT_EQ(clients_left, 1) << "the model server kept streaming to nobody";
  EXPECT_LT(noticed, std::chrono::seconds(1));
  EXPECT_NE(server.log().find("\"outcome\":\"client_left\""), std::string::npos);
}

TEST(CompletionsOverTls, TheUpstreamCertificateIsChecked) {
  test::TempDir folder;
  const auto [certificate, key] = test::make_self_signed_certificate(folder.path());
  // A self-signed certificate, so no system authority vouches for it.
  ServiceProcess upstream({.tls_cert = certificate, .tls_key = key});
  ASSERT_TRUE(upstream.base_url().starts_with("https://"));

  // Not signed by an authority the system trusts: refused, and said so.
  ServerProcess strict({.flags = {"--upstream", upstream.base_url() + "/v1"}});
  const std::vector<Json> refused =
      items(send(strict.base_url(), HttpMethod::Post, "/api/vireon", completion_body("hi")).body);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_NE(refused[0]["message"].get<std::string>().find("TLS"), std::string::npos) << refused[0];
  // The handshake fails before any request is sent, so the upstream records none.
  EXPECT_TRUE(upstream.requests().empty());

  // Trusted through the configured authority file: the stream comes through.
  ServerProcess trusting(
      {.flags = {"--upstream", upstream.base_url() + "/v1", "--upstream-ca-file", certificate}});
  const std::vector<Json> answered =
      items(send(trusting.base_url(), HttpMethod::Post, "/api/vireon", completion_body("hi")).body);
  ASSERT_FALSE(answered.empty());
  // The echo's first chunk is "You", from "You said: hi".
  EXPECT_EQ(answered.front(), content("You"));
  EXPECT_EQ(answered.back(), "[DONE]");
}

// Guests are capped at 2 completions an hour: the third is answered with 429 and the message
// below, while a registered user is still served at the cap. On the fixture server, each malformed
// body (an empty object, non-JSON, a message without content, an empty list) gets 400 with one
// shared message.
TEST_F(CompletionsTest, GuestsChatWithinALimitAndBadBodiesAreRefused) {
  ServerProcess limited(
      {.flags = {"--upstream", upstream.base_url() + "/v1", "--guest-completions-per-hour", "2"}});
  const auto guest = [&] {
    return send(limited.base_url(), HttpMethod::Post, "/api/vireon", completion_body("hi"));
  };
  EXPECT_EQ(guest().status, 200);
  EXPECT_EQ(guest().status, 200);
  const RawResponse third = guest();
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.json()["error"],
            "Guests can send 2 messages an hour on this server. Sign in to keep chatting.");
  const test::TestUser ann = test::register_user(limited.base_url(), "ann");
  EXPECT_EQ(
      send(limited.base_url(), HttpMethod::Post, "/api/vireon", completion_body("hi"), ann.cookie)
          .status,
      200);

  for (const std::string& body :
       {std::string("{}"), std::string("not json"),
        std::string(R"({"messages":[{"role":"user"}]})"), std::string(R"({"messages":[]})")}) {
    const RawResponse refused = send(server.base_url(), HttpMethod::Post, "/api/vireon", body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_EQ(refused.json()["error"],
              "The request needs a list of messages, each with a role and a content text.");
  }
}

}  // namespace
}  // namespace kw
