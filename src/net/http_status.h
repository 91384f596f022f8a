#pragma once

#include <string>
#include <string_view>

namespace kw {

// The standard reason phrase of an HTTP status code ("Bad Gateway" for 502);
// empty for a code that has none.
std::string_view reason_phrase(long status);

// The code, a blank and its reason phrase ("502 Bad Gateway"), or
// "<unknown status code>" in the phrase's place.
std::string status_text(long status);

}  // namespace kw
