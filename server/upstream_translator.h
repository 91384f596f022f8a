#pragma once

// Turns the streamed body of an OpenAI-compatible chat completion into the
// items of the application's completion stream, line by line as it arrives:
// `delta.content` becomes a "content" item, `delta.reasoning_content` or
// `delta.reasoning` a "thinking" item, and an error or a refusal one "error"
// item with a readable message, after which the rest is ignored. Not
// thread-safe; one per stream.

#include <string>
#include <string_view>

namespace kw::server {

// "data: {json}\n\n" for an item of the application's stream.
std::string stream_item(std::string_view type, std::string_view text);

class UpstreamTranslator {
 public:
  // Handles `bytes` of the upstream body; appends the items it gives to `out`.
  // Bytes after the last line feed wait for the next call.
  void feed(std::string_view bytes, std::string& out);

  // The upstream said it was done ("[DONE]" or a finish reason).
  bool finished() const { return m_finished; }
  // An error item was given; nothing more will be.
  bool failed() const { return m_failed; }

 private:
  void handle_line(std::string_view line, std::string& out);
  void fail_with(std::string_view message, std::string& out);

  std::string m_pending;
  bool m_finished = false;
  bool m_failed = false;
};

// The readable part of an upstream error body: `error.message`, `error` as a
// text, `message` or `detail`, else the start of the body itself.
std::string upstream_error_text(std::string_view body);

}  // namespace kw::server
