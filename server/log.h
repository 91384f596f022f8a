#pragma once

// Structured logs: one JSON object a line on standard error, with the time,
// a level, an event name and fields. Callers pass only what may be read by
// anyone who reads logs: never a password, a session token or its digest,
// an upstream key, a request body or a message text. Thread-safe.

#include <string_view>

#include "core/json.h"

namespace kw::server {

enum class LogLevel { Info, Warning, Error };

void log_event(LogLevel level, std::string_view event, Json fields = Json::object());

}  // namespace kw::server
