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
  // Runs without asking.
  Never,
  // The user is asked first unless a standing grant covers the call.
  First,
  // The user is asked every time; no standing grant covers the call.
  EveryTime,
};

// Whether a call asks, and when the reason is not plain from the tool itself
// (a read of a place where keys are kept), one sentence that says why.
struct PermissionNeed {
  ToolAsks asks = ToolAsks::Never;
  std::string reason;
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
  // Reads ask only for places where credentials are kept; writes and
  // commands always ask, writes that would run later every time.
  PermissionNeed (*asks)(const Json& args, const ToolContext& context);
  GrantScope grant;
  // The tool's line in the prompt's list, padding included.
  std::string_view prompt_line;
  // The keys the permission request gains to show what the call would do,
  // worked out without doing it; null for tools with nothing to show.
  Json (*preview)(const Json& args, const ToolContext& context) = nullptr;
};

// The rows, in the order the prompt lists them.
std::span<const ToolRow> tool_rows();

// The row named exactly `name`, or null.
const ToolRow* find_tool(std::string_view name);

// What the call of `name` with `args` needs before it runs; `Never` for an
// unknown tool. Reads the file system to see where the path leads.
PermissionNeed permission_need(std::string_view name, const Json& args, const ToolContext& context);

// The keys the permission request for the call of `name` gains (see
// `ToolRow::preview`); an empty object for other tools. Reads the file the
// call would change; writes nothing.
Json permission_preview(std::string_view name, const Json& args, const ToolContext& context);

}  // namespace kw
