#pragma once

// The four tools through which the model looks at and changes files: each
// reads its arguments, resolves its path through the path policy and touches
// only the path the policy returns. They block on the file system; run them
// on a worker thread, never on the window's main thread. Thread-safe: nothing
// is shared between calls.

#include <cstddef>

#include "core/json.h"
#include "core/result.h"
#include "tools/tool_outcome.h"

namespace kw {

inline constexpr std::size_t LISTING_LINE_LIMIT = 400;
inline constexpr std::size_t READ_BYTE_LIMIT = 160000;
// The largest file edit_file reads whole; it holds two copies while it works.
inline constexpr std::size_t EDIT_BYTE_LIMIT = 16 * 1024 * 1024;

// Lists one folder (default "."): hidden entries left out except
// ".env.example", at most 400 lines plus a marker, sorted by their bytes.
ToolOutcome list_dir(const Json& args, const ToolContext& context);

// The first 160000 bytes of a file as text, with a note when it is longer.
ToolOutcome read_file(const Json& args, const ToolContext& context);

// The dry runs of write_file and edit_file: the change the tool would make,
// worked out by the very code the tool runs, or the tool's own error text.
// They write nothing. A failure only writing can reveal (a full disk, a
// folder that cannot be created) shows only when the tool runs.
Result<FileChange> plan_write_file(const Json& args, const ToolContext& context);
Result<FileChange> plan_edit_file(const Json& args, const ToolContext& context);

// Creates or replaces a file with `content`, creating missing parent folders.
ToolOutcome write_file(const Json& args, const ToolContext& context);

// Replaces the one occurrence of `old_text` with `new_text`; refuses when the
// snippet is absent or not unique, or the file is larger than 16 MB, and then
// writes nothing.
ToolOutcome edit_file(const Json& args, const ToolContext& context);

}  // namespace kw
