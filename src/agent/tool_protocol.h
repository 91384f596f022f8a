#pragma once

// The plain-text protocol through which the model calls tools: fenced blocks
// in its reply, a display filter that keeps those blocks out of what the user
// sees while the reply streams, and the texts that carry results back.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kw {

inline constexpr std::string_view TOOL_FENCE = "```kestrova-tool";
inline constexpr std::string_view CLOSING_FENCE = "```";
inline constexpr std::size_t TOOL_RESULTS_LIMIT = 28000;  // Unicode scalar values

struct ToolCall {
  std::string tool;
  Json args;

  bool operator==(const ToolCall&) const = default;
};

// Every well-formed block of a complete reply, in order. A block whose JSON is
// invalid, or lacks a text `tool`, is skipped; an unterminated block ends the
// parsing. Never fails.
std::vector<ToolCall> parse_tool_calls(std::string_view reply);

// Releases streamed text with every tool block removed. Holds back the last
// 16 bytes so a fence split over several deltas is recognised before any of
// it is shown; never cuts a UTF-8 character. One filter per completion.
class ToolBlockFilter {
 public:
  // Appends `delta` and gives the text that may be shown now (maybe empty).
  std::string feed(std::string_view delta);
  // At the end of the stream: the held text, or nothing when a block is
  // still open (an unterminated block is never shown).
  std::string finish();

 private:
  std::string m_held;
  bool m_inside_block = false;
};

// "\n\n[{tool} result]\n{text}"
std::string result_section(std::string_view tool, std::string_view text);
// "\n\n[{tool}] The user declined this action. ..."
std::string declined_section(std::string_view tool);

// The user message that carries a cycle's sections, cut to 28000 characters;
// nothing when the sections are blank.
std::optional<std::string> format_tool_results(std::string_view results);

}  // namespace kw
