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

// Builds a `Json` tree from rapidjson's parse events and enforces the depth
// limit while doing so.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  explicit TreeBuilder(std::size_t max_depth) : m_max_depth(max_depth) {}

  Json take_root() { return std::move(m_root); }

  bool Null() { return place(Json(nullptr)) != nullptr; }
  bool Bool(bool value) { return place(Json(value)) != nullptr; }
  bool Int(int value) { return place(Json(static_cast<std::int64_t>(value))) != nullptr; }
  bool Uint(unsigned value) { return place(Json(static_cast<std::int64_t>(value))) != nullptr; }
  bool Int64(std::int64_t value) { return place(Json(value)) != nullptr; }
  bool Uint64(std::uint64_t value) {
    if (value <= static_cast<std::uint64_t>(INT64_MAX)) {
      return place(Json(static_cast<std::int64_t>(value))) != nullptr;
    }
    return place(Json(value)) != nullptr;
  }
  bool Double(double value) { return place(Json(value)) != nullptr; }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return place(Json(valid_text(text, length))) != nullptr;
  }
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

  Json* place(Json&& value) {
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
    if (m_open.size() >= m_max_depth) return false;
    m_open.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    m_open.pop_back();
    return true;
  }

  std::size_t m_max_depth;
  Json m_root;
  std::vector<Json*> m_open;
  std::string m_key;
};

void append_number(std::string& out, const Json& value) {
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
      if (number == 0) {
        out.push_back('0');
        return;
      }
      // Whole numbers below 1e21 are written out as integers, as JavaScript
      // writes them; everything else in the shortest round-trip form.
      const bool whole = std::trunc(number) == number && std::fabs(number) < 1e21;
      result = whole ? std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed)
                     : std::to_chars(buffer, buffer + sizeof buffer, number);
      break;
    }
  }
  out.append(buffer, result.ptr);
}

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    switch (byte) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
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
  Writer(std::string& out, JsonLayout layout) : m_out(out), m_pretty(layout == JsonLayout::Pretty) {}

  void write(const Json& value, int depth) {
    switch (value.type()) {
      case Json::value_t::object: write_object(value, depth); break;
      case Json::value_t::array: write_array(value, depth); break;
      case Json::value_t::string:
        append_json_string(m_out, value.get_ref<const std::string&>());
        break;
      case Json::value_t::boolean: m_out.append(value.get<bool>() ? "true" : "false"); break;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float: append_number(m_out, value); break;
      default: m_out.append("null"); break;  // null, and the binary and discarded kinds
    }
  }

 private:
  void write_object(const Json& value, int depth) {
    const auto& members = value.get_ref<const Json::object_t&>();
    if (members.empty()) {
      m_out.append("{}");
      return;
    }
    m_out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : members) {
      if (!first) m_out.push_back(',');
      first = false;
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
      if (!first) m_out.push_back(',');
      first = false;
      new_line(depth + 1);
      write(element, depth + 1);
    }
    new_line(depth);
    m_out.push_back(']');
  }

  void new_line(int depth) {
    if (!m_pretty) return;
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
  constexpr unsigned FLAGS = rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag;
  if (reader.Parse<FLAGS>(stream, builder).IsError()) {
    return std::nullopt;
  }
  return builder.take_root();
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
