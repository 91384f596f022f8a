#pragma once

#include <string>

namespace kw {

// A random version-4 UUID in its 36-character lower-case form, drawn from the
// operating system's random source. Thread-safe.
std::string new_uuid_v4();

}  // namespace kw
