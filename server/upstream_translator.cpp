/*
 * Translates the streamed body of an upstream chat completion into the application's stream items,
 * and extracts readable text from an upstream error body. feed buffers the bytes, cuts them at
 * line feeds and passes each complete line to handle_line. handle_line reads the "data:" payload
 * and emits "thinking" and "content" items. On an error, a refusal or a content filter stop it
 * calls fail_with, which emits one "error" item and sets m_failed, so feed skips every later line.
 * m_finished is set by "[DONE]" or any finish reason.
 */
#include "server/upstream_translator.h"

#include "core/json.h"
#include "core/text.h"

namespace kw::server {
namespace {

constexpr std::size_t MAX_ERROR_CHARACTERS = 300;

// Only space, tab and CR are trimmed; CR removes what is left of a CRLF ending.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Null for a non-object, or for a member that is missing or not a string, so callers can chain
// fallbacks.
const std::string* text_at(const Json& object, const char* key) {
  if (!object.is_object())
    return nullptr;
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                     : nullptr;
}

}  // namespace

std::string stream_item(std::string_view type, std::string_view text) {
  std::string line = "data: {";
  // For type "error" the text goes under "message", and for every other type under "delta".
  const bool error = type == "error";
  // Keys in ascending order: delta/message before type.
  append_json_string(line, error ? "message" : "delta");
  line += ':';
  append_json_string(line, text);
  line += ",\"type\":";
  append_json_string(line, type);
  line += "}\n\n";
  return line;
}

std::string upstream_error_text(std::string_view body) {
  // Decoding lossily first lets a body with bad bytes still be parsed.
  const std::string text = decode_utf8_lossy(body);
  if (const std::optional<Json> parsed = parse_json(text); parsed && parsed->is_object()) {
    const auto error = parsed->find("error");
    // Preference order: error.message, then error as a string, then a top-level message, then
    // detail.
    if (error != parsed->end()) {
      if (const std::string* message = text_at(*error, "message"))
        return *message;
      if (error->is_string())
        return error->get<std::string>();
    }
    for (const char* key : {"message", "detail"}) {
      if (const std::string* message = text_at(*parsed, key))
        return *message;
    }
  }
  const std::string_view trimmed = trim_unicode_whitespace(text);
  // A blank body or one starting with '<', such as an HTML page, gives empty text.
  if (trimmed.empty() || trimmed.front() == '<')
    return "";
  return std::string(first_scalars(trimmed, MAX_ERROR_CHARACTERS));
}

void UpstreamTranslator::feed(std::string_view bytes, std::string& out) {
  m_pending.append(bytes);
  std::size_t start = 0;
  while (true) {
    const std::size_t end = m_pending.find('\n', start);
    if (end == std::string::npos)
      break;
    // After a failure, lines are still cut off and discarded, so m_pending does not keep them.
    if (!m_failed)
      handle_line(std::string_view(m_pending).substr(start, end - start), out);
    start = end + 1;
  }
  // Only the bytes after the last line feed stay for the next call.
  m_pending.erase(0, start);
}

void UpstreamTranslator::fail_with(std::string_view message, std::string& out) {
  out += stream_item("error", message);
  // Each path in handle_line calls this at most once per line, and feed checks the flag before
  // each line, so a stream gives at most one error item.
  m_failed = true;
}

void UpstreamTranslator::handle_line(std::string_view raw, std::string& out) {
  const std::string_view line = trim_ascii(raw);
  if (!line.starts_with("data:"))
    return;
  const std::string_view rest = trim_ascii(line.substr(5));
  if (rest.empty())
    return;
  // "[DONE]" marks the end without giving an item.
  if (rest == "[DONE]") {
    m_finished = true;
    return;
  }
  const std::optional<Json> item = parse_json(decode_utf8_lossy(rest));
  // A payload that does not parse as an object is skipped silently.
  if (!item || !item->is_object())
    return;
  // An explicit null error counts as no error.
  if (const auto error = item->find("error"); error != item->end() && !error->is_null()) {
    const std::string* message = text_at(*error, "message");
    const std::string text = message              ? *message
                             : error->is_string() ? error->get<std::string>()
                                                  : "";
    fail_with(text.empty() ? "The model server reported an error."
                           : "The model server reported an error: " + text,
              out);
    return;
  }
  const auto choices = item->find("choices");
  if (choices == item->end() || !choices->is_array() || choices->empty())
    return;
  // Only the first choice is read.
  const Json& choice = choices->front();
  if (!choice.is_object())
    return;
  if (const auto delta = choice.find("delta"); delta != choice.end() && delta->is_object()) {
    for (const char* key : {"reasoning_content", "reasoning"}) {
      if (const std::string* thinking = text_at(*delta, key); thinking && !thinking->empty()) {
        out += stream_item("thinking", *thinking);
        // reasoning_content wins over reasoning, and the break keeps a line to a single thinking
        // item.
        break;
      }
    }
    if (const std::string* content = text_at(*delta, "content"); content && !content->empty())
      out += stream_item("content", *content);
    // Content is emitted before the refusal check, so a line with both gives a content item and
    // then the error.
    if (const std::string* refusal = text_at(*delta, "refusal"); refusal && !refusal->empty()) {
      fail_with("The model declined to answer: " + *refusal, out);
      // Returning here leaves that line's finish_reason unread.
      return;
    }
  }
  if (const std::string* reason = text_at(choice, "finish_reason")) {
    m_finished = true;
    // Any string finish reason ends the stream; only "content_filter" also gives an error.
    if (*reason == "content_filter")
      fail_with("The model server stopped the reply with its content filter.", out);
  }
}

}  // namespace kw::server
