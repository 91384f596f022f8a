#pragma once

// The two tools that start another program: search_files runs the system's
// grep over a path the policy allows, run_command runs a command line under
// /bin/zsh in the working folder (unconfined; the caller asks the user
// first). Both block the calling thread until the program ends; run them on a
// worker thread, never on the window's main thread. Thread-safe.

#include "core/json.h"
#include "tools/tool_outcome.h"

namespace kw {

// Searches with `grep -rIn` (skipping .git, node_modules, target and dist,
// five matches per file at most, devices and named pipes, and the
// application's data folder), the query as a basic regular expression after
// "-e". Past `context.command_time_limit` grep is killed and the call fails.
ToolOutcome search_files(const Json& args, const ToolContext& context);

// Runs `command` with `/bin/zsh -lc` and standard input from the null device.
// Past `context.command_time_limit`, or when `context.stop` is requested, the
// shell and everything in its process group are killed and the call fails.
ToolOutcome run_command(const Json& args, const ToolContext& context);

}  // namespace kw
