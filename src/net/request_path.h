#pragma once

#include <string>
#include <string_view>

namespace kw {

// The path and query that an http or https URL parser makes of `path` when it
// follows a base URL with no path of its own, as browsers parse URLs:
// trailing control characters and blanks are dropped, tabs and line breaks
// removed, "\" read as "/", the dot segments "." and ".." resolved (also
// written as "%2e", in either case), characters that may not appear in a path
// or query percent-encoded, and the fragment dropped. The result begins with
// "/" and holds no dot segment, so a URL parser leaves it as it is.
std::string resolve_request_path(std::string_view path);

}  // namespace kw
