/*
 * Converts between JSON text and the `Json` tree, and reads the top-level string members of one
 * object without building a tree. `parse_json` and `FlatJsonReader::read` both refuse raw NUL
 * bytes and invalid UTF-8 first. They then drive rapidjson's iterative reader, which hands numbers
 * over as text, into a handler: `TreeBuilder` places each value into the innermost open container,
 * and `FlatJsonHandler` records views into the reader's own buffer. Both handlers convert numbers
 * through `number_from_text`, so they accept the same numbers. `Writer` walks a tree recursively
 * and uses `append_number` and `append_json_string` for the leaves.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "core/text.h"

namespace kw {
namespace {

// rapidjson hands numbers over as text (its own conversion of some inputs,
// such as 0E-162, is wrong); std::from_chars converts them exactly. Whole
// numbers stay integers while they fit 64 bits; a number too large for a
// double is refused, as JSON has no infinity.
std::optional<Json> number_from_text(std::string_view text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // With no '.', 'e' or 'E' the text is an integer literal, tried as signed and then as unsigned;
  // "18446744073709551615" fails as int64 but fits uint64, while "18446744073709551616" fits
  // neither and falls through to the double path.
  if (text.find_first_of(".eE") == std::string_view::npos) {
    std::int64_t integer = 0;
    if (auto [end, error] = std::from_chars(first, last, integer);
        error == std::errc() && end == last) {
      return Json(integer);
    }
    // A negative integer too large for int64 fails here as well, since an unsigned conversion
    // takes no sign, and so it is read as a double.
    std::uint64_t unsigned_integer = 0;
    if (auto [end, error] = std::from_chars(first, last, unsigned_integer);
        error == std::errc() && end == last) {
      return Json(unsigned_integer);
    }
  }
  double number = 0;
  const auto [end, error] = std::from_chars(first, last, number);
  // Any character left unconsumed refuses the number.
  if (end != last)
    return std::nullopt;
  // For example, "1e-400" has '-' after its exponent and reads as 0, while "-1e400" and "1e+400"
  // are refused; without an exponent, a long fraction whose first digit is 0 is the only way to
  // underflow.
  if (error == std::errc::result_out_of_range) {
    // Too small reads as zero of the right sign; too large has no value.
    const std::size_t exponent = text.find_first_of("eE");
    // The sign is skipped so that `starts_with("0")` tests the first digit.
    const std::string_view digits = text.substr(text.front() == '-' ? 1 : 0);
    const bool too_small =
        exponent != std::string_view::npos ? text[exponent + 1] == '-' : digits.starts_with("0");
    if (!too_small)
      return std::nullopt;
    // The zero keeps the sign of the text, so "-1e-400" gives -0.0.
    return Json(text.front() == '-' ? -0.0 : 0.0);
  }
  if (error != std::errc())
    return std::nullopt;
  return Json(number);
}

// Builds a `Json` tree from rapidjson's parse events and enforces the depth
// limit while doing so.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  // `max_depth` counts open arrays and objects; zero still lets a lone scalar through.
  explicit TreeBuilder(std::size_t max_depth) : m_max_depth(max_depth) {}

  // Meant for a single call after a successful parse, because the root is moved out.
  Json take_root() { return std::move(m_root); }

  bool Null() { return place(Json(nullptr)) != nullptr; }
  bool Bool(bool value) { return place(Json(value)) != nullptr; }
  // Returning false for a refused number makes rapidjson stop with an error, so `parse_json` gives
  // nothing.
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    std::optional<Json> number = number_from_text(std::string_view(text, length));
    return number && place(std::move(*number)) != nullptr;
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return place(Json(valid_text(text, length))) != nullptr;
  }
  // The key waits here until `place` stores the value that follows it.
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    m_key = valid_text(text, length);
    return true;
  }
  bool StartObject() { return open(Json::object()); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Json::array()); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  // The input is valid UTF-8, but an escaped lone surrogate ("\udc00", which
  // JavaScript writes for a cut emoji) decodes to bytes that are not; such a
  // character becomes U+FFFD so every string in memory is valid UTF-8.
  static std::string valid_text(const char* text, std::size_t length) {
    const std::string_view bytes(text, length);
    return is_valid_utf8(bytes) ? std::string(bytes) : decode_utf8_lossy(bytes);
  }

  // Returns where the value now lives so that `open` can push it. The pointers on `m_open` stay
  // usable because only the innermost open container grows, and its earlier children have all been
  // closed by then.
  Json* place(Json&& value) {
    // With no container open, the value is the top-level one.
    if (m_open.empty()) {
      m_root = std::move(value);
      return &m_root;
    }
    Json& container = *m_open.back();
    if (container.is_array()) {
      auto& elements = container.get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    // A repeated key keeps its last value, as JavaScript's JSON.parse does.
    Json& slot = container.get_ref<Json::object_t&>()[m_key];
    slot = std::move(value);
    return &slot;
  }

  bool open(Json&& container) {
    // The size is the depth before this container opens. With `max_depth` 2, "[[1]]" passes and
    // the third '[' of "[[[1]]]" fails the parse.
    if (m_open.size() >= m_max_depth)
      return false;
    m_open.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    // rapidjson sends an end event only for a container it started, so the stack is not empty
    // here.
    m_open.pop_back();
    return true;
  }

  std::size_t m_max_depth;
  Json m_root;
  // The containers open at this moment, from the outermost to the innermost.
  std::vector<Json*> m_open;
  std::string m_key;
};

}  // namespace

// Records the top-level string members of one object; anything nested is
// only checked for depth.
class FlatJsonHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, FlatJsonHandler> {
 public:
  FlatJsonHandler(FlatJsonReader& reader, std::size_t max_depth)
      : m_reader(reader), m_max_depth(max_depth) {}

  // rapidjson's base handler routes null and booleans here. They are recorded without a value, so
  // a later non-string member hides an earlier string with the same key.
  bool Default() { return record(std::nullopt); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    // Numbers go through the same check as in `parse_json`, so "1e400" fails here too.
    return number_from_text(std::string_view(text, length)) && record(std::nullopt);
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    std::string_view value(text, length);
    // Only top-level strings are kept, so only they are repaired. The deque keeps earlier repaired
    // strings in place as more are appended, which keeps the stored views usable.
    if (m_depth == 1 && !is_valid_utf8(value)) {
      m_reader.m_repaired.push_back(decode_utf8_lossy(value));
      value = m_reader.m_repaired.back();
    }
    return record(value);
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    // After the in-place parse the key is a view into `m_buffer`, usable until the next read.
    if (m_depth == 1)
      m_key = std::string_view(text, length);
    return true;
  }
  bool StartObject() { return open(/*object=*/true); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(/*object=*/false); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  bool record(std::optional<std::string_view> value) {
    // A bare value at the top is not an object; nested values are not kept.
    if (m_depth == 0)
      return false;
    if (m_depth == 1)
      m_reader.m_members.push_back({m_key, value});
    return true;
  }
  // A top-level array is refused. A nested container at the top level is recorded without a value
  // before the descent. As in `TreeBuilder`, with a limit of 128 the 128th nested open passes and
  // the 129th fails.
  bool open(bool object) {
    if (m_depth == 0 && !object)
      return false;
    if (m_depth == 1)
      m_reader.m_members.push_back({m_key, std::nullopt});
    return ++m_depth <= m_max_depth;
  }
  bool close() {
    --m_depth;
    return true;
  }

  FlatJsonReader& m_reader;
  std::size_t m_max_depth;
  // Zero until the root object opens, and 1 inside it.
  std::size_t m_depth = 0;
  std::string_view m_key;
};

namespace {

void append_number(std::string& out, const Json& value) {
  // 64 bytes hold any 64-bit integer, any shortest double and any fixed whole number below 1e21,
  // which has at most 22 characters.
  char buffer[64];
  std::to_chars_result result{};
  switch (value.type()) {
    case Json::value_t::number_integer:
      result = std::to_chars(buffer, buffer + sizeof buffer, value.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      result = std::to_chars(buffer, buffer + sizeof buffer, value.get<std::uint64_t>());
      break;
    default: {
      const double number = value.get<double>();
      if (!std::isfinite(number)) {
        out.append("null");  // JSON has no spelling for them; JavaScript writes null too.
        return;
      }
      // This test is also true for -0.0, which is written as "0".
      if (number == 0) {
        out.push_back('0');
        return;
      }
      // Whole numbers below 1e21 are written out as integers, as JavaScript
      // writes them; everything else in the shortest round-trip form.
      const bool whole = std::trunc(number) == number && std::fabs(number) < 1e21;
      result = whole
                   ? std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed)
                   : std::to_chars(buffer, buffer + sizeof buffer, number);
      break;
    }
  }
  // `result.ptr` marks the end of the written digits.
  out.append(buffer, result.ptr);
}

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  // Bytes that need no escape pile up in a run, which is copied in one append when an escape or
  // the end of the text is reached.
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up pass unchanged, so UTF-8 characters are never escaped.
    if (byte >= 0x20 && byte != '"' && byte != '\\')
      continue;
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    switch (byte) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:
        out.append("\\u00");
        out.push_back(HEX[byte >> 4]);
        out.push_back(HEX[byte & 0xF]);
    }
  }
  out.append(text.data() + run_start, text.size() - run_start);
  out.push_back('"');
}

class Writer {
 public:
  Writer(std::string& out, JsonLayout layout)
      : m_out(out), m_pretty(layout == JsonLayout::Pretty) {}

  // `depth` is the indentation level of the value itself; its members are indented one level
  // deeper.
  void write(const Json& value, int depth) {
    switch (value.type()) {
      case Json::value_t::object:
        write_object(value, depth);
        break;
      case Json::value_t::array:
        write_array(value, depth);
        break;
      case Json::value_t::string:
        append_json_string(m_out, value.get_ref<const std::string&>());
        break;
      case Json::value_t::boolean:
        m_out.append(value.get<bool>() ? "true" : "false");
        break;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        append_number(m_out, value);
        break;
      default:
        m_out.append("null");
        break;  // null, and the binary and discarded kinds
    }
  }

 private:
  void write_object(const Json& value, int depth) {
    // `object_t` is a `std::map`, so the members come out in ascending key order.
    const auto& members = value.get_ref<const Json::object_t&>();
    if (members.empty()) {
      m_out.append("{}");
      return;
    }
    m_out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : members) {
      if (!first)
        m_out.push_back(',');
      first = false;
      // In pretty layout {"a":1} becomes "{", a line of two spaces and "\"a\": 1", then "}" on its
      // own line; in compact layout nothing is added.
      new_line(depth + 1);
      append_json_string(m_out, key);
      m_out.append(m_pretty ? ": " : ":");
      write(member, depth + 1);
    }
    new_line(depth);
    m_out.push_back('}');
  }

  void write_array(const Json& value, int depth) {
    const auto& elements = value.get_ref<const Json::array_t&>();
    if (elements.empty()) {
      m_out.append("[]");
      return;
    }
    m_out.push_back('[');
    bool first = true;
    for (const Json& element : elements) {
      if (!first)
        m_out.push_back(',');
      first = false;
      new_line(depth + 1);
      write(element, depth + 1);
    }
    new_line(depth);
    m_out.push_back(']');
  }

  void new_line(int depth) {
    if (!m_pretty)
      return;
    m_out.push_back('\n');
    m_out.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  std::string& m_out;
  bool m_pretty;
};

}  // namespace

std::optional<Json> parse_json(std::string_view text, std::size_t max_depth) {
  // A raw NUL byte is never valid JSON, and rapidjson would read it as the
  // end of the input.
  if (std::memchr(text.data(), 0, text.size()) != nullptr || !is_valid_utf8(text)) {
    return std::nullopt;
  }
  TreeBuilder builder(max_depth);
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  // The iterative flag keeps deep nesting off the call stack; the numbers flag routes every number
  // to `RawNumber` as text.
  constexpr unsigned FLAGS = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  if (reader.Parse<FLAGS>(stream, builder).IsError()) {
    return std::nullopt;
  }
  return builder.take_root();
}

// The state is cleared first, so a refused text leaves no members behind.
bool FlatJsonReader::read(std::string_view text) {
  m_members.clear();
  m_repaired.clear();
  if (std::memchr(text.data(), 0, text.size()) != nullptr || !is_valid_utf8(text))
    return false;
  // The in-place parse rewrites the text and reads up to its terminating NUL, which is why NUL
  // bytes are refused above. The copy also keeps the views valid until the next read.
  m_buffer.assign(text);
  FlatJsonHandler handler(*this, JSON_MAX_DEPTH);
  rapidjson::InsituStringStream stream(m_buffer.data());
  rapidjson::Reader reader;
  constexpr unsigned FLAGS = rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag |
                             rapidjson::kParseNumbersAsStringsFlag;
  if (reader.Parse<FLAGS>(stream, handler).IsError()) {
    // A parse that fails halfway may already have recorded members.
    m_members.clear();
    return false;
  }
  return true;
}

// The search runs from the back, so the last member with a name wins, as in `parse_json`.
std::optional<std::string_view> FlatJsonReader::text(std::string_view key) const {
  for (auto member = m_members.rbegin(); member != m_members.rend(); ++member) {
    if (member->key == key)
      return member->value;
  }
  return std::nullopt;
}

void append_json_string(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    append_escaped(out, text);
  } else {
    append_escaped(out, decode_utf8_lossy(text));
  }
}

std::string write_json(const Json& value, JsonLayout layout) {
  std::string out;
  Writer(out, layout).write(value, 0);
  return out;
}

}  // namespace kw
