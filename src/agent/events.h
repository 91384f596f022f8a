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

// Emits "agent:{kind}" with the payload {conversationId, `key`: `text`}, the
// shape of the streamed text events, without building a tree: a reply can
// bring hundreds of thousands of them. `key` must sort after "conversationId".
inline void emit_text_event(EventSink& events, std::string_view kind,
                            const std::string& conversation_id, std::string_view key,
                            std::string_view text) {
  std::string payload = "{\"conversationId\":";
  append_json_string(payload, conversation_id);
  payload += ',';
  append_json_string(payload, key);
  payload += ':';
  append_json_string(payload, text);
  payload += '}';
  events.emit("agent:" + std::string(kind), std::move(payload));
}

}  // namespace kw
