#pragma once

// What the user sees of a change before allowing it: the unified diff of a
// file as it is against the file as write_file or edit_file would leave it.
// Pure functions of their arguments; thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "tools/tool_outcome.h"

namespace kw {

// Larger content is not compared: one line says so instead.
inline constexpr std::size_t DIFF_CONTENT_LIMIT = 1024 * 1024;
// A longer diff is cut, and its last line says so.
inline constexpr std::size_t DIFF_LINE_LIMIT = 400;
inline constexpr std::size_t DIFF_BYTE_LIMIT = 64 * 1024;
// Lines around each change.
inline constexpr std::size_t DIFF_CONTEXT_LINES = 3;

inline constexpr std::string_view BINARY_NOTE = "Binary file: no preview.";
inline constexpr std::string_view TOO_LARGE_NOTE = "File larger than 1 MB: no preview.";
inline constexpr std::string_view UNREADABLE_NOTE = "The file cannot be read: no preview.";
inline constexpr std::string_view NO_CHANGE_NOTE = "The file already holds this content.";

// The unified diff of `change` (headers "--- a/{shown_path}" and
// "+++ b/{shown_path}", hunks with three lines of context; a created file is
// all added lines), or one of the notes above in its place.
std::string change_diff(const FileChange& change, std::string_view shown_path);

// The keys a permission request for a write gains: `diff` for a change the
// dry run worked out, or `previewError` with the tool's own error text when
// the call would fail. `folder` shortens the shown path to one relative to it.
Json change_preview(const Result<FileChange>& planned, const std::optional<std::string>& folder);

}  // namespace kw
