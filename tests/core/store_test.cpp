/*
 * Checks the store_load and store_save commands that read and write the conversations file.
 * Loading gives an empty array when the file is missing, or is not valid JSON within the 128-level
 * nesting limit; otherwise it returns whatever value the file holds. Saving writes pretty,
 * key-sorted text. One test assembles a Dispatcher by hand to reach a data folder that cannot be
 * created. The last test checks that saves run off the dispatching thread yet reply in dispatch
 * order, so a load sees the save dispatched before it.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "core/state_files.h"
#include "support/app_fixture.h"

namespace kw {
namespace {

using test::AppFixture;

TEST(StoreLoad, MissingOrDamagedFilesLoadAsAnEmptyList) {
  // 129 levels exceed the reader's limit, while 128 is the deepest accepted.
  const std::string deep(129, '[');
  struct Case {
    std::optional<std::string> contents;
    Json expected;
  };
  // Any value that parses is returned as it is, even an object or null, not only arrays.
  const Case cases[] = {
      {std::nullopt, Json::array()},
      {"{}", Json::object()},
      {"[1] [2]", Json::array()},
      {"[\"\xFF\"]", Json::array()},
      {deep + std::string(129, ']'), Json::array()},
      {std::string(128, '[') + std::string(128, ']'),
       parse_json(std::string(128, '[') + std::string(128, ']')).value()},
      {"  [ {\"id\": \"c\"} ]  \n", Json::parse(R"([{"id": "c"}])")},
      {"", Json::array()},
      {"null", Json(nullptr)},
  };
  for (const Case& item : cases) {
    AppFixture app;
    if (item.contents)
      test::write_file(app.data_file(CONVERSATIONS_FILE), *item.contents);
    // The message shows at most the first 40 characters of the contents.
    EXPECT_EQ(app.call("store_load"), item.expected)
        << item.contents.value_or("(no file)").substr(0, 40);
  }
}

TEST(StoreSave, WritesTheExactFormatAndLoadsBack) {
  AppFixture app;
  const Json conversations = Json::parse(R"([{
    "updatedAt": 1734567890123, "title": "Fix \"tests\"\n", "page": "work", "id": "2b1e",
    "createdAt": 1734567890000,
    "messages": [
      {"ts": 1734567890001, "role": "user", "id": "m1", "content": "caf\u00e9 \u6771\t\u0001"},
      {"ts": 1734567890002, "role": "assistant", "id": "m2", "content": "", "thinking": "x",
       "tools": [{"id": "t1", "tool": "read_file", "args": {"path": "a.txt"}, "status": "done", "result": null}]}
    ]
  }])");
  // The list goes under the "data" argument, and a successful save replies with null.
  ASSERT_EQ(app.call("store_save", {{"data", conversations}}), Json(nullptr));
  const std::string expected =
      "[\n"
      "  {\n"
      "    \"createdAt\": 1734567890000,\n"
      "    \"id\": \"2b1e\",\n"
      "    \"messages\": [\n"
      "      {\n"
      "        \"content\": \"caf\xC3\xA9 \xE6\x9D\xB1\\t\\u0001\",\n"
      "        \"id\": \"m1\",\n"
      "        \"role\": \"user\",\n"
      "        \"ts\": 1734567890001\n"
      "      },\n"
      "      {\n"
      "        \"content\": \"\",\n"
      "        \"id\": \"m2\",\n"
      "        \"role\": \"assistant\",\n"
      "        \"thinking\": \"x\",\n"
      "        \"tools\": [\n"
      "          {\n"
      "            \"args\": {\n"
      "              \"path\": \"a.txt\"\n"
      "            },\n"
      "            \"id\": \"t1\",\n"
      "            \"result\": null,\n"
      "            \"status\": \"done\",\n"
      "            \"tool\": \"read_file\"\n"
      "          }\n"
      "        ],\n"
      "        \"ts\": 1734567890002\n"
      "      }\n"
      "    ],\n"
      "    \"page\": \"work\",\n"
      "    \"title\": \"Fix \\\"tests\\\"\\n\",\n"
      "    \"updatedAt\": 1734567890123\n"
      "  }\n"
      "]";
  EXPECT_EQ(test::read_file(app.data_file(CONVERSATIONS_FILE)), expected);
  // Loading back must yield exactly the value that was saved.
  EXPECT_EQ(app.call("store_load"), conversations);
}

TEST(StoreSave, CreatesTheDataFolderAndReportsSystemErrors) {
  test::TempDir root;
  test::write_file(root / "plain", "x");
  struct Case {
    std::string data_dir;
    Result<Json> expected;
  };
  const Case cases[] = {
      {root / "new/data", Json(nullptr)},
      // A data folder below a plain file cannot be created.
      {root / "plain/data", fail("Not a directory (os error 20)")},
  };
  for (const Case& item : cases) {
    // The state, sink, runner, table and dispatcher are assembled by hand so each case can use its
    // own data folder.
    AppState state(item.data_dir, nullptr, {}, {}, {});
    test::RecordingEventSink events;
    TaskRunner runner;
    CommandTable table;
    register_core_commands(table);
    Dispatcher dispatcher(std::move(table), state, events, runner);
    std::promise<Result<Json>> reply;
    // The reply may come on another thread, so a promise carries the result and get() waits for
    // it.
    dispatcher.dispatch("store_save", {{"data", Json::array()}},
                        [&](Result<Json> result) { reply.set_value(std::move(result)); });
    EXPECT_EQ(reply.get_future().get(), item.expected) << item.data_dir;
  }
  // The successful case must have created both missing levels and written "[]".
  EXPECT_EQ(test::read_file(root / "new/data/conversations.json"), "[]");
}

// Saving a long list must not hold the window's thread, and a save must
// neither overtake an earlier one nor be missed by a load dispatched after it.
TEST(StoreSave, RunsOffTheDispatchingThreadInTheOrderDispatched) {
  AppFixture app;
  struct Reply {
    std::string command;
    std::thread::id thread;
    Result<Json> result;
  };
  // Replies arrive on worker threads, so a mutex guards the vector.
  std::mutex mutex;
  std::vector<Reply> replies;
  std::promise<void> all_answered;
  // Returns a callback tagged with the command name, and the fourth reply fulfils the promise. The
  // references it captures stay alive until the wait below ends.
  const auto record = [&](std::string command) {
    return [&, command](Result<Json> result) {
      std::lock_guard<std::mutex> lock(mutex);
      replies.push_back({command, std::this_thread::get_id(), std::move(result)});
      if (replies.size() == 4)
        all_answered.set_value();
    };
  };
  // A 4,000,000-character id makes the first save slow, giving the later small save a chance to
  // overtake it.
  const Json big = Json::array({{{"id", std::string(4'000'000, 'x')}}});
  app.dispatch("store_save", {{"data", big}}, record("save big"));
  app.dispatch("store_save", {{"data", Json::array({1})}}, record("save small"));
  app.dispatch("store_load", Json::object(), record("load"));
  app.dispatch("store_save", {{"data", Json::array({2})}}, record("save last"));
  // The wait is capped at 30 seconds, so a lost reply fails the test instead of hanging it.
  ASSERT_EQ(all_answered.get_future().wait_for(std::chrono::seconds(30)),
            std::future_status::ready);

  std::lock_guard<std::mutex> lock(mutex);
  std::vector<std::string> order;
  for (const Reply& reply : replies) {
    order.push_back(reply.command);
    // No reply may run on the test's own thread.
    EXPECT_NE(reply.thread, std::this_thread::get_id()) << reply.command;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"save big", "save small", "load", "save last"}));
  // The load was dispatched after "save small", so it must see [1], not the big list or [2].
  EXPECT_EQ(replies[2].result, Json::array({1}));
  // The last save wins on disk, written in pretty form.
  EXPECT_EQ(test::read_file(app.data_file(CONVERSATIONS_FILE)), "[\n  2\n]");
}

}  // namespace
}  // namespace kw
