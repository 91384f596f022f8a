/*
 * Tests the tool side of the reply protocol. parse_tool_calls pulls fenced JSON calls out of a
 * reply, ToolBlockFilter hides those blocks from text streamed in arbitrary pieces, and
 * format_tool_results wraps tool output into the next user message. visible_part restates the
 * parser's block rule on a whole string, so the randomized test can check that the streaming
 * filter agrees with it wherever the reply is cut.
 */
#include <gtest/gtest.h>

#include <random>

#include "agent/tool_protocol.h"
#include "core/text.h"

namespace kw {
namespace {

// A block needs an object with a string "tool". A missing "args" becomes an empty object, and any
// other JSON value, null or a string included, is kept as the args. Bad blocks are skipped without
// stopping the scan, text after the JSON rejects the block, and no newline is needed after the
// fence tag.
TEST(ParseToolCalls, FindsWellFormedBlocksInOrder) {
  struct Case {
    std::string reply;
    std::vector<ToolCall> expected;
  };
  const Case cases[] = {
      {"no blocks here", {}},
      {"Reading.\n```kestrova-tool\n{\"tool\": \"read_file\", \"args\": {\"path\": "
       "\"a\"}}\n```\nthen\n"
       "```kestrova-tool\n{\"tool\": \"list_dir\"}\n```",
       {{"read_file", {{"path", "a"}}}, {"list_dir", Json::object()}}},
      {"```kestrova-tool {\"tool\": \"x\", \"args\": null}```", {{"x", nullptr}}},
      {"```kestrova-tool\n{\"args\": {}}\n```\n```kestrova-tool\n{\"tool\": 5}\n```\n"
       "```kestrova-tool\nnot json\n```\n```kestrova-tool\n{\"tool\": \"ok\", \"args\": "
       "\"text\"}\n```",
       {{"ok", "text"}}},
      {"```kestrova-tool\n{\"tool\": \"a\"} trailing\n```", {}},
      {"```kestrova-tool\n[1]\n```", {}},
      // The first closing fence ends the block, even inside a JSON string.
      {"```kestrova-tool\n{\"tool\": \"write_file\", \"args\": {\"content\": "
       "\"```js\\nx\\n```\"}}\n```",
       {}},
      // An unterminated block ends the parsing, later text included.
      {"```kestrova-tool\n{\"tool\": \"a\"}\n```kestrova-tool\n{\"tool\": \"b\"}",
       {{"a", Json::object()}}},
      {"```kestrova-tool\n{\"tool\": \"a\"}", {}},
  };
  for (const Case& item : cases)
    EXPECT_EQ(parse_tool_calls(item.reply), item.expected) << item.reply;
}

// The reply is fed as the byte ranges between successive cuts, then the rest, and finish() flushes
// whatever is still held. Cuts must be ascending and no larger than the reply: cuts {3,7} on 10
// bytes feed [0,3), [3,7) and [7,10).
std::string filter_in_pieces(const std::string& reply, const std::vector<std::size_t>& cuts) {
  ToolBlockFilter filter;
  std::string shown;
  std::size_t start = 0;
  for (std::size_t cut : cuts) {
    shown += filter.feed(std::string_view(reply).substr(start, cut - start));
    start = cut;
  }
  shown += filter.feed(std::string_view(reply).substr(start));
  return shown + filter.finish();
}

// What the user should see: the reply with every complete block removed and
// an unterminated block cut off, the way the parser reads blocks.
std::string visible_part(const std::string& reply) {
  std::string visible;
  std::size_t position = 0;
  for (;;) {
    // Only text before the next opening fence is visible. Everything up to and including its
    // closing fence is dropped.
    const std::size_t fence = reply.find(TOOL_FENCE, position);
    if (fence == std::string::npos)
      return visible + reply.substr(position);
    visible += reply.substr(position, fence - position);
    // The search for the closing fence starts past the opening fence, so the opening fence's own
    // backticks are never taken as its end.
    const std::size_t closing = reply.find(CLOSING_FENCE, fence + TOOL_FENCE.size());
    // With no closing fence, everything from the opening fence on is hidden, matching the parser,
    // which stops at an unterminated block.
    if (closing == std::string::npos)
      return visible;
    position = closing + CLOSING_FENCE.size();
  }
}

TEST(ToolBlockFilter, HidesBlocksHoweverTheReplyIsSplit) {
  // The cases cover multi-byte characters that a cut can split, adjacent empty blocks, a block
  // that is never closed, near-miss fences (including a truncated tag at the very end) and the
  // empty reply.
  const std::string replies[] = {
      "Let me look.\n```kestrova-tool\n{\"tool\": \"list_dir\"}\n```\nDone — caf\xC3\xA9 "
      "\xF0\x9F\x98\x80.",
      "plain text without any fence at all, long enough to pass the hold-back",
      "a```kestrova-tool```b```kestrova-tool```c",
      "before ```kestrova-tool never closed \xE6\x9D\xB1\xE6\x9D\xB1",
      "``` stray fences ```` and ``kestrova-tool and ```kestrova-too",
      "",
  };
  // The fixed seed makes the 300 splits per reply repeatable. Each inner byte boundary becomes a
  // cut with probability 1 in 4.
  std::mt19937 random(3);
  for (const std::string& reply : replies) {
    const std::string expected = visible_part(reply);
    EXPECT_EQ(filter_in_pieces(reply, {}), expected) << reply;
    for (int trial = 0; trial < 300; ++trial) {
      std::vector<std::size_t> cuts;
      for (std::size_t i = 1; i < reply.size(); ++i) {
        if (random() % 4 == 0)
          cuts.push_back(i);
      }
      ASSERT_EQ(filter_in_pieces(reply, cuts), expected) << reply;
    }
  }
}

TEST(ToolBlockFilter, HoldsBackSixteenBytesAndNeverSplitsACharacter) {
  ToolBlockFilter filter;
  // Holding back 16 bytes: after "g" there are 17, so exactly "0" is released. With "``" and then
  // "`kestrova", the held tail "cdefg```kestrova" is exactly 16 bytes, so a fence may still be
  // forming. "-tool" completes the fence, which releases "cdefg" and hides " {}``".
  EXPECT_EQ(filter.feed("0123456789abcdef"), "");  // exactly 16 bytes: all held
  EXPECT_EQ(filter.feed("g"), "0");
  // A fence split over three deltas is hidden completely.
  EXPECT_EQ(filter.feed("``"), "12");
  EXPECT_EQ(filter.feed("`kestrova"), "3456789ab");
  EXPECT_EQ(filter.feed("-tool {}``"), "cdefg");
  // This backtick closes the block, and "after" (5 bytes) stays held until finish.
  EXPECT_EQ(filter.feed("`after"), "");
  EXPECT_EQ(filter.finish(), "after");

  ToolBlockFilter wide;
  // 15 ASCII bytes then a 3-byte character: the cut at 16 from the end would
  // fall inside the character, so it moves back before it.
  const std::string released = wide.feed("xx" + std::string("\xE6\x9D\xB1") + std::string(15, 'y'));
  EXPECT_EQ(released, "xx");
  EXPECT_TRUE(is_valid_utf8(released));
}

TEST(FormatToolResults, WrapsCutsAndSkipsBlankResults) {
  EXPECT_EQ(format_tool_results(""), std::nullopt);
  EXPECT_EQ(format_tool_results(" \n\t "), std::nullopt);
  // Blank results give nullopt, so no results message is sent. An empty list_dir result still
  // yields its header, "\n\n[name result]\n", before "\n\nContinue.".
  EXPECT_EQ(format_tool_results(result_section("list_dir", "")),
            "Tool results:\n\n[list_dir result]\n\n\nContinue.");
  EXPECT_EQ(declined_section("write_file"),
            "\n\n[write_file] The user declined this action. Do not retry it; suggest another "
            "approach or ask "
            "what they'd prefer.");

  std::string long_results = result_section("read_file", "");
  for (int i = 0; i < 30000; ++i)
    long_results += "\xC3\xA9";  // two bytes, one character
  // There are 30000 two-byte characters. The cut counts characters, header included, and keeps
  // 28000 of them, followed by the truncation note.
  const std::string content = *format_tool_results(long_results);
  const std::string kept(first_scalars(long_results, TOOL_RESULTS_LIMIT));
  EXPECT_EQ(content, "Tool results:" + kept + "\n… (results truncated)\n\nContinue.");
  EXPECT_EQ(count_scalars(kept), 28000u);
}

}  // namespace
}  // namespace kw
