#pragma once

// Every tool the model may call, one row each: adding a tool is adding a row.
// The executor runs a row, the turn asks permission by it, and the prompt
// lists its line.

#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "tools/tool_outcome.h"

namespace kw {

enum class ToolAsks {
  // Reads only: runs without asking.
  Never,
  // Writes or runs: the user is asked first unless a standing grant covers it.
  First,
};

// What a standing grant for the tool covers.
enum class GrantScope {
  // Every call of the tool; the grant key is the tool's name.
  WholeTool,
  // Calls whose command starts with the same word; the key is
  // "{name}:{first word}".
  CommandWord,
};

struct ToolRow {
  std::string_view name;
  ToolOutcome (*run)(const Json& args, const ToolContext& context);
  // The card's one-line description ("Read src/a.txt"); the arguments as the
  // model wrote them, never failing.
  std::string (*describe)(const Json& args);
  ToolAsks asks;
  GrantScope grant;
  // The tool's line in the prompt's list, padding included.
  std::string_view prompt_line;
};

// The rows, in the order the prompt lists them.
std::span<const ToolRow> tool_rows();

// The row named exactly `name`, or null.
const ToolRow* find_tool(std::string_view name);

}  // namespace kw
