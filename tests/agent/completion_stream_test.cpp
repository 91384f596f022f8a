/*
 * Tests CompletionLines, which parses streamed completion lines, and stream_completion, which
 * makes the whole request against a scripted service. CompletionLines is fed raw pieces of the
 * reply. Each complete line starting with the data prefix is decoded, sent out as an agent event
 * and added to the reply that finish returns. The table cases fix which lines count, how splits
 * across pieces are joined, the length limit for one line and how an error item ends the stream.
 * The stream_completion cases check the wording of refusals and transport failures, stopping
 * mid-stream, and the session cookie.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "agent/completion_stream.h"
#include "agent_fixture.h"
#include "net/service_request.h"

namespace kw {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The conversationId is dropped so expected lines need not repeat the id given to the constructor.
// Payload keys print sorted, as the activity lines show.
std::vector<std::string> describe(const std::vector<test::RecordingEventSink::Event>& events) {
  std::vector<std::string> lines;
  for (const auto& event : events) {
    Json payload = event.payload;
    payload.erase("conversationId");
    lines.push_back(event.name + " " + write_json(payload));
  }
  return lines;
}

TEST(CompletionLines, HandlesEachCompleteLineOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    Lines events;
    std::string reply;
  };
  // In the first case the line after the done marker is still handled, and "data:" needs no space.
  // The text reaches 26 bytes: the first 10 ("Hello worl") go out as an event and the last 16 are
  // held until finish. An error item without a message is ignored, not an error. Upper-case DATA
  // is skipped, while spaces around a line are trimmed. A tool block stays in the reply but is
  // left out of the events.
  const Case cases[] = {
      {"crlf and done marker",
       {"data: {\"type\":\"content\",\"delta\":\"Hello\"}\r\n\r\ndata: [DONE]\r\n",
        "data:{\"type\":\"content\",\"delta\":\" world, and more text\"}\r\n"},
       // Sixteen bytes are held back until the end.
       {"agent:content {\"delta\":\"Hello worl\"}",
        "agent:content {\"delta\":\"d, and more text\"}"},
       "Hello world, and more text"},
      {"line and character split across pieces",
       {"data: {\"type\":\"content\",\"de", "lta\":\"caf\xC3", "\xA9\"}\n"},
       {"agent:content {\"delta\":\"caf\xC3\xA9\"}"},
       "caf\xC3\xA9"},
      {"last line without a line feed is not handled",
       {"data: {\"type\":\"content\",\"delta\":\"a\"}\ndata: "
        "{\"type\":\"content\",\"delta\":\"b\"}"},
       {"agent:content {\"delta\":\"a\"}"},
       "a"},
      {"thinking and activity",
       {"data: {\"type\":\"thinking\",\"delta\":\" hmm \"}\n",
        "data: {\"type\":\"activity\",\"id\":\"w1\",\"tool\":\"web_search\",\"args\":{\"q\":1}}\n",
        "data: "
        "{\"type\":\"activity\",\"id\":\"w1\",\"status\":\"done\",\"result\":{\"hits\":2}}\n"},
       {"agent:thinking {\"delta\":\" hmm \"}",
        "agent:activity "
        "{\"args\":{\"q\":1},\"id\":\"w1\",\"result\":null,\"status\":\"running\",\"tool\":\"web_"
        "search\"}",
        "agent:activity "
        "{\"args\":null,\"id\":\"w1\",\"result\":{\"hits\":2},\"status\":\"done\",\"tool\":null}"},
       ""},
      {"lines that are ignored",
       {"event: ping\n", ": comment\n", "data:\n", "data: not json\n", "data: [1,2]\n",
        "data: {\"type\":5}\n", "data: {\"type\":\"content\",\"delta\":7}\n",
        "data: {\"type\":\"error\"}\n", "data: {\"type\":\"other\"}\n",
        "DATA: {\"type\":\"content\",\"delta\":\"x\"}\n",
        "   data: {\"type\":\"content\",\"delta\":\"kept\"}   \n"},
       {"agent:content {\"delta\":\"kept\"}"},
       "kept"},
      {"a hidden tool block",
       {"data: "
        "{\"type\":\"content\",\"delta\":\"Look:\\n```kestrova-tool\\n{\\\"tool\\\":\\\"list_"
        "dir\\\"}\\n```\"}\n"},
       {"agent:content {\"delta\":\"Look:\\n\"}"},
       "Look:\n```kestrova-tool\n{\"tool\":\"list_dir\"}\n```"},
  };
  // Each case gets a fresh sink and parser. Every piece must be accepted, and then both the reply
  // from finish and the emitted events are checked.
  for (const Case& item : cases) {
    test::RecordingEventSink events;
    CompletionLines lines(events, "c");
    for (const std::string& piece : item.pieces)
      ASSERT_TRUE(lines.feed(piece)) << item.name;
    EXPECT_EQ(lines.finish(), item.reply) << item.name;
    EXPECT_EQ(describe(events.events()), item.events) << item.name;
  }
}

TEST(CompletionLines, AnErrorItemEndsTheStreamAndReleasesNothingHeld) {
  test::RecordingEventSink events;
  CompletionLines lines(events, "c");
  // The error item makes feed fail with its message, and the line after it is never handled.
  // "short" is five bytes, all still inside the 16 held back, so no event goes out.
  EXPECT_EQ(lines.feed("data: {\"type\":\"content\",\"delta\":\"short\"}\n"
                       "data: {\"type\":\"error\",\"message\":\"Quota exceeded\"}\n"
                       "data: {\"type\":\"content\",\"delta\":\"never\"}\n"),
            fail("Quota exceeded"));
  EXPECT_TRUE(events.events().empty());  // "short" was still held back
}

// One line must not hold the whole reply in memory while its line feed never
// comes; a line of up to 8 MB is still an ordinary line, however it arrives.
TEST(CompletionLines, ALineLongerThan8MBEndsTheStream) {
  const std::string prefix = "data: {\"type\":\"content\",\"delta\":\"";
  const std::string suffix = "\"}";
  // Builds a data line of exactly `length` bytes by filling the delta with the a's that are left
  // once prefix and suffix are counted.
  const auto line_of = [&](std::size_t length) {
    return prefix + std::string(length - prefix.size() - suffix.size(), 'a') + suffix;
  };
  struct Case {
    std::size_t length;
    bool ends_the_line;
    std::size_t piece;
    bool fails;
  };
  // A line of exactly MAX_LINE_BYTES passes whether it comes in 16384-byte pieces or in one piece
  // larger than the limit. One byte more fails whether or not it ends in a line feed, including
  // when it arrives in one piece.
  const Case cases[] = {
      {MAX_LINE_BYTES, true, 16384, false},
      {MAX_LINE_BYTES, true, MAX_LINE_BYTES + 1, false},
      {MAX_LINE_BYTES, false, 16384, false},
      {MAX_LINE_BYTES + 1, true, 16384, true},
      {MAX_LINE_BYTES + 1, true, MAX_LINE_BYTES + 2, true},
      {MAX_LINE_BYTES + 1, false, 16384, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.ends_the_line ? " with" : " without") +
                 " a line feed, in pieces of " + std::to_string(c.piece));
    test::RecordingEventSink events;
    CompletionLines lines(events, "c");
    const std::string body = line_of(c.length) + (c.ends_the_line ? "\n" : "");
    Result<void> fed;
    // The loop stops at the first failed feed, so fed ends up holding that failure.
    for (std::size_t at = 0; at < body.size() && fed; at += c.piece)
      fed = lines.feed(std::string_view(body).substr(at, c.piece));
    if (c.fails) {
      // When every feed passes, "fed" is compared instead, so a missing failure shows up as a
      // mismatch.
      EXPECT_EQ(fed ? std::string("fed") : fed.error(), LINE_TOO_LONG_TEXT);
      continue;
    }
    ASSERT_TRUE(fed) << fed.error();
    const std::string reply = lines.finish();
    // Without a line feed the line is never handled and the reply is empty; with one, the reply is
    // just the a's.
    EXPECT_EQ(reply.size(), c.ends_the_line ? c.length - prefix.size() - suffix.size() : 0);
  }
}

// The completion request against the scripted service: refusals, transport
// failures, broken streams and stop requests.
TEST(StreamCompletion, RefusalsAndFailuresAreWorded) {
  const std::string plain300(300, 'p');
  struct Case {
    const char* name;
    Json script;
    std::string error;
  };
  // Messages start with the code and its reason phrase. After that comes the JSON error string, a
  // generic text for HTML or empty bodies, at most 200 bytes of a plain body (white space kept),
  // or the whole JSON when error is not a string. A dropped stream, or a 200 body with one line
  // past the limit, reads as an interrupted stream. Only the start of each message is compared.
  const Case cases[] = {
      {"json error",
       {{"status", 401}, {"json", {{"error", "Session expired"}}}},
       "401 Unauthorized: Session expired"},
      {"html page",
       {{"status", 502}, {"body", "  <html><body>bad</body></html>"}},
       "502 Bad Gateway: The server hit an internal error."},
      {"empty body",
       {{"status", 503}},
       "503 Service Unavailable: The server hit an internal error."},
      {"long plain body",
       {{"status", 500}, {"body", plain300}},
       "500 Internal Server Error: " + plain300.substr(0, 200)},
      {"white space body", {{"status", 500}, {"body", " \n "}}, "500 Internal Server Error:  \n "},
      {"error not a string",
       {{"status", 400}, {"json", {{"error", 3}}}},
       "400 Bad Request: {\"error\":3}"},
      {"unknown code", {{"status", 599}, {"body", "odd"}}, "599 <unknown status code>: odd"},
      {"dropped stream",
       {{"stream", {{{"data", {{"type", "content"}, {"delta", "partial"}}}}}}, {"end", "drop"}},
       "Stream interrupted: "},
      {"endless line",
       {{"status", 200}, {"body", std::string(MAX_LINE_BYTES + 100, 'x')}},
       "Stream interrupted: a line of the reply is longer than 8 MB"},
  };
  for (const Case& item : cases) {
    test::AgentApp agent;
    Json script = item.script;
    script["path"] = "/api/vireon";
    agent.service().script(script);
    const auto result =
        stream_completion(agent.state(), agent.app().events(),
                          {"c", {{"user", "hi"}}, "chat", "m", {}}, [] { return false; });
    ASSERT_FALSE(result) << item.name;
    EXPECT_TRUE(result.error().starts_with(item.error)) << item.name << ": " << result.error();
  }

  test::AgentApp agent;
  (*agent.state().settings.lock())->base_url = "http://127.0.0.1:9";
  const auto unreachable = stream_completion(agent.state(), agent.app().events(),
                                             {"c", {}, "chat", "m", {}}, [] { return false; });
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("Could not reach Kestrova: ")) << unreachable.error();
}

TEST(StreamCompletion, AStopRequestEndsTheStreamWithTheTextSoFar) {
  test::AgentApp agent;
  // The first delta comes at once. The second waits 300 ms and the stream then hangs, while the
  // stopper sets stop at 100 ms, between the two.
  agent.service().script(
      {{"path", "/api/vireon"},
       {"stream",
        {{{"data", {{"type", "content"}, {"delta", "The first part of the answer. "}}}},
         {{"data", {{"type", "content"}, {"delta", "never shown"}}}, {"delay_ms", 300}}}},
       {"end", "hang"}});
  std::atomic<bool> stop = false;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop = true;
  });
  const auto result = stream_completion(agent.state(), agent.app().events(),
                                        {"c", {}, "chat", "m", {}}, [&] { return stop.load(); });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "The first part of the answer. ");
  std::string shown;
  // The content events add up to the whole result, so the bytes held back were released when the
  // stop ended the stream.
  for (const auto& event : agent.events("agent:content"))
    shown += event.payload["delta"].get<std::string>();
  EXPECT_EQ(shown, "The first part of the answer. ");
}

TEST(StreamCompletion, SendsTheCookieWhenSignedIn) {
  test::AgentApp agent;
  (*agent.state().session.lock())->token = "tok123";
  (*agent.state().session.lock())->origin = current_base_url(agent.state());
  ASSERT_TRUE(stream_completion(agent.state(), agent.app().events(),
                                {"c", {{"user", "hi"}}, "chat", "m", {}}, [] { return false; }));
  const auto requests = agent.service().requests();
  ASSERT_EQ(requests.size(), 1u);
  // Exactly one request is made, a POST, carrying the token as a single auth_token cookie.
  EXPECT_EQ(test::ServiceProcess::header_values(requests[0], "cookie"),
            std::vector<std::string>{"auth_token=tok123"});
  EXPECT_EQ(requests[0]["method"], "POST");
}

}  // namespace
}  // namespace kw
