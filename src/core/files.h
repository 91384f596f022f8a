#pragma once

// Whole-file reads and crash-safe whole-file writes.

#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/result.h"

namespace kw {

// Checks that `path` can be handed to the operating system (it holds no NUL
// byte); the error is `NUL_IN_PATH_TEXT`.
Result<std::string> to_system_path(std::string_view path);

// Reads the whole file. The error is `os_error_text` of the failing step.
Result<std::string> read_whole_file(const std::string& path);

// Creates `path` and its missing parents with permission bits 0777 reduced by
// the file-creation mask; an existing folder is fine.
Result<void> create_folders(const std::string& path);

// Replaces the file at `path` with `contents` so that it holds either the old
// or the new contents even if the process dies or the disk fills up: the bytes
// go to a temporary file in the same folder, which is flushed to disk and then
// renamed over `path`. A new file gets `mode` reduced by the file-creation
// mask; so does a replaced one, whatever its old bits. On failure the
// temporary file is removed and the error is `os_error_text` of the failing step.
Result<void> replace_file_atomically(const std::string& path, std::string_view contents,
                                     mode_t mode = 0666);

}  // namespace kw
