#pragma once

#include <string>
#include <string_view>

#include "core/event_sink.h"
#include "core/json.h"

namespace kw {

// Emits "agent:{kind}" with the turn's conversation id added to `payload`.
inline void emit_agent_event(EventSink& events, std::string_view kind,
                             const std::string& conversation_id, Json payload = Json::object()) {
  payload["conversationId"] = conversation_id;
  events.emit("agent:" + std::string(kind), write_json(payload));
}

}  // namespace kw
