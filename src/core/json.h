#pragma once

// The JSON value type of the whole program and its one reader and writer.
//
// Objects are kept in a `std::map`, so their members are always in ascending
// byte order of their keys; the writer relies on that.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kw {

using Json = nlohmann::json;

inline constexpr std::size_t JSON_MAX_DEPTH = 128;

// Parses one JSON value. Gives nothing when the text is not valid UTF-8, is not
// valid JSON, has anything but white space after the value, or nests arrays
// and objects deeper than `max_depth` levels. Thread-safe.
std::optional<Json> parse_json(std::string_view text, std::size_t max_depth = JSON_MAX_DEPTH);

// Reads one JSON object at a time and keeps only its top-level members whose
// values are strings, without building a tree: for hot paths such as the
// lines of a streamed reply. Accepts exactly the texts `parse_json` accepts
// (objects only). Not thread-safe; reuse one reader for many texts.
class FlatJsonReader {
 public:
  // False when `text` is not one valid JSON object.
  bool read(std::string_view text);
  // The string value of the last top-level member named `key`; nothing when
  // there is none or its value is not a string. Valid until the next read.
  std::optional<std::string_view> text(std::string_view key) const;

 private:
  friend class FlatJsonHandler;
  struct Member {
    std::string_view key;
    std::optional<std::string_view> value;
  };
  std::string m_buffer;  // the text, decoded in place
  std::vector<Member> m_members;
  std::deque<std::string> m_repaired;  // strings whose escapes were not valid UTF-8
};

enum class JsonLayout {
  // No white space at all: request bodies, event payloads, bridge replies.
  Compact,
  // Two spaces per level, one member or element per line, `[]` and `{}` for
  // empty containers, no line break after the last bracket: the state files.
  Pretty,
};

// Writes the canonical form: keys in ascending byte order; the short escapes
// \" \\ \n \r \t \b \f, \u00xx (lower-case hex) for other control characters,
// every other character as it is; invalid UTF-8 inside strings replaced by
// U+FFFD; whole numbers as integers and other numbers in the shortest form
// that reads back to the same double. Thread-safe.
std::string write_json(const Json& value, JsonLayout layout = JsonLayout::Compact);

// Appends the quoted, escaped form of `text` to `out`.
void append_json_string(std::string& out, std::string_view text);

}  // namespace kw
