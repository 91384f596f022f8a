/*
 * Tests the dispatcher, which looks up a command by name and decodes its argument object by key
 * into a typed struct, including nested structs, vectors and optionals. It reports unknown
 * commands and bad arguments as error text without running any handler. Main commands reply before
 * dispatch returns, and Worker commands run beside them and beside each other. The probe handler
 * echoes its decoded ProbeArguments, so each expected value shows exactly what decoding produced.
 * AppFixture optionally takes a function that registers extra commands. The last test checks that
 * TaskRunner stops and joins its tasks when destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/dispatcher.h"
#include "support/app_fixture.h"

namespace kw {
namespace {

using namespace std::chrono_literals;
using test::AppFixture;

struct Turn {
  std::string role;
  std::string content;
  static constexpr auto FIELDS =
      std::make_tuple(field("role", &Turn::role), field("content", &Turn::content));
};

struct Options {
  bool reason = false;
  static constexpr auto FIELDS = std::make_tuple(field("reason", &Options::reason));
};

struct ProbeArguments {
  std::string id;
  std::vector<Turn> turns;
  // A missing or null key leaves the optional members empty. For body, a null reads as absent, not
  // as a stored Json null, as the second case shows.
  std::optional<Options> options;
  std::optional<Json> body;
  static constexpr auto FIELDS = std::make_tuple(
      field("id", &ProbeArguments::id), field("turns", &ProbeArguments::turns),
      field("options", &ProbeArguments::options), field("body", &ProbeArguments::body));
};

// Echoes what it decoded, so the tests see exactly what a handler would.
Result<Json> probe(CommandContext&, const ProbeArguments& arguments) {
  Json turns = Json::array();
  for (const Turn& turn : arguments.turns)
    turns.push_back({turn.role, turn.content});
  return Json{{"id", arguments.id},
              {"turns", turns},
              {"reason", arguments.options ? Json(arguments.options->reason) : Json("absent")},
              {"body", arguments.body ? *arguments.body : Json("absent")}};
}

void register_probe(CommandTable& table) {
  table.add("probe", RunsOn::Main, &probe);
}

TEST(Dispatcher, DecodesArgumentsByKey) {
  AppFixture app(register_probe);
  struct Case {
    Json arguments;
    Result<Json> expected;
  };
  const Json echoed = {{"id", "c1"},
                       {"turns", Json::array({Json::array({"user", "hi"})})},
                       {"reason", true},
                       {"body", {{"x", 1}}}};
  // Unknown keys such as "extra" are ignored. Error messages name the path without its leading
  // dot, in backticks, for example `turns[0].content`.
  const Case cases[] = {
      {{{"id", "c1"},
        {"turns", {{{"role", "user"}, {"content", "hi"}}}},
        {"options", {{"reason", true}}},
        {"body", {{"x", 1}}},
        {"extra", "ignored"}},
       echoed},
      {{{"id", "c1"}, {"turns", Json::array()}, {"options", nullptr}, {"body", nullptr}},
       Json{{"id", "c1"}, {"turns", Json::array()}, {"reason", "absent"}, {"body", "absent"}}},
      {{{"turns", Json::array()}}, fail("invalid arguments for command `probe`: `id` is missing")},
      {{{"id", nullptr}, {"turns", Json::array()}},
       fail("invalid arguments for command `probe`: `id` must be a string, not null")},
      {{{"id", 5}, {"turns", Json::array()}},
       fail("invalid arguments for command `probe`: `id` must be a string, not a number")},
      {{{"id", "c"}, {"turns", {{{"role", "user"}}}}},
       fail("invalid arguments for command `probe`: `turns[0].content` is missing")},
      {{{"id", "c"}, {"turns", Json::array()}, {"options", {{"reason", "yes"}}}},
       fail("invalid arguments for command `probe`: `options.reason` must be a boolean, not a "
            "string")},
      {{{"id", "c"}, {"turns", "all"}},
       fail("invalid arguments for command `probe`: `turns` must be an array, not a string")},
      {Json::array(),
       fail(
           "invalid arguments for command `probe`: the arguments must be an object, not an array")},
  };
  for (const Case& item : cases) {
    EXPECT_EQ(app.call("probe", item.arguments), item.expected) << item.arguments.dump();
  }
}

TEST(Dispatcher, EveryCoreCommandAcceptsItsDocumentedArguments) {
  AppFixture app;
  // set_settings takes null in place of an argument object, and get_settings ignores keys it does
  // not know.
  EXPECT_TRUE(app.call("set_settings", Json(nullptr)));  // no argument object at all
  EXPECT_TRUE(app.call("get_settings", {{"body", "extra keys are ignored"}}));
  EXPECT_EQ(app.call("set_workspace", Json::object()),
            fail("invalid arguments for command `set_workspace`: `page` is missing"));
  EXPECT_EQ(app.call("store_save", Json::object()),
            fail("invalid arguments for command `store_save`: `data` is missing"));
  EXPECT_EQ(
      app.call("list_folder", {{"path", 1}}),
      fail("invalid arguments for command `list_folder`: `path` must be a string, not a number"));
  // Command names are case sensitive, and the empty name is reported as unknown too.
  EXPECT_EQ(app.call("get_Settings"), fail("unknown command `get_Settings`"));
  EXPECT_EQ(app.call(""), fail("unknown command ``"));
}

TEST(Dispatcher, AnUnknownCommandOrBadArgumentsRunNoHandler) {
  std::atomic<int> runs = 0;
  // The handler is a captureless lambda turned into a function pointer by the unary +, so it
  // reaches the counter through this static pointer instead of a capture.
  static std::atomic<int>* counter = nullptr;
  counter = &runs;
  AppFixture app([](CommandTable& table) {
    table.add(
        "count", RunsOn::Worker, +[](CommandContext&, const ProbeArguments&) -> Result<Json> {
          ++*counter;
          return Json(nullptr);
        });
  });
  // The first call fails decoding and the second names an unknown command. Only the third call
  // reaches the handler, so runs ends at 1.
  EXPECT_FALSE(app.call("count", {{"id", 1}}));
  EXPECT_FALSE(app.call("counts", {{"id", "x"}, {"turns", Json::array()}}));
  EXPECT_TRUE(app.call("count", {{"id", "x"}, {"turns", Json::array()}}));
  EXPECT_EQ(runs, 1);
}

// A worker command that takes long must not hold up main commands, and
// several worker commands run at the same time.
TEST(Dispatcher, WorkerCommandsRunBesideMainCommandsAndEachOther) {
  // These are static because the captureless handler cannot capture them. They are reset so a
  // repeated run starts from zero.
  static std::atomic<int> inside = 0;
  static std::atomic<int> most_inside = 0;
  static std::atomic<bool> release = false;
  inside = 0;
  most_inside = 0;
  release = false;
  AppFixture app([](CommandTable& table) {
    register_core_commands(table);
    table.add(
        "slow", RunsOn::Worker, +[](CommandContext&, const NoArguments&) -> Result<Json> {
          const int now = ++inside;
          int seen = most_inside.load();
          // Raises most_inside to now only if now is larger. On failure compare_exchange_weak
          // reloads seen, and the loop ends once seen is at least now.
          while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
          }
          // Each slow call blocks here until release is set, so all three stay inside together.
          while (!release)
            std::this_thread::sleep_for(1ms);
          --inside;
          return Json("slow done");
        });
  });
  std::vector<std::future<Result<Json>>> slow_replies;
  std::vector<std::shared_ptr<std::promise<Result<Json>>>> promises;
  for (int i = 0; i < 3; ++i) {
    // The promise sits in a shared_ptr because the callback, which may run on a worker thread, and
    // this vector both hold it.
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    slow_replies.push_back(promise->get_future());
    app.dispatch("slow", Json::object(),
                 [promise](Result<Json> result) { promise->set_value(std::move(result)); });
    promises.push_back(promise);
  }
  // The main command answers while all three slow ones are still running.
  const auto settings = app.call("get_settings");
  EXPECT_TRUE(settings);
  // Waits up to about 2000 ms for all three handlers to be inside at once.
  for (int i = 0; i < 2000 && most_inside < 3; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(most_inside, 3);
  for (auto& reply : slow_replies)
    EXPECT_EQ(reply.wait_for(0ms), std::future_status::timeout);
  release = true;
  for (auto& reply : slow_replies)
    EXPECT_EQ(reply.get(), Json("slow done"));
}

TEST(Dispatcher, MainCommandsReplyBeforeDispatchReturns) {
  AppFixture app;
  bool answered = false;
  app.dispatch("get_settings", Json::object(),
               [&](Result<Json> result) { answered = result.has_value(); });
  // The callback already ran inside dispatch, so the plain bool can be read directly.
  EXPECT_TRUE(answered);
}

TEST(TaskRunner, ShutdownSignalsTheStopTokenAndWaitsForTasks) {
  std::atomic<bool> finished = false;
  {
    TaskRunner runner;
    // The task loops until its stop token fires.
    runner.post([&](std::stop_token stop) {
      while (!stop.stop_requested())
        std::this_thread::sleep_for(1ms);
      finished = true;
    });
    // Gives the task time to start before the block ends and destroys the runner.
    std::this_thread::sleep_for(5ms);
  }
  // finished can only be true if the runner's destruction requested stop and then waited for the
  // task to end.
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace kw
