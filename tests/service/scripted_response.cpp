/*
 * Turns a test's JSON description of one response into a ScriptedResponse and serves it through
 * cpp-httplib, including streamed pieces with delays and endings that drop or hang the connection.
 * parse_scripted_response checks each member in turn and leaves a message about the first bad one
 * in the error string. serve_scripted copies status and headers into the response, then picks a
 * fixed body, a chunked provider for streams, or a sized provider that promises more than it sends
 * for Drop and Hang. Both provider paths call write_pieces, which sleeps through an Interrupt so a
 * reset ends waiting responses. echo_stream and openai_stream build default streams out of data
 * lines.
 */
#include "scripted_response.h"

#include <cctype>
#include <memory>

namespace kw::service {
namespace {

// Folds ASCII case so header names match whatever case they were scripted in; the cast to unsigned
// char keeps std::tolower defined for bytes above 127, and different lengths return false before
// any byte is compared.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// An absent delay_ms means no delay; a present one must be a whole number at least zero, accepted
// either as unsigned or as a non-negative signed value, so -5 or 1.5 sets error and gives nullopt.
// Used both for the whole response and for each stream piece.
std::optional<std::chrono::milliseconds> read_delay(const Json& object, std::string& error) {
  const auto found = object.find("delay_ms");
  if (found == object.end())
    return std::chrono::milliseconds(0);
  if (!found->is_number_unsigned() && !(found->is_number_integer() && found->get<long>() >= 0)) {
    error = "delay_ms must be a whole number of milliseconds";
    return std::nullopt;
  }
  return std::chrono::milliseconds(found->get<long>());
}

// Only the first of data, raw and raw_hex that is present is used, in that order; data accepts any
// JSON value and wraps it with data_line, while raw and raw_hex must be strings, and a non-string
// raw_hex falls through to the final error.
std::optional<StreamPiece> read_piece(const Json& item, std::string& error) {
  if (!item.is_object()) {
    error = "every stream piece must be an object";
    return std::nullopt;
  }
  StreamPiece piece;
  const auto delay = read_delay(item, error);
  if (!delay)
    return std::nullopt;
  piece.delay = *delay;
  if (const auto data = item.find("data"); data != item.end()) {
    piece.bytes = data_line(*data);
  } else if (const auto raw = item.find("raw"); raw != item.end() && raw->is_string()) {
    piece.bytes = raw->get<std::string>();
  } else if (const auto hex = item.find("raw_hex"); hex != item.end() && hex->is_string()) {
    const std::string digits = hex->get<std::string>();
    // An odd count is rejected before decoding so every pair below is complete; e.g. "0a41" gives
    // the two bytes 0x0a and 0x41.
    if (digits.size() % 2 != 0) {
      error = "raw_hex must have an even number of digits";
      return std::nullopt;
    }
    for (std::size_t i = 0; i < digits.size(); i += 2) {
      piece.bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    }
  } else {
    error = "a stream piece needs data, raw or raw_hex";
    return std::nullopt;
  }
  return piece;
}

// Writes the pieces with their delays, then ends as asked. Runs on the
// connection's thread after the handler has returned.
bool write_pieces(const std::vector<StreamPiece>& pieces, Ending ending, httplib::DataSink& sink,
                  const Interrupt& interrupt) {
  // Each piece's delay comes before its bytes; an interrupted sleep returns false so the provider
  // never calls done, and an empty piece only waits.
  for (const StreamPiece& piece : pieces) {
    if (!interrupt.sleep(piece.delay))
      return false;
    // A failed write means the client went away, so client_left is told before giving up.
    if (!piece.bytes.empty() && !sink.write(piece.bytes.data(), piece.bytes.size())) {
      interrupt.client_left();
      return false;
    }
  }
  // Hang polls the interrupt every 50 ms until a reset ends it and still returns false, so the
  // response never completes; Drop returns false at once, and only Finish returns true.
  if (ending == Ending::Hang) {
    while (interrupt.sleep(std::chrono::milliseconds(50))) {
    }
    return false;
  }
  return ending == Ending::Finish;
}

// Headers come as {"Name": "value" or ["value", ...]}, or as a list whose
// items are [name, value] pairs or one-member objects, so that several
// headers of one name keep their order.
bool read_headers(const Json& given, std::vector<std::pair<std::string, std::string>>& out) {
  // Accepts one string or an array of strings for a name; any other value fails the whole read,
  // though values added before the failure stay in out.
  const auto add_values = [&](const std::string& name, const Json& values) {
    if (values.is_string()) {
      out.emplace_back(name, values.get<std::string>());
      return true;
    }
    if (!values.is_array())
      return false;
    for (const Json& value : values) {
      if (!value.is_string())
        return false;
      out.emplace_back(name, value.get<std::string>());
    }
    return true;
  };
  // Object form: names come out in nlohmann::json's object order, which is sorted by key, so only
  // the list form keeps a chosen order across different names.
  if (given.is_object()) {
    for (const auto& [name, values] : given.items()) {
      if (!add_values(name, values))
        return false;
    }
    return true;
  }
  if (!given.is_array())
    return false;
  for (const Json& item : given) {
    // List items are exact [name, value] string pairs or single-member objects whose value may be
    // a list; e.g. [["A","1"],{"B":["2","3"]}] gives A:1, B:2, B:3.
    if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string()) {
      out.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
    } else if (item.is_object() && item.size() == 1) {
      if (!add_values(item.begin().key(), item.begin().value()))
        return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// Strings go in unquoted and other values are dumped as compact JSON; e.g. "[DONE]" gives "data:
// [DONE]" and {"a":1} gives "data: {"a":1}", each followed by a blank line.
std::string data_line(const Json& value) {
  return "data: " + (value.is_string() ? value.get<std::string>() : value.dump()) + "\n\n";
}

// Members are checked in a fixed order and the first bad one stops parsing; absent optional
// members keep the defaults of ScriptedResponse (status 200, Finish, no delay, no repeat).
std::optional<ScriptedResponse> parse_scripted_response(const Json& value, std::string& error) {
  if (!value.is_object()) {
    error = "a scripted response must be an object";
    return std::nullopt;
  }
  ScriptedResponse scripted;
  const auto path = value.find("path");
  // The path must begin with '/', so a full URL or a bare name is rejected.
  if (path == value.end() || !path->is_string() || !path->get<std::string>().starts_with('/')) {
    error = "path must be a string beginning with /";
    return std::nullopt;
  }
  scripted.path = path->get<std::string>();
  if (const auto method = value.find("method"); method != value.end()) {
    if (!method->is_string()) {
      error = "method must be a string";
      return std::nullopt;
    }
    scripted.method = method->get<std::string>();
  }
  if (const auto status = value.find("status"); status != value.end()) {
    // Any three-digit code is accepted, not only known statuses.
    if (!status->is_number_integer() || status->get<int>() < 100 || status->get<int>() > 999) {
      error = "status must be a number from 100 to 999";
      return std::nullopt;
    }
    scripted.status = status->get<int>();
  }
  if (const auto headers = value.find("headers"); headers != value.end()) {
    if (!read_headers(*headers, scripted.headers)) {
      error =
          "headers must be an object (a string or a list of strings per name) or a list of "
          "[name, value] pairs";
      return std::nullopt;
    }
  }
  // Compares without case, so a scripted content-type or CONTENT-TYPE suppresses the default types
  // added below.
  const auto has_header = [&](std::string_view name) {
    for (const auto& [key, ignored] : scripted.headers) {
      if (ascii_iequal(key, name))
        return true;
    }
    return false;
  };
  // body wins when both body and json are given; json is serialized compactly and gets a JSON
  // content type only if the script set none.
  if (const auto body = value.find("body"); body != value.end()) {
    if (!body->is_string()) {
      error = "body must be a string (use json for a JSON value)";
      return std::nullopt;
    }
    scripted.body = body->get<std::string>();
  } else if (const auto json = value.find("json"); json != value.end()) {
    scripted.body = json->dump();
    if (!has_header("content-type"))
      scripted.headers.emplace_back("Content-Type", "application/json");
  }
  if (const auto stream = value.find("stream"); stream != value.end()) {
    if (!stream->is_array()) {
      error = "stream must be a list of pieces";
      return std::nullopt;
    }
    // emplace makes an empty stream even for an empty list, so "stream": [] is still served as a
    // stream and gets the event-stream content type.
    scripted.stream.emplace();
    for (const Json& item : *stream) {
      auto piece = read_piece(item, error);
      if (!piece)
        return std::nullopt;
      scripted.stream->push_back(std::move(*piece));
    }
    if (!has_header("content-type"))
      scripted.headers.emplace_back("Content-Type", "text/event-stream");
  }
  if (const auto end = value.find("end"); end != value.end()) {
    // A non-string end becomes an empty word and so fails with the same message as an unknown
    // word.
    const std::string word = end->is_string() ? end->get<std::string>() : "";
    if (word == "finish") {
      scripted.ending = Ending::Finish;
    } else if (word == "drop") {
      scripted.ending = Ending::Drop;
    } else if (word == "hang") {
      scripted.ending = Ending::Hang;
    } else {
      error = "end must be finish, drop or hang";
      return std::nullopt;
    }
  }
  const auto delay = read_delay(value, error);
  if (!delay)
    return std::nullopt;
  scripted.delay = *delay;
  if (const auto repeat = value.find("repeat"); repeat != value.end()) {
    if (!repeat->is_boolean()) {
      error = "repeat must be true or false";
      return std::nullopt;
    }
    scripted.repeat = repeat->get<bool>();
  }
  return scripted;
}

// The first Content-Type found is taken out of the header map and handed to httplib as the content
// type, since set_content and the providers set that header themselves; with none scripted the
// type is text/plain.
void serve_scripted(const ScriptedResponse& scripted, httplib::Response& response,
                    const Interrupt& interrupt) {
  response.status = scripted.status;
  for (const auto& [name, value] : scripted.headers)
    response.headers.emplace(name, value);
  std::string content_type = "text/plain";
  if (const auto found = response.headers.find("Content-Type"); found != response.headers.end()) {
    content_type = found->second;
    response.headers.erase(found);
  }

  if (scripted.stream) {
    // The pieces are copied into a shared vector because the provider runs after this function
    // returns and must own its data; a non-empty body is sent first as a piece with no delay.
    auto pieces = std::make_shared<std::vector<StreamPiece>>(*scripted.stream);
    if (!scripted.body.empty())
      pieces->insert(pieces->begin(), StreamPiece{{}, scripted.body});
    response.set_chunked_content_provider(
        content_type,
        [pieces, ending = scripted.ending, &interrupt](size_t, httplib::DataSink& sink) {
          // The whole stream is written in one call; returning false without calling done leaves
          // the chunked response unfinished, which is how Drop and an interrupted Hang end.
          if (!write_pieces(*pieces, ending, sink, interrupt))
            return false;
          sink.done();
          return true;
        });
    return;
  }
  // A finishing response without a stream is a plain fixed body.
  if (scripted.ending == Ending::Finish) {
    response.set_content(scripted.body, content_type);
    return;
  }
  // The head promises more than is sent, so the client sees the body break
  // off (or wait) after the bytes that were given.
  auto body = std::make_shared<std::string>(scripted.body);
  // The declared length is the body plus 64 bytes, e.g. a 10-byte body is announced as 74, and the
  // provider always returns false after writing, so the client is left owed 64 bytes.
  response.set_content_provider(
      body->size() + 64, content_type,
      [body, ending = scripted.ending, &interrupt](size_t, size_t, httplib::DataSink& sink) {
        write_pieces({StreamPiece{{}, *body}}, ending, sink, interrupt);
        return false;
      });
}

// Each item is a data line sent 10 ms after the previous one.
std::vector<StreamPiece> echo_stream(const std::string& last_message) {
  std::vector<StreamPiece> pieces;
  const auto item = [&](Json value) {
    pieces.push_back({std::chrono::milliseconds(10), data_line(value)});
  };
  item({{"type", "thinking"}, {"delta", "Reading the message."}});
  const std::string reply = "You said: " + last_message;
  // A few pieces, split at blanks, so the reply arrives as a stream does.
  std::size_t start = 0;
  while (start < reply.size()) {
    // Searching from start + 1 keeps each blank at the front of its piece, so "You said: hi"
    // splits into "You", " said:", " hi", and the pieces join back to the exact reply.
    std::size_t end = reply.find(' ', start + 1);
    if (end == std::string::npos)
      end = reply.size();
    item({{"type", "content"}, {"delta", reply.substr(start, end - start)}});
    start = end;
  }
  item("[DONE]");
  return pieces;
}

// Every chunk has the same fixed id, model and created value and one choice at index 0, with a
// null finish_reason until the closing chunk.
std::vector<StreamPiece> openai_stream(const std::string& last_message, int tokens,
                                       std::chrono::milliseconds delay) {
  std::vector<StreamPiece> pieces;
  const auto chunk = [&](const Json& delta, const Json& finish_reason) {
    const Json item{
        {"id", "chatcmpl-scripted"},
        {"object", "chat.completion.chunk"},
        {"created", 0},
        {"model", "scripted"},
        {"choices",
         Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}};
    pieces.push_back({delay, data_line(item)});
  };
  chunk({{"role", "assistant"}, {"content", ""}}, nullptr);
  // With tokens 3 the content is "tok0 ", "tok1 ", "tok2 "; zero or a negative count uses the
  // reply split at blanks as in echo_stream.
  if (tokens > 0) {
    for (int i = 0; i < tokens; ++i)
      chunk({{"content", "tok" + std::to_string(i) + " "}}, nullptr);
  } else {
    const std::string reply = "You said: " + last_message;
    std::size_t start = 0;
    while (start < reply.size()) {
      std::size_t end = reply.find(' ', start + 1);
      if (end == std::string::npos)
        end = reply.size();
      chunk({{"content", reply.substr(start, end - start)}}, nullptr);
      start = end;
    }
  }
  // The stop chunk carries an empty delta, and [DONE] follows with the same delay as every other
  // piece.
  chunk(Json::object(), "stop");
  pieces.push_back({delay, data_line("[DONE]")});
  return pieces;
}

}  // namespace kw::service
