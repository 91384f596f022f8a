#pragma once

#include <string>
#include <string_view>

namespace kw {

// Where the core's `agent:*` events go. The window's implementation delivers
// them to the page in the order they were emitted.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Hands the event to every listener of `name`. `payload` is the event's
  // JSON object, already written in the canonical compact form: the window
  // passes it on as it is. Never waits for the page and ignores delivery
  // failures. Thread-safe.
  virtual void emit(std::string_view name, std::string payload) = 0;
};

}  // namespace kw
