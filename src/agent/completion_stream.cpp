/*
 * Sends one turn to the service's streaming completion endpoint and turns the reply into events
 * and the final reply text. stream_completion builds the request from completion_body and streams
 * it with three callbacks. The head callback records the status, the body callback either collects
 * an error page or feeds a CompletionLines, and the silence callback checks for a stop.
 * CompletionLines cuts lines and reads each "data:" item. It emits content through the
 * ToolBlockFilter, thinking directly, and activity as an agent event, and an "error" item becomes
 * a failure. The raw content gathers in m_reply for finish. Afterwards the outcomes are checked in
 * a fixed order: send failure, status, item failure, interrupted read.
 */
#include "agent/completion_stream.h"

#include "agent/events.h"
#include "core/text.h"
#include "net/http_status.h"
#include "net/service_request.h"

namespace kw {
namespace {

// An absent member becomes JSON null, so the activity payload always carries every key.
Json member_or_null(const Json& item, const char* key) {
  const auto found = item.find(key);
  return found == item.end() ? Json(nullptr) : *found;
}

std::string refusal_text(long status, std::string_view body) {
  const std::optional<std::string> detail = refusal_detail(body);
  // When refusal_detail finds nothing, the generic internal-error sentence follows the status
  // text.
  return status_text(status) + ": " + detail.value_or("The server hit an internal error.");
}

}  // namespace

Json completion_body(const CompletionRequest& request) {
  Json messages = Json::array();
  for (const ChatTurn& message : request.messages) {
    messages.push_back({{"content", message.content}, {"role", message.role}});
  }
  // memory and pastChats are always true and sandbox always false; the page word goes under
  // "page".
  return {{"browse", request.options.browse},
          {"code", request.options.code},
          {"conversationId", request.conversation_id},
          {"memory", true},
          {"messages", std::move(messages)},
          {"mode", request.model},
          {"page", request.mode},
          {"pastChats", true},
          {"reason", request.options.reason},
          {"sandbox", false}};
}

CompletionLines::CompletionLines(EventSink& events, std::string conversation_id)
    : m_events(events), m_conversation_id(std::move(conversation_id)) {
  // The escaped conversation id is written once here and reused by every emit_delta call.
  m_delta_prefix = "{\"conversationId\":";
  append_json_string(m_delta_prefix, m_conversation_id);
  m_delta_prefix += ",\"delta\":";
}

void CompletionLines::emit_delta(std::string_view event, std::string_view text) {
  std::string payload;
  payload.reserve(m_delta_prefix.size() + text.size() + 8);
  payload += m_delta_prefix;
  append_json_string(payload, text);
  payload += '}';
  m_events.emit(event, std::move(payload));
}

Result<void> CompletionLines::feed(std::string_view piece) {
  // Only the new bytes are searched for a line feed: the unfinished line
  // before them was searched already, so a long line costs linear time.
  std::size_t scan = m_pending.size();
  m_pending.append(piece);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = m_pending.find('\n', scan);
    if (end == std::string::npos)
      break;
    // However the line was cut into pieces, the same length fails.
    if (end - start > MAX_LINE_BYTES) {
      m_pending.clear();
      return fail(LINE_TOO_LONG_TEXT);
    }
    Result<void> handled = handle_line(std::string_view(m_pending).substr(start, end - start));
    start = end + 1;
    scan = start;
    // The line is counted as consumed before a failure returns, so a failing item still ends the
    // scan at its line.
    if (!handled)
      return handled;
  }
  m_pending.erase(0, start);
  // The unfinished tail is measured too, so a line with no line feed yet fails as soon as it
  // passes MAX_LINE_BYTES instead of growing without bound.
  if (m_pending.size() > MAX_LINE_BYTES) {
    m_pending.clear();
    return fail(LINE_TOO_LONG_TEXT);
  }
  return {};
}

std::string CompletionLines::finish() {
  // The filter can hold back text that might start a tool block; finish flushes it. m_reply is
  // moved out, so finish is meant to be called once.
  std::string rest = m_filter.finish();
  if (!rest.empty())
    emit_delta("agent:content", rest);
  return std::move(m_reply);
}

Result<void> CompletionLines::handle_line(std::string_view bytes) {
  // `repaired` owns the decoded bytes that `bytes` then views, so it must live until the function
  // returns.
  std::string repaired;
  if (!is_valid_utf8(bytes)) {
    repaired = decode_utf8_lossy(bytes);
    bytes = repaired;
  }
  std::string_view text = trim_unicode_whitespace(bytes);
  if (!text.starts_with("data:"))
    return {};
  text = trim_unicode_whitespace(text.substr(5));
  // "[DONE]" gives nothing; the turn ends with the body.
  if (text.empty() || text == "[DONE]")
    return {};
  if (!m_item.read(text))
    return {};
  const std::optional<std::string_view> kind = m_item.text("type");
  if (!kind)
    return {};

  if (*kind == "content") {
    const std::optional<std::string_view> delta = m_item.text("delta");
    if (!delta)
      return {};
    // m_reply gets every delta, tool blocks included, while events get only what the filter lets
    // through.
    m_reply.append(*delta);
    const std::string visible = m_filter.feed(*delta);
    if (!visible.empty())
      emit_delta("agent:content", visible);
  } else if (*kind == "thinking") {
    const std::optional<std::string_view> delta = m_item.text("delta");
    if (delta)
      emit_delta("agent:thinking", *delta);
  } else if (*kind == "activity") {
    // Rare, and its members may be any JSON: read the whole item.
    const std::optional<Json> item = parse_json(text);
    if (!item)
      return {};
    Json payload = {{"args", member_or_null(*item, "args")},
                    {"id", member_or_null(*item, "id")},
                    {"result", member_or_null(*item, "result")},
                    {"status", item->contains("status") ? (*item)["status"] : Json("running")},
                    {"tool", member_or_null(*item, "tool")}};
    emit_agent_event(m_events, "activity", m_conversation_id, std::move(payload));
  } else if (*kind == "error") {
    // An error item without a text message is ignored and the stream goes on.
    if (const std::optional<std::string_view> message = m_item.text("message"))
      return fail(std::string(*message));
  }
  return {};
}

Result<std::string> stream_completion(AppState& state, EventSink& events,
                                      const CompletionRequest& request,
                                      const std::function<bool()>& should_stop,
                                      std::stop_token shutdown) {
  if (!state.client)
    return fail(transport_failure_text("no HTTP client"));
  const HttpRequest http = build_service_request(
      state, {HttpMethod::Post, COMPLETION_PATH, completion_body(request), current_token(state)},
      shutdown);

  CompletionLines lines(events, request.conversation_id);
  long status = 0;
  std::string refusal_body;
  Result<void> items_read;
  bool stopped = false;

  // The head arrives before any body piece, so on_body always sees the real status.
  const auto on_head = [&](const HttpHead& head) { status = head.status; };
  const auto on_body = [&](std::string_view piece) {
    // While the status is not a success, body pieces are only collected, up to MAX_REPLY_BYTES,
    // and the transfer is dropped past that.
    if (!is_success(status)) {
      // An error page needs no more than this; the rest is not read.
      if (refusal_body.size() + piece.size() > MAX_REPLY_BYTES)
        return false;
      refusal_body.append(piece);
      return true;
    }
    // The stop is checked before feeding, so the piece that arrives with a stop request is not
    // used.
    if (should_stop()) {
      stopped = true;
      return false;
    }
    items_read = lines.feed(piece);
    // Returning false aborts the transfer once an item fails.
    return items_read.has_value();
  };
  // The same check while a started body is silent, so that a stopped turn
  // against a service that hangs mid-reply still ends.
  const auto on_silence = [&] {
    if (!is_success(status) || !should_stop())
      return true;
    stopped = true;
    return false;
  };

  tl::expected<StreamEnd, HttpFailure> end;
  try {
    end = state.client->stream(http, on_head, on_body, on_silence);
  } catch (const std::exception& error) {
    return fail(std::string("Stream interrupted: ") + error.what());
  }

  // Only a failure while sending is reported as a transport failure; failures at later stages fall
  // through, because a head and a body may already have arrived.
  if (!end && end.error().stage == HttpFailure::Stage::Send) {
    return fail(transport_failure_text(end.error().description));
  }
  if (!is_success(status)) {
    // A body that broke off counts as empty.
    return fail(refusal_text(status, end ? std::string_view(refusal_body) : std::string_view()));
  }
  // An item's error takes precedence over a read failure that follows it.
  if (!items_read)
    return fail(std::move(items_read.error()));
  // A read failure is an arrival too: a stop request found then ends the
  // turn quietly with the text so far.
  if (!end && !stopped && !should_stop()) {
    return fail("Stream interrupted: " + end.error().description);
  }
  // Reached on a clean end or after a stop; the filter's held-back text is flushed before the
  // reply is returned.
  return lines.finish();
}

}  // namespace kw
