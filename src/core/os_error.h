#pragma once

#include <string>

namespace kw {

// The operating system's description of `code` followed by " (os error {code})",
// the one form in which system failures reach the user.
std::string os_error_text(int code);

// The text for a path that holds a NUL byte and so cannot be handed to the
// operating system at all.
inline constexpr const char* NUL_IN_PATH_TEXT = "file name contained an unexpected NUL byte";

}  // namespace kw
