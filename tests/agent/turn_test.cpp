/*
 * Runs whole agent turns through the app's send_message command against a scripted completion
 * service. Each test scripts one or more streamed replies, sends a message, and then checks the
 * ordered event lines, the request bodies and the effect on a temporary folder. Tool blocks run
 * between requests, and their results go back as a user message. Permission prompts are answered
 * from a helper thread, and stop requests come from another thread while the blocking call runs.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "agent/prompt.h"
#include "agent_fixture.h"

namespace kw {
namespace {

using namespace std::chrono_literals;
using test::AgentApp;
using test::reply_stream;
using test::send_arguments;
using test::tool_block;
using Lines = std::vector<std::string>;

TEST(Turn, AReplyWithoutBlocksStreamsAndEnds) {
  AgentApp agent;
  agent.service().script(reply_stream({"Hello", " there, ", "this is a plain answer."}));
  Json arguments = send_arguments("c1", "work", "hi");
  // Browse is sent as null, and the body below shows it as false. Reason passes through as true.
  // The other flags in the body are the defaults for a send with only these options.
  arguments["options"] = {{"reason", true}, {"browse", nullptr}};
  EXPECT_EQ(agent.call("send_message", arguments), Json(nullptr));

  // Text is held back 16 bytes until the end, then released whole.
  std::string shown;
  for (const auto& event : agent.events("agent:content"))
    shown += event.payload["delta"].get<std::string>();
  EXPECT_EQ(shown, "Hello there, this is a plain answer.");
  EXPECT_EQ(agent.event_lines().back(), "done");
  for (const auto& event : agent.app().events().events())
    EXPECT_EQ(event.payload["conversationId"], "c1");

  // The body's bytes: keys in order, no white space, the prompt first.
  const auto requests = agent.service().requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string body = requests[0]["body"];
  // The body is checked as bytes: keys in alphabetical order and no white space. The page "work"
  // goes out as "page":"agent", the mode word, not the page name.
  EXPECT_TRUE(
      body.starts_with(R"({"browse":false,"code":false,"conversationId":"c1","memory":true,)"
                       R"("messages":[{"content":"You are Kestrova Work, running as a native )"))
      << body.substr(0, 200);
  EXPECT_TRUE(body.ends_with(R"({"content":"hi","role":"user"}],"mode":"kavri-5","page":"agent",)"
                             R"("pastChats":true,"reason":true,"sandbox":false})"))
      << body.substr(body.size() - 200);
  const Json parsed = Json::parse(body);
  // No folder was set, so the first message equals the prompt with no working folder.
  EXPECT_EQ(parsed["messages"][0]["content"], system_prompt("agent", std::nullopt));
  EXPECT_EQ(parsed["messages"][1], Json({{"content", priming_reply()}, {"role", "assistant"}}));
  EXPECT_EQ(test::ServiceProcess::header_values(requests[0], "content-type"),
            std::vector<std::string>{"application/json"});
}

TEST(Turn, AReadFileBlockRunsAndItsResultGoesBack) {
  AgentApp agent;
  test::TempDir folder;
  test::write_file(folder / "notes.txt", "line one\n");
  ASSERT_TRUE(agent.call("set_workspace", {{"page", "code"}, {"path", folder.path()}}));
  const std::string reply =
      "Reading it.\n" + tool_block("read_file", {{"path", "notes.txt"}}) + "\n";
  agent.service().script({reply_stream({reply}), reply_stream({"It says line one."})});

  EXPECT_EQ(agent.call("send_message", send_arguments("c2", "code", "what is in notes?")),
            Json(nullptr));
  // The text before the block and the newline after it arrive as separate content events. "It says
  // line one." is 17 bytes, so the 16-byte hold-back releases only "I" until the end.
  EXPECT_EQ(agent.event_lines(),
            (Lines{"content Reading it.\n", "content \n", "tool running read_file",
                   "tool done read_file", "content I", "content t says line one.", "done"}));
  const auto tools = agent.events("agent:tool");
  EXPECT_EQ(tools[0].payload["id"], tools[1].payload["id"]);
  EXPECT_EQ(tools[0].payload["description"], "Read notes.txt");
  EXPECT_EQ(tools[0].payload["args"], Json({{"path", "notes.txt"}}));
  // A read_file result is the absolute path, a colon and newline, then the file's content.
  EXPECT_EQ(tools[1].payload["result"], folder / "notes.txt" + ":\nline one\n");

  const auto bodies = agent.completion_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const Json& messages = bodies[1]["messages"];
  // The five messages are: prompt, priming reply, question, the assistant reply with its tool
  // block left in, and the tool results as a user message.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[3], Json({{"content", reply}, {"role", "assistant"}}));
  EXPECT_EQ(messages[4]["role"], "user");
  EXPECT_EQ(messages[4]["content"], "Tool results:\n\n[read_file result]\n" +
                                        tools[1].payload["result"].get<std::string>() +
                                        "\n\nContinue.");
  // This time the page is "code", which also goes out as "code".
  EXPECT_EQ(bodies[1]["page"], "code");
}

// Answers every permission request of the turn with the next decision.
std::jthread answer_permissions(AgentApp& agent, std::vector<std::string> decisions) {
  // Events are polled every millisecond, and the request with the same index is answered with the
  // matching decision. The jthread's destructor asks it to stop and joins it, which ends the loop
  // if fewer requests come than there are decisions.
  return std::jthread([&agent, decisions](std::stop_token stop) {
    std::size_t answered = 0;
    while (answered < decisions.size() && !stop.stop_requested()) {
      const auto asked = agent.events("agent:permission");
      if (asked.size() > answered) {
        agent.app().dispatch("resolve_permission",
                             {{"requestId", asked[answered].payload["requestId"]},
                              {"decision", decisions[answered]}},
                             [](Result<Json>) {});
        ++answered;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
}

TEST(Turn, WritesAskFirstAndFollowTheDecision) {
  struct Case {
    std::string decision;
    Lines expected;
    bool written;
  };
  // "always" also stores a grant that list_permissions reports. Any decision other than allow or
  // always, such as "maybe", counts as a denial.
  const Case cases[] = {
      {"allow",
       {"tool running write_file", "permission write_file", "tool done write_file", "done"},
       true},
      {"always",
       {"tool running write_file", "permission write_file", "tool done write_file", "done"},
       true},
      {"deny",
       {"tool running write_file", "permission write_file", "tool denied write_file", "done"},
       false},
      {"maybe",
       {"tool running write_file", "permission write_file", "tool denied write_file", "done"},
       false},
  };
  for (const Case& item : cases) {
    AgentApp agent;
    test::TempDir folder;
    ASSERT_TRUE(agent.call("set_workspace", {{"page", "work"}, {"path", folder.path()}}));
    agent.service().script(
        {reply_stream({tool_block("write_file", {{"path", "out.txt"}, {"content", "hi"}})}),
         reply_stream({""})});
    // The thread is kept alive in a variable so it keeps answering while send_message blocks. A
    // discarded temporary would be joined at once.
    const auto answering = answer_permissions(agent, {item.decision});
    EXPECT_EQ(agent.call("send_message", send_arguments("c3", "work", "write it")), Json(nullptr));
    EXPECT_EQ(agent.event_lines(), item.expected) << item.decision;
    EXPECT_EQ(std::filesystem::exists(folder / "out.txt"), item.written) << item.decision;

    const auto tools = agent.events("agent:tool");
    const auto asked = agent.events("agent:permission");
    // The permission request reuses the tool call's id as its requestId.
    EXPECT_EQ(asked[0].payload["requestId"], tools[0].payload["id"]);
    EXPECT_EQ(asked[0].payload["description"], "Write to out.txt");
    // The last message of the second request carries the tool results or the decline notice.
    const std::string results = agent.completion_bodies()[1]["messages"].back()["content"];
    if (item.written) {
      EXPECT_TRUE(results.starts_with("Tool results:\n\n[write_file result]\n")) << results;
    } else {
      EXPECT_EQ(tools[1].payload["result"], "Declined by the user.");
      EXPECT_EQ(
          results,
          "Tool results:\n\n[write_file] The user declined this action. Do not retry it; suggest "
          "another approach or ask what they'd prefer.\n\nContinue.");
    }
    EXPECT_EQ(agent.call("list_permissions"),
              item.decision == "always" ? Json({"write_file"}) : Json::array());
  }
}

TEST(Turn, UnansweredPermissionIsDeclinedWhenTheWaitEnds) {
  // The first limit is the 50 ms wait for a permission answer. With no answer, run_command is
  // denied, the turn goes on with list_dir, and x is never created.
  AgentApp agent(TurnLimits{50ms, COMMAND_TIME_LIMIT});
  test::TempDir folder;
  ASSERT_TRUE(agent.call("set_workspace", {{"page", "work"}, {"path", folder.path()}}));
  agent.service().script({reply_stream({tool_block("run_command", {{"command", "touch x"}}) +
                                        tool_block("list_dir", Json::object())}),
                          reply_stream({"ok"})});
  EXPECT_EQ(agent.call("send_message", send_arguments("c4", "work", "go")), Json(nullptr));
  EXPECT_EQ(agent.event_lines(),
            (Lines{"tool running run_command", "permission run_command", "tool denied run_command",
                   "tool running list_dir", "tool done list_dir", "content ok", "done"}));
  EXPECT_FALSE(std::filesystem::exists(folder / "x"));
}

TEST(Turn, TheBudgetEndsAfterTwelveCyclesAndOneLastRequest) {
  AgentApp agent;
  test::TempDir folder;
  ASSERT_TRUE(agent.call("set_workspace", {{"page", "work"}, {"path", folder.path()}}));
  agent.service().script(
      reply_stream({"Again.\n" + tool_block("list_dir", Json::object())}, /*repeat=*/true));
  EXPECT_EQ(agent.call("send_message", send_arguments("c5", "work", "loop")), Json(nullptr));

  const auto bodies = agent.completion_bodies();
  // A repeating reply keeps asking for list_dir. After twelve rounds of tool calls, a thirteenth
  // request goes out with BUDGET_MESSAGE appended, and its reply is not acted on.
  ASSERT_EQ(bodies.size(), 13u);
  EXPECT_EQ(agent.events("agent:tool").size(), 24u);  // running and done for twelve calls
  const Json& last = bodies[12]["messages"];
  EXPECT_EQ(last.back(), Json({{"content", BUDGET_MESSAGE}, {"role", "user"}}));
  EXPECT_TRUE(last[last.size() - 2]["content"].get<std::string>().starts_with("Tool results:"));
  // 28 messages: prompt and priming reply (2), the question (1), an assistant reply and a results
  // message for each of the 12 rounds (24), and the budget message (1).
  EXPECT_EQ(last.size(), 2u + 1u + 12u * 2u + 1u);
  EXPECT_EQ(agent.event_lines().back(), "done");
}

TEST(Turn, StopDuringTheSecondOfThreeCallsEndsBeforeTheNextRequest) {
  AgentApp agent;
  test::TempDir folder;
  ASSERT_TRUE(agent.call("set_workspace", {{"page", "work"}, {"path", folder.path()}}));
  // The stored grant lets the sleep command run without a prompt, so no permission line appears in
  // the events.
  agent.permissions().add_grant("run_command:sleep");
  agent.service().script(reply_stream({tool_block("list_dir", Json::object()) +
                                       tool_block("run_command", {{"command", "sleep 0.3"}}) +
                                       tool_block("list_dir", Json::object())}));
  // The stop arrives while run_command sleeps. That call still finishes, but the third block never
  // runs and no second request is sent.
  std::jthread stopper([&] {
    if (agent.wait_for_event([](const auto& event) {
          return event.name == "agent:tool" && event.payload["tool"] == "run_command";
        })) {
      agent.app().dispatch("stop_generation", {{"conversationId", "c6"}}, [](Result<Json>) {});
    }
  });
  EXPECT_EQ(agent.call("send_message", send_arguments("c6", "work", "go")), Json(nullptr));
  EXPECT_EQ(agent.event_lines(),
            (Lines{"tool running list_dir", "tool done list_dir", "tool running run_command",
                   "tool done run_command", "done"}));
  EXPECT_EQ(agent.completion_bodies().size(), 1u);

  // The old request does not stop the next turn of the conversation.
  agent.service().script(reply_stream({"fresh answer"}));
  // The next turn of c6 sends a fresh request, because a stop request is cleared when a new turn
  // of the conversation begins.
  EXPECT_EQ(agent.call("send_message", send_arguments("c6", "work", "again")), Json(nullptr));
  EXPECT_EQ(agent.completion_bodies().size(), 2u);
}

TEST(Turn, StopWhileStreamingSkipsTheCallsOfThatReply) {
  AgentApp agent;
  test::TempDir folder;
  ASSERT_TRUE(agent.call("set_workspace", {{"page", "work"}, {"path", folder.path()}}));
  const Json block = {{"type", "content"},
                      {"delta", "Listing.\n" + tool_block("list_dir", Json::object())}};
  // The first chunk holds the text and the block. "late" follows 400 ms later, by which time the
  // stopper (first request seen, plus 100 ms) has stopped the turn, so neither "late" nor the
  // list_dir call happens.
  agent.service().script(
      {{"path", "/api/vireon"},
       {"stream",
        {{{"data", block}},
         {{"data", {{"type", "content"}, {"delta", "late"}}}, {"delay_ms", 400}}}}});
  std::jthread stopper([&] {
    for (int i = 0; i < 5000 && agent.completion_bodies().empty(); ++i)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    agent.app().dispatch("stop_generation", {{"conversationId", "c7"}}, [](Result<Json>) {});
  });
  EXPECT_EQ(agent.call("send_message", send_arguments("c7", "work", "go")), Json(nullptr));
  EXPECT_EQ(agent.event_lines(), (Lines{"content Listing.\n", "done"}));
  EXPECT_EQ(agent.completion_bodies().size(), 1u);
}

// A service that goes silent in the middle of the body never brings the next
// arrival, so the stop must also be noticed while nothing arrives.
TEST(Turn, StopEndsATurnWhoseServiceWentSilentMidBody) {
  AgentApp agent;
  test::TempDir folder;
  ASSERT_TRUE(agent.call("set_workspace", {{"page", "work"}, {"path", folder.path()}}));
  const Json block = {{"type", "content"},
                      {"delta", "Listing.\n" + tool_block("list_dir", Json::object())}};
  // The service sends one chunk and then hangs with the body open. The stop fires after the first
  // content event, and the turn must still end.
  agent.service().script(
      {{"path", "/api/vireon"}, {"stream", {{{"data", block}}}}, {"end", "hang"}});
  std::jthread stopper([&] {
    if (agent.wait_for_event([](const auto& event) { return event.name == "agent:content"; })) {
      agent.app().dispatch("stop_generation", {{"conversationId", "c7h"}}, [](Result<Json>) {});
    }
  });
  EXPECT_EQ(agent.call("send_message", send_arguments("c7h", "work", "go")), Json(nullptr));
  EXPECT_EQ(agent.event_lines(), (Lines{"content Listing.\n", "done"}));
  EXPECT_EQ(agent.completion_bodies().size(), 1u);
}

TEST(Turn, AFailedCompletionIsReportedAndFailsTheCommand) {
  AgentApp agent;
  agent.service().script(
      {{"path", "/api/vireon"}, {"status", 500}, {"json", {{"error", "Model overloaded"}}}});
  // A 500 reply fails the command with the status text and the service's error message. The same
  // text is sent as an error event before done.
  EXPECT_EQ(agent.call("send_message", send_arguments("c8", "chat", "hi")),
            fail("500 Internal Server Error: Model overloaded"));
  EXPECT_EQ(agent.event_lines(),
            (Lines{"error 500 Internal Server Error: Model overloaded", "done"}));

  // No argument error produces any event.
  AgentApp other;
  // A send with arguments missing fails before any turn starts, so no events at all are emitted.
  EXPECT_FALSE(other.call("send_message", {{"conversationId", "c9"}}));
  EXPECT_TRUE(other.event_lines().empty());
}

TEST(Turn, UnknownToolsRunWithoutAskingAndFail) {
  AgentApp agent;
  // An unknown tool gets no permission prompt. Its error result goes back to the service, and the
  // turn continues with the next reply.
  agent.service().script(
      {reply_stream({tool_block("delete", {{"path", "/"}})}), reply_stream({"sorry"})});
  EXPECT_EQ(agent.call("send_message", send_arguments("c10", "chat", "x")), Json(nullptr));
  EXPECT_EQ(agent.event_lines(),
            (Lines{"tool running delete", "tool error delete", "content sorry", "done"}));
  const auto tools = agent.events("agent:tool");
  EXPECT_EQ(tools[0].payload["description"], "Run delete");
  EXPECT_EQ(tools[1].payload["result"], "Error: Unknown tool `delete`.");
}

TEST(Turn, TurnsOfDifferentConversationsRunAtOnce) {
  AgentApp agent;
  agent.service().script(
      {{"path", "/api/vireon"},
       {"stream", {{{"data", {{"type", "content"}, {"delta", "slow"}}}, {"delay_ms", 600}}}}});
  // The first conversation's only chunk is delayed 600 ms, and the loop waits until its request
  // has been sent.
  auto slow = std::async(std::launch::async, [&] {
    return agent.call("send_message", send_arguments("a", "chat", "1"));
  });
  for (int i = 0; i < 5000 && agent.completion_bodies().empty(); ++i)
    std::this_thread::sleep_for(1ms);
  // The default stream answers the second conversation while the first waits.
  EXPECT_EQ(agent.call("send_message", send_arguments("b", "chat", "2")), Json(nullptr));
  // The slow call is still running after the second conversation has finished, so b did not wait
  // for a.
  EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(slow.get(), Json(nullptr));
}

TEST(Turn, ThePermissionRequestShowsTheChangeOrWhyItWouldFail) {
  AgentApp agent;
  test::TempDir folder;
  test::write_file(folder / "a.txt", "one\ntwo\n");
  ASSERT_TRUE(agent.call("set_workspace", {{"page", "work"}, {"path", folder.path()}}));
  agent.service().script(
      {reply_stream(
           {tool_block("edit_file", {{"path", "a.txt"}, {"old_text", "two"}, {"new_text", "2"}}) +
            tool_block("edit_file", {{"path", "a.txt"}, {"old_text", "three"}, {"new_text", "3"}}) +
            tool_block("run_command", {{"command", "true"}})}),
       reply_stream({""})});
  const auto answering = answer_permissions(agent, {"allow", "allow", "deny"});
  EXPECT_EQ(agent.call("send_message", send_arguments("c9", "work", "edit")), Json(nullptr));

  const auto asked = agent.events("agent:permission");
  ASSERT_EQ(asked.size(), 3u);
  // The first edit's request carries a unified diff of the change.
  EXPECT_EQ(asked[0].payload["diff"],
            "--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+2\n");
  EXPECT_FALSE(asked[0].payload.contains("previewError"));
  // The failing call still asks, and shows the very error the tool then gives.
  const auto tools = agent.events("agent:tool");
  // The events go running and done for the first edit, then running and error for the second, so
  // index 3 is the second edit's error event. Its missing "three" text gives a previewError that
  // matches the tool's result after "Error: ".
  const Json& failed = tools[3].payload;
  ASSERT_EQ(failed["status"], "error");
  EXPECT_EQ("Error: " + asked[1].payload["previewError"].get<std::string>(), failed["result"]);
  EXPECT_FALSE(asked[1].payload.contains("diff"));
  EXPECT_FALSE(asked[2].payload.contains("diff"));
  EXPECT_FALSE(asked[2].payload.contains("previewError"));
  // Only the first edit reached the file. The second failed, and run_command was denied.
  EXPECT_EQ(test::read_file(folder / "a.txt"), "one\n2\n");
}

TEST(Turn, ChangesOfATurnCanBeUndoneTogether) {
  AgentApp agent;
  test::TempDir folder;
  test::write_file(folder / "a.txt", "one\n");
  ASSERT_TRUE(agent.call("set_workspace", {{"page", "work"}, {"path", folder.path()}}));
  agent.service().script(
      {reply_stream(
           {tool_block("edit_file", {{"path", "a.txt"}, {"old_text", "one"}, {"new_text", "1"}}) +
            tool_block("write_file", {{"path", "new/b.txt"}, {"content", "b"}})}),
       reply_stream({""})});
  const auto answering = answer_permissions(agent, {"allow", "allow"});
  EXPECT_EQ(agent.call("send_message", send_arguments("c10", "work", "edit")), Json(nullptr));
  ASSERT_EQ(test::read_file(folder / "a.txt"), "1\n");
  ASSERT_EQ(test::read_file(folder / "new/b.txt"), "b");

  // The ids of both done events are collected. Undoing them together restores a.txt and removes
  // the file created by write_file.
  Json ids = Json::array();
  for (const auto& event : agent.events("agent:tool")) {
    if (event.payload["status"] == "done")
      ids.push_back(event.payload["id"]);
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(agent.call("undo_tool_calls", {{"ids", ids}}), Json(nullptr));
  EXPECT_EQ(test::read_file(folder / "a.txt"), "one\n");
  EXPECT_FALSE(std::filesystem::exists(folder / "new/b.txt"));
}

}  // namespace
}  // namespace kw
