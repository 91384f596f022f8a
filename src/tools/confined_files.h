#pragma once

// The writing side of the file tools. Where a working folder is set, every
// step that follows a path is kept beneath the folder by the system (see
// `open_beneath`), so a link or folder swapped in after the path policy
// looked cannot lead a write out of it. Where the system cannot do that, the
// path is checked once more right before it is used and then used by name.
// Failures are `os_error_text` of the failing step, `NUL_IN_PATH_TEXT` or
// `LEADS_OUT_TEXT`. Thread-safe.

#include <string>
#include <string_view>

#include "core/result.h"
#include "tools/tool_outcome.h"

namespace kw {

// Gives `contents` to the file at `path` (absolute, allowed by
// `resolve_tool_path`) so that a full disk or a crash leaves either the old or
// the new content, never a truncated file: the bytes go to a temporary file
// beside it, which is flushed and renamed over it, and the rename is flushed
// too. A link is followed to its target (which must lie within the working
// folder) and stays a link. A file with several names is rewritten in place,
// since a rename would part it from its other names; so is anything that is
// not a regular file, and a file in a folder that may not gain entries. A
// replaced file keeps its permission bits and, where allowed, its owner; a
// new one gets the default permissions.
Result<void> write_confined(const ToolContext& context, const std::string& path,
                            std::string_view contents);

// Creates the folder `path` (absolute, allowed by `resolve_tool_path`) and
// its missing parents with permission bits 0777 reduced by the file-creation
// mask; an existing folder is fine.
Result<void> create_folders_confined(const ToolContext& context, const std::string& path);

}  // namespace kw
