#include "tools/executor.h"

#include <exception>

#include "tools/tool_table.h"

namespace kw {

ToolOutcome execute_tool(std::string_view name, const Json& args, const ToolContext& context) {
  const ToolRow* tool = find_tool(name);
  if (tool == nullptr)
    return ToolOutcome::failure("Unknown tool `" + std::string(name) + "`.");
  // Tools report through their outcome; this only catches the unforeseen,
  // such as memory running out, so it cannot escape into the agent's turn.
  try {
    return tool->run(args, context);
  } catch (const std::exception& error) {
    return ToolOutcome::failure(std::string(name) + " failed: " + error.what());
  }
}

std::string describe_tool(std::string_view name, const Json& args) {
  const ToolRow* tool = find_tool(name);
  return tool != nullptr ? tool->describe(args) : "Run " + std::string(name);
}

}  // namespace kw
