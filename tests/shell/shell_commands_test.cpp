/*
 * Checks ShellCommandTable. The table finds a command by exact name, decodes the command's JSON
 * arguments into a struct described by its FIELDS tuple, and calls the handler with the call
 * context and a reply callback. The Fixture registers one decoded command and one action that
 * takes no arguments. Its run helper asserts that every call answers exactly once, on success and
 * on failure alike.
 */
#include "shell/shell_commands.h"

#include <gtest/gtest.h>

#include <string>

namespace kw {
namespace {

struct TitleArguments {
  std::string title;
  // FIELDS ties the JSON key "title" to the member; table.add decodes arguments through it and
  // names that key in the error messages expected below.
  static constexpr auto FIELDS = std::make_tuple(field("title", &TitleArguments::title));
};

// A table like the shell's: one command with arguments that reports what it
// saw, one action that counts its runs.
struct Fixture {
  ShellCommandTable table;
  int actions = 0;

  Fixture() {
    table.add<TitleArguments>(
        "pick", [](const TitleArguments& arguments, const ShellCallContext& context, Reply reply) {
          reply(Json{{"title", arguments.title}, {"gesture", context.user_gesture}});
        });
    table.add_action("drag", [this] { ++actions; });
  }

  // The command's one answer.
  Result<Json> run(std::string_view name, Json arguments, bool gesture = false) {
    // Starts as a failure so that a command that never replies shows up as a mismatch, on top of
    // the answer count below.
    Result<Json> answer = fail("(no answer)");
    int answers = 0;
    table.run(name, std::move(arguments), {gesture}, [&](Result<Json> result) {
      ++answers;
      answer = std::move(result);
    });
    EXPECT_EQ(answers, 1) << name;
    return answer;
  }
};

TEST(ShellCommands, DecodeArgumentsLikeCommandsAndAnswerOnce) {
  Fixture shell;
  struct Case {
    std::string name;
    Json arguments;
    bool gesture;
    Result<Json> expected;
  };
  const Case cases[] = {
      {"pick", {{"title", "Choose"}}, true, Json{{"title", "Choose"}, {"gesture", true}}},
      {"pick",
       {{"title", "Choose"}, {"extra", 1}},
       false,
       Json{{"title", "Choose"}, {"gesture", false}}},
      {"pick", Json::object(), false,
       fail("invalid arguments for command `pick`: `title` is missing")},
      {"pick",
       {{"title", 3}},
       false,
       fail("invalid arguments for command `pick`: `title` must be a string, not a number")},
      {"pick", "title", false,
       fail("invalid arguments for command `pick`: the arguments must be an object, not a string")},
      {"drag", nullptr, false, Json(nullptr)},
      {"drag", {{"ignored", true}}, false, Json(nullptr)},
      {"Pick", Json::object(), false, fail("unknown shell helper `Pick`")},
      {"", Json::object(), false, fail("unknown shell helper ``")},
  };
  for (const Case& item : cases) {
    EXPECT_EQ(shell.run(item.name, item.arguments, item.gesture), item.expected)
        << item.name << " " << item.arguments.dump();
  }
  // Two because both drag cases run the action, one with null arguments and one with an ignored
  // key; names() lists drag before pick, although pick was registered first.
  EXPECT_EQ(shell.actions, 2);
  EXPECT_EQ(shell.table.names(), (std::vector<std::string>{"drag", "pick"}));
}

}  // namespace
}  // namespace kw
