#pragma once

// The single entry point for running one tool call of the model, and the
// one-line description of a call shown on tool cards and permission prompts.
// The executor decides no permission: the caller asks the user before
// write_file, edit_file and run_command.

#include <string>
#include <string_view>

#include "core/json.h"
#include "tools/tool_outcome.h"

namespace kw {

// Runs the tool named exactly `name` (list_dir, read_file, write_file,
// edit_file, search_files, run_command) with `args` (anything but an object
// counts as an object without keys). Every problem comes back as an outcome
// with `is_error` set; nothing is thrown. Blocks until the tool ends: call it
// on a worker thread. Thread-safe; keeps no state between calls.
ToolOutcome execute_tool(std::string_view name, const Json& args, const ToolContext& context);

// "Read src/a.txt", "Run `make`", …: the arguments as the model wrote them.
// Pure; never fails.
std::string describe_tool(std::string_view name, const Json& args);

}  // namespace kw
