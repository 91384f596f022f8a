#pragma once

// One request to the service's streaming completion endpoint: forwards the
// visible text, the thinking and the service's tool activity as events while
// the reply arrives, and gives the whole reply text (tool blocks included) to
// the turn loop.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/prompt.h"
#include "agent/tool_protocol.h"
#include "core/app_state.h"
#include "core/arguments.h"
#include "core/event_sink.h"
#include "core/result.h"

namespace kw {

inline constexpr const char* COMPLETION_PATH = "/api/vireon";

// The options of send_message; each is false unless given.
struct SendOptions {
  bool reason = false;
  bool browse = false;
  bool code = false;
  static constexpr auto FIELDS = std::make_tuple(defaulted("reason", &SendOptions::reason),
                                                 defaulted("browse", &SendOptions::browse),
                                                 defaulted("code", &SendOptions::code));
};

struct CompletionRequest {
  std::string conversation_id;
  std::vector<ChatTurn> messages;
  std::string mode;   // the mode word: "chat", "agent" or "code"
  std::string model;  // the model id, sent under the key "mode"
  SendOptions options;
};

// The request body: keys in byte order, no white space.
Json completion_body(const CompletionRequest& request);

// The longest line of a streamed reply that is kept while its line feed has
// not arrived; a longer one ends the stream with LINE_TOO_LONG_TEXT.
inline constexpr std::size_t MAX_LINE_BYTES = 8 * 1024 * 1024;
inline constexpr const char* LINE_TOO_LONG_TEXT =
    "Stream interrupted: a line of the reply is longer than 8 MB";

// Turns body bytes into events, one complete line at a time; only the
// unfinished line is kept, up to MAX_LINE_BYTES. Not thread-safe; one per
// completion.
class CompletionLines {
 public:
  CompletionLines(EventSink& events, std::string conversation_id);

  // Handles every line the piece completes. Fails with the item's message
  // when an "error" item ends the stream, and with LINE_TOO_LONG_TEXT when
  // the unfinished line grows past MAX_LINE_BYTES; nothing is handled after
  // that.
  Result<void> feed(std::string_view piece);

  // The end of the body: emits what the display filter still holds and gives
  // the reply text. A last line without a line feed is not handled.
  std::string finish();

 private:
  Result<void> handle_line(std::string_view bytes);
  // Emits a streamed text event: {"conversationId":…,"delta":`text`}.
  void emit_delta(std::string_view event, std::string_view text);

  EventSink& m_events;
  std::string m_conversation_id;
  // The payload's fixed beginning, written once: a reply can bring hundreds
  // of thousands of text events.
  std::string m_delta_prefix;
  std::string m_pending;  // bytes after the last line feed
  std::string m_reply;
  FlatJsonReader m_item;  // most lines need only the item's text members
  ToolBlockFilter m_filter;
};

// Sends the request and reads the reply as it streams. `should_stop` is asked
// after every arrival, and about once a second while a started body is
// silent; when it answers true the text so far is the reply.
// The error is the text the user sees. Never throws.
Result<std::string> stream_completion(AppState& state, EventSink& events,
                                      const CompletionRequest& request,
                                      const std::function<bool()>& should_stop,
                                      std::stop_token shutdown = {});

}  // namespace kw
