// History sync and memories: what the application uploads comes back as it
// reads it, within the same limits, and one user never reaches another's.

#include <gtest/gtest.h>

#include "server_process.h"

namespace kw {
namespace {

using test::RawResponse;
using test::send;
using test::ServerOptions;
using test::ServerProcess;

// Two ids that differ in one group. B is written in upper-case hex, and uploads accept it as UUID
// form too.
constexpr const char* CONVERSATION_A = "0b1e3c1a-1111-4222-8333-944455556666";
constexpr const char* CONVERSATION_B = "0B1E3C1A-2222-4222-8333-944455556666";

// One message as the app stores it; the role defaults to "user".
Json message(const std::string& id, const std::string& content, std::int64_t timestamp,
             const std::string& role = "user") {
  return Json{{"id", id}, {"role", role}, {"content", content}, {"timestamp", timestamp}};
}

RawResponse upload(const ServerProcess& server, const std::string& cookie,
                   const std::vector<Json>& conversations) {
  // Sends a batch wrapped as {"conversations": [...]}.
  return send(server.base_url(), HttpMethod::Post, "/api/chat/sync",
              write_json({{"conversations", Json(conversations)}}), cookie);
}

Json history(const ServerProcess& server, const std::string& cookie) {
  const RawResponse response =
      send(server.base_url(), HttpMethod::Get, "/api/chat/history", {}, cookie);
  // The status is checked without stopping, so a failure reports the body and the test still sees
  // whatever came back.
  EXPECT_EQ(response.status, 200) << response.body;
  return response.json()["conversations"];
}

TEST(History, UploadsComeBackAsTheAppReadsThemAndReplaceByID) {
  ServerProcess server;
  const test::TestUser ann = test::register_user(server.base_url(), "ann");
  const Json first{{"id", CONVERSATION_A},
                   {"title", "Fix the tests"},
                   {"createdAt", 1000},
                   {"messages",
                    {message("m1", "Why does it fail?", 1100),
                     message("m2", "Because of the path.", 1200, "assistant")}}};
  const Json second{{"id", CONVERSATION_B},
                    {"title", ""},
                    {"createdAt", 5000},
                    {"messages", {message("n1", "Hello", 5100)}}};
  ASSERT_EQ(upload(server, ann.cookie, {first, second}).status, 200);

  // The order is newest first by updatedAt. B's last message is at 5100 and A's at 1200, so B
  // comes first. B's empty title is returned as "New Chat", and updatedAt is derived from the last
  // message, not uploaded.
  const Json stored = history(server, ann.cookie);
  ASSERT_EQ(stored.size(), 2u);
  // Newest first; the time of the last message is the conversation's time.
  EXPECT_EQ(stored[0], (Json{{"id", CONVERSATION_B},
                             {"title", "New Chat"},
                             {"createdAt", 5000},
                             {"updatedAt", 5100},
                             {"messages", {message("n1", "Hello", 5100)}}}));
  EXPECT_EQ(stored[1]["id"], CONVERSATION_A);
  EXPECT_EQ(stored[1]["updatedAt"], 1200);
  EXPECT_EQ(stored[1]["messages"], first["messages"]);

  // The same id again replaces the record rather than adding one.
  Json changed = first;
  changed["title"] = "Fixed";
  // The new message at 9000 makes A's updatedAt 9000, which moves A ahead of B; that is why
  // after[0] is A.
  changed["messages"].push_back(message("m3", "Thanks", 9000));
  ASSERT_EQ(upload(server, ann.cookie, {changed}).status, 200);
  const Json after = history(server, ann.cookie);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0]["title"], "Fixed");
  EXPECT_EQ(after[0]["messages"].size(), 3u);

  // A DELETE with {"id": ...} removes that one conversation.
  const RawResponse deleted = send(server.base_url(), HttpMethod::Delete, "/api/chat/sync",
                                   write_json({{"id", CONVERSATION_A}}), ann.cookie);
  EXPECT_EQ(deleted.status, 200);
  ASSERT_EQ(history(server, ann.cookie).size(), 1u);
  EXPECT_EQ(history(server, ann.cookie)[0]["id"], CONVERSATION_B);
}

TEST(History, TheAppsLimitsAreAppliedAgain) {
  ServerProcess server;
  const test::TestUser ann = test::register_user(server.base_url(), "ann");

  Json many = Json::array();
  // Sent: 450 numbered messages, then a whitespace-only one, one with numeric content, and the
  // long one, 453 in all. The blank and non-text ones are dropped, leaving 451. Only the last 400
  // are kept, so the first kept is index 451 - 400 = 51, "m51".
  for (int i = 0; i < 450; ++i)
    many.push_back(message("m" + std::to_string(i), "text " + std::to_string(i), 100 + i));
  many.push_back(message("blank", " \n\t ", 900));
  many.push_back(Json{{"id", "not text"}, {"role", "user"}, {"content", 42}, {"timestamp", 901}});
  // 199 units of "a", then a character that takes two units: cut before it.
  const std::string title = std::string(199, 'a') + "\xF0\x9F\x98\x80" + "tail";
  const std::string long_content = std::string(200'000, 'b') + "over";
  many.push_back(message("long", long_content, 950));
  ASSERT_EQ(
      upload(server, ann.cookie,
             {Json{{"id", CONVERSATION_A}, {"title", title}, {"createdAt", 1}, {"messages", many}}})
          .status,
      200);
  const Json stored = history(server, ann.cookie).at(0);
  EXPECT_EQ(stored["title"], std::string(199, 'a'));
  const Json& messages = stored["messages"];
  ASSERT_EQ(messages.size(), 400u);
  EXPECT_EQ(messages[0]["id"], "m51");  // the last 400 of 451 kept messages
  EXPECT_EQ(messages[399]["id"], "long");
  // Content is cut to 200000 characters, which drops "over".
  EXPECT_EQ(messages[399]["content"], std::string(200'000, 'b'));

  // Batches above ten, ids that are not UUIDs, and conversations left with
  // no messages.
  std::vector<Json> eleven;
  for (int i = 0; i < 11; ++i) {
    // Eleven distinct ids in valid UUID form (suffixes 10 to 20), so only the count can be
    // refused.
    eleven.push_back(Json{{"id", "0b1e3c1a-1111-4222-8333-9444555566" + std::to_string(10 + i)},
                          {"messages", {message("x", "hi", 1)}}});
  }
  const RawResponse too_many = upload(server, ann.cookie, eleven);
  EXPECT_EQ(too_many.status, 400);
  EXPECT_EQ(too_many.json()["error"], "At most 10 conversations can be sent at once.");
  const RawResponse bad_id =
      upload(server, ann.cookie, {Json{{"id", "conv-1"}, {"messages", {message("x", "hi", 1)}}}});
  EXPECT_EQ(bad_id.status, 400);
  EXPECT_EQ(bad_id.json()["error"], "Each conversation needs an id in UUID form.");
  // A conversation whose only message is blank is accepted with 200 but not stored, so the history
  // still holds only A.
  ASSERT_EQ(upload(server, ann.cookie,
                   {Json{{"id", CONVERSATION_B}, {"messages", {message("x", "  ", 1)}}}})
                .status,
            200);
  EXPECT_EQ(history(server, ann.cookie).size(), 1u);
}

// Records are kept per user, so the same id uploaded by a second user makes a separate copy, and
// that user's delete removes only their own.
TEST(History, AnotherUsersConversationIsNeverReadableOrOverwritable) {
  ServerProcess server;
  const test::TestUser ann = test::register_user(server.base_url(), "ann");
  const test::TestUser mallory = test::register_user(server.base_url(), "mallory");
  const Json anns{{"id", CONVERSATION_A},
                  {"title", "Ann's plans"},
                  {"createdAt", 1},
                  {"messages", {message("m1", "private", 2)}}};
  ASSERT_EQ(upload(server, ann.cookie, {anns}).status, 200);

  EXPECT_TRUE(history(server, mallory.cookie).empty());
  // Mallory uploads under Ann's id and deletes it: only her own copy changes.
  const Json forged{{"id", CONVERSATION_A},
                    {"title", "mine now"},
                    {"createdAt", 1},
                    {"messages", {message("m1", "overwritten", 99)}}};
  ASSERT_EQ(upload(server, mallory.cookie, {forged}).status, 200);
  EXPECT_EQ(history(server, mallory.cookie).at(0)["title"], "mine now");
  EXPECT_EQ(history(server, ann.cookie).at(0)["title"], "Ann's plans");
  EXPECT_EQ(history(server, ann.cookie).at(0)["messages"][0]["content"], "private");
  ASSERT_EQ(send(server.base_url(), HttpMethod::Delete, "/api/chat/sync",
                 write_json({{"id", CONVERSATION_A}}), mallory.cookie)
                .status,
            200);
  EXPECT_TRUE(history(server, mallory.cookie).empty());
  EXPECT_EQ(history(server, ann.cookie).size(), 1u);
}

TEST(History, MemoriesAreAddedByTheAdminCommandAndListedNewestFirst) {
  ServerProcess server;
  const test::TestUser ann = test::register_user(server.base_url(), "ann");
  const test::TestUser bo = test::register_user(server.base_url(), "bo");
  std::vector<std::string> ids;
  for (const char* text : {"Prefers tea", "Works in Go", "Lives in Oslo"}) {
    // The command prints the new memory's id on its first output line.
    const auto [status, output] = server.run_command({"memory", "add", "--email", ann.email, text});
    ASSERT_EQ(status, 0) << server.log();
    ids.push_back(output.substr(0, output.find('\n')));
  }
  const auto memories = [&](const std::string& cookie, const std::string& query) {
    return send(server.base_url(), HttpMethod::Get, "/api/memory" + query, {}, cookie)
        .json()["memories"];
  };
  // With limit=2 the newest two come back. "Prefers tea" was added first, so it is left out.
  const Json two = memories(ann.cookie, "?limit=2");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0]["content"], "Lives in Oslo");
  EXPECT_EQ(two[1]["content"], "Works in Go");
  EXPECT_EQ(memories(ann.cookie, "?limit=50").size(), 3u);
  // A limit that is not a number still lists all 3.
  EXPECT_EQ(memories(ann.cookie, "?limit=zero").size(), 3u);
  EXPECT_TRUE(memories(bo.cookie, "?limit=50").empty());

  // Removing needs the owner's address: Bo's address cannot remove Ann's.
  EXPECT_EQ(server.run_command({"memory", "remove", "--email", bo.email, ids[1]}).first, 1);
  EXPECT_EQ(server.run_command({"memory", "remove", "--email", ann.email, ids[1]}).first, 0);
  const Json left = memories(ann.cookie, "?limit=50");
  ASSERT_EQ(left.size(), 2u);
  // After "Works in Go" is removed, the newest-first order leaves "Lives in Oslo" then "Prefers
  // tea".
  EXPECT_EQ(left[1]["content"], "Prefers tea");
  EXPECT_EQ(server.run_command({"memory", "add", "--email", "nobody@example.test", "x"}).first, 1);
  EXPECT_EQ(server.run_command({"memory", "frobnicate", "--email", ann.email}).first, 2);
}

TEST(SharedDatabase, TwoInstancesOnOneDatabaseShareSessions) {
  ServerProcess first;
  // second opens first's data directory, so both processes read the same users and sessions.
  ServerProcess second({.data_dir = first.data_dir()});
  const test::TestUser ann = test::register_user(first.base_url(), "ann");
  const auto me = [&](const ServerProcess& server) {
    return send(server.base_url(), HttpMethod::Get, "/api/auth/me", {}, ann.cookie).json()["user"];
  };
  EXPECT_EQ(me(second)["email"], ann.email);
  ASSERT_EQ(
      upload(
          second, ann.cookie,
          {Json{{"id", CONVERSATION_A}, {"createdAt", 1}, {"messages", {message("m", "hi", 2)}}}})
          .status,
      200);
  EXPECT_EQ(history(first, ann.cookie).size(), 1u);
  ASSERT_EQ(send(second.base_url(), HttpMethod::Post, "/api/auth/logout", {}, ann.cookie).status,
            200);
  // Logging out through second ends the session for first too, so /api/auth/me returns a null
  // user.
  EXPECT_TRUE(me(first).is_null());
}

}  // namespace
}  // namespace kw
