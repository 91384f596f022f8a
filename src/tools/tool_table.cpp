#include "tools/tool_table.h"

#include <array>

#include "tools/file_tools.h"
#include "tools/process_tools.h"
#include "tools/tool_arguments.h"

namespace kw {
namespace {

// The padding of the prompt lines is part of the text the model has always
// been sent (the dash stands in the 61st column), so they are written out.
const std::array<ToolRow, 6> ROWS = {{
    {"list_dir", &list_dir,
     [](const Json& args) {
       const std::string path = described_arguments(args).path;
       return "List " + (path.empty() ? std::string(".") : path);
     },
     ToolAsks::Never, GrantScope::WholeTool,
     "- list_dir   {\"path\": \".\"}                                  — list a directory"},
    {"read_file", &read_file,
     [](const Json& args) { return "Read " + described_arguments(args).path; },
     ToolAsks::Never, GrantScope::WholeTool,
     "- read_file  {\"path\": \"src/main.rs\"}                        — read a file"},
    {"write_file", &write_file,
     [](const Json& args) { return "Write to " + described_arguments(args).path; },
     ToolAsks::First, GrantScope::WholeTool,
     "- write_file {\"path\": \"notes.md\", \"content\": \"...\"}         — create or overwrite a file"},
    {"edit_file", &edit_file,
     [](const Json& args) { return "Edit " + described_arguments(args).path; },
     ToolAsks::First, GrantScope::WholeTool,
     "- edit_file  {\"path\": \"a.ts\", \"old_text\": \"...\", \"new_text\": \"...\"} — replace an exact, unique snippet"},
    {"search_files", &search_files,
     [](const Json& args) {
       return "Search for \xE2\x80\x9C" + described_arguments(args).query + "\xE2\x80\x9D";
     },
     ToolAsks::Never, GrantScope::WholeTool,
     "- search_files {\"query\": \"TODO\", \"path\": \"src\"}             — grep the folder"},
    {"run_command", &run_command,
     [](const Json& args) { return "Run `" + described_arguments(args).command + "`"; },
     ToolAsks::First, GrantScope::CommandWord,
     "- run_command {\"command\": \"npm test\"}                       — run a shell command in the working folder"},
}};

}  // namespace

std::span<const ToolRow> tool_rows() {
  return ROWS;
}

const ToolRow* find_tool(std::string_view name) {
  for (const ToolRow& row : ROWS) {
    if (row.name == name)
      return &row;
  }
  return nullptr;
}

}  // namespace kw
