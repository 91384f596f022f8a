#pragma once

// One response a test has asked the service to give next on a path. See
// README.md beside this file for the JSON form.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace kw::service {

using Json = nlohmann::json;

// How a response ends after its body (or its stream pieces).
enum class Ending {
  Finish,  // properly
  Drop,    // the connection is closed before the body is complete
  Hang,    // nothing more is sent and the connection stays open
};

struct StreamPiece {
  std::chrono::milliseconds delay{0};
  std::string bytes;
};

struct ScriptedResponse {
  std::string path;                   // without the query
  std::optional<std::string> method;  // any method when absent
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::vector<StreamPiece>> stream;
  Ending ending = Ending::Finish;
  std::chrono::milliseconds delay{0};
  bool repeat = false;
};

// Reads one scripted response; the error says which member is wrong.
std::optional<ScriptedResponse> parse_scripted_response(const Json& value, std::string& error);

// Tells a waiting response to give up: the service was reset.
class Interrupt {
 public:
  virtual ~Interrupt() = default;
  // Sleeps for `delay` unless interrupted; false when interrupted.
  virtual bool sleep(std::chrono::milliseconds delay) const = 0;
  // A stream's client closed the connection before the stream was over.
  virtual void client_left() const {}
};

// Fills `response` from `scripted`. A stream or an early ending is served by
// a content provider that runs after the handler returns; `interrupt` must
// outlive it.
void serve_scripted(const ScriptedResponse& scripted, httplib::Response& response,
                    const Interrupt& interrupt);

// The stream of "/api/vireon" when nothing is scripted: a thinking item, the
// reply "You said: {last message}" in a few content items, and "[DONE]".
std::vector<StreamPiece> echo_stream(const std::string& last_message);

// The stream of an OpenAI-compatible "/v1/chat/completions" when nothing is
// scripted: a role-only chunk, the reply in content chunks, a chunk with
// finish_reason "stop", and "[DONE]". With `tokens` > 0 the reply is that
// many tokens "tok0 tok1 ..." instead of "You said: {last message}", sent
// `delay` apart.
std::vector<StreamPiece> openai_stream(const std::string& last_message, int tokens,
                                       std::chrono::milliseconds delay);

// "data: {json}\n\n", or "data: {text}\n\n" for a string value.
std::string data_line(const Json& value);

}  // namespace kw::service
