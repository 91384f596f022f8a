#pragma once

#include <string_view>

#include "core/json.h"

namespace kw {

// Where the core's `agent:*` events go. The window's implementation delivers
// them to the page in the order they were emitted.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Hands the event to every listener of `name`; never waits for the page and
  // ignores delivery failures. Thread-safe.
  virtual void emit(std::string_view name, const Json& payload) = 0;
};

}  // namespace kw
