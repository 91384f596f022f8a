#include "tools/executor.h"

#include <exception>

#include "tools/file_tools.h"
#include "tools/process_tools.h"

namespace kw {
namespace {

using ToolOperation = ToolOutcome (*)(const Json&, const ToolContext&);

ToolOperation find_tool(std::string_view name) {
  if (name == "list_dir")
    return &list_dir;
  if (name == "read_file")
    return &read_file;
  if (name == "write_file")
    return &write_file;
  if (name == "edit_file")
    return &edit_file;
  if (name == "search_files")
    return &search_files;
  if (name == "run_command")
    return &run_command;
  return nullptr;
}

// The value of `key` when it is a string; the empty text otherwise.
std::string lenient_text(const Json& args, const char* key) {
  if (!args.is_object())
    return {};
  const auto found = args.find(key);
  return found != args.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

ToolOutcome execute_tool(std::string_view name, const Json& args, const ToolContext& context) {
  const ToolOperation tool = find_tool(name);
  if (tool == nullptr)
    return ToolOutcome::failure("Unknown tool `" + std::string(name) + "`.");
  // Tools report through their outcome; this only catches the unforeseen,
  // such as memory running out, so it cannot escape into the agent's turn.
  try {
    return tool(args, context);
  } catch (const std::exception& error) {
    return ToolOutcome::failure(std::string(name) + " failed: " + error.what());
  }
}

std::string describe_tool(std::string_view name, const Json& args) {
  if (name == "list_dir") {
    const std::string path = lenient_text(args, "path");
    return "List " + (path.empty() ? std::string(".") : path);
  }
  if (name == "read_file")
    return "Read " + lenient_text(args, "path");
  if (name == "write_file")
    return "Write to " + lenient_text(args, "path");
  if (name == "edit_file")
    return "Edit " + lenient_text(args, "path");
  if (name == "search_files") {
    return "Search for \xE2\x80\x9C" + lenient_text(args, "query") + "\xE2\x80\x9D";
  }
  if (name == "run_command")
    return "Run `" + lenient_text(args, "command") + "`";
  return "Run " + std::string(name);
}

}  // namespace kw
