/*
 * Holds the out-of-line pieces of the decoder: the first key of an error path, the words for JSON
 * kinds, and the text of an argument error.
 */
#include "core/arguments.h"

namespace kw {

std::string DecodeError::first_key() const {
  if (!path.starts_with('.'))
    return {};
  // For ".list[2].key" the search from index 1 stops at '[' (index 5), so the result is "list"; a
  // path without a second key runs to the end.
  const std::size_t end = path.find_first_of(".[", 1);
  return path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
}

namespace detail {

std::string json_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    // The number kinds, and any other value type, read as "a number".
    default:
      return "a number";
  }
}

DecodeError wrong_kind(const Json& value, const char* expected) {
  // The path is left empty; decode_field and the vector decoder put the key or index in front as
  // the error travels up.
  return DecodeError{"", std::string("must be ") + expected + ", not " + json_kind(value)};
}

std::string argument_error_text(std::string_view command, const DecodeError& error) {
  std::string text = "invalid arguments for command `" + std::string(command) + "`: ";
  if (error.path.empty())
    return text + "the arguments " + error.problem;
  // Drops the leading dot, so ".list[2].key" reads "`list[2].key` must be a string, not null"; an
  // empty path means the value itself, as in "the arguments must be an object, not an array".
  const std::string_view path = std::string_view(error.path).substr(error.path[0] == '.' ? 1 : 0);
  return text + "`" + std::string(path) + "` " + error.problem;
}

}  // namespace detail

}  // namespace kw
