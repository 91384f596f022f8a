#pragma once

// Command arguments, tool arguments, the bridge's own messages and the
// records of the state files all become typed structs once, at the edge, by
// this one decoder, so nothing downstream sees raw JSON it did not ask for. A
// struct lists its keys in `FIELDS`, in the order they are read; nested
// structs work the same way:
//
//   struct SetWorkspaceArguments {
//     std::string page;
//     std::optional<std::string> path;
//     static constexpr auto FIELDS = std::make_tuple(
//         field("page", &SetWorkspaceArguments::page),
//         field("path", &SetWorkspaceArguments::path));
//   };
//
// How a key may be given:
// - `field`: required; missing is an error naming the key. An `std::optional`
//   member may also be absent or null, and is then not given.
// - `defaulted`: absent or null keeps the member's default.
// - `kept_if_absent`: absent keeps the member's default; null counts as a
//   value of the wrong type unless the member accepts null.
// - `lenient`: absent, null or a value of the wrong type keeps the default
//   (for texts shown to people, which must never fail).
// Any given key whose value has the wrong JSON type is an error naming the
// key; keys nobody declared are ignored.
// Supported member types: std::string, bool, std::uint64_t (whole numbers
// from 0), Json (any value, null included), std::vector<T>, std::optional<T>
// and structs with `FIELDS`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace kw {

enum class Presence { Required, Defaulted, KeptIfAbsent, Lenient };

template <typename Owner, typename T, Presence HOW>
struct Field {
  const char* key;
  T Owner::*member;
};

template <typename Owner, typename T>
constexpr Field<Owner, T, Presence::Required> field(const char* key, T Owner::*member) {
  return {key, member};
}

template <typename Owner, typename T>
constexpr Field<Owner, T, Presence::Defaulted> defaulted(const char* key, T Owner::*member) {
  return {key, member};
}

template <typename Owner, typename T>
constexpr Field<Owner, T, Presence::KeptIfAbsent> kept_if_absent(const char* key,
                                                                 T Owner::*member) {
  return {key, member};
}

template <typename Owner, typename T>
constexpr Field<Owner, T, Presence::Lenient> lenient(const char* key, T Owner::*member) {
  return {key, member};
}

// Where in the value decoding failed, and why: `path` is ".key",
// ".list[2].key" or empty for the value itself; `problem` is "is missing" or
// "must be a string, not null".
struct DecodeError {
  std::string path;
  std::string problem;

  // The first key of `path` ("content" for ".content[1]"), or empty.
  std::string first_key() const;
};

struct NoArguments {
  static constexpr auto FIELDS = std::tuple<>{};
};

namespace detail {

// "a string", "a number", "null", ...
std::string json_kind(const Json& value);
DecodeError wrong_kind(const Json& value, const char* expected);

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
std::optional<DecodeError> decode_value(Json& in, T& out);

inline std::optional<DecodeError> decode_one(Json& in, std::string& out) {
  if (!in.is_string())
    return wrong_kind(in, "a string");
  out = std::move(in.get_ref<std::string&>());
  return std::nullopt;
}

inline std::optional<DecodeError> decode_one(Json& in, bool& out) {
  if (!in.is_boolean())
    return wrong_kind(in, "a boolean");
  out = in.get<bool>();
  return std::nullopt;
}

inline std::optional<DecodeError> decode_one(Json& in, std::uint64_t& out) {
  const bool whole =
      in.is_number_unsigned() || (in.is_number_integer() && in.get<std::int64_t>() >= 0);
  if (!whole)
    return wrong_kind(in, "a whole number from 0");
  out = in.get<std::uint64_t>();
  return std::nullopt;
}

// Taken, not copied: a stored conversation list can be many megabytes.
inline std::optional<DecodeError> decode_one(Json& in, Json& out) {
  out = std::move(in);
  return std::nullopt;
}

template <typename T>
std::optional<DecodeError> decode_one(Json& in, std::vector<T>& out) {
  if (!in.is_array())
    return wrong_kind(in, "an array");
  out.clear();
  out.reserve(in.size());
  for (std::size_t index = 0; index < in.size(); ++index) {
    if (auto error = decode_value(in[index], out.emplace_back())) {
      error->path = "[" + std::to_string(index) + "]" + error->path;
      return error;
    }
  }
  return std::nullopt;
}

template <typename Owner, typename T, Presence HOW>
std::optional<DecodeError> decode_field(Json& object, Owner& owner,
                                        const Field<Owner, T, HOW>& field) {
  T& member = owner.*field.member;
  const auto found = object.find(field.key);
  const bool absent = found == object.end();
  const bool null = !absent && found->is_null();
  std::optional<DecodeError> error;
  if constexpr (HOW == Presence::Lenient) {
    if (absent || null)
      return std::nullopt;
    T decoded = member;
    if (!decode_value(*found, decoded))
      member = std::move(decoded);
    return std::nullopt;
  } else if constexpr (IsOptional<T>::value) {
    if (absent || null)
      return std::nullopt;
    error = decode_value(*found, member.emplace());
  } else {
    if (absent && HOW == Presence::Required) {
      error = DecodeError{"", "is missing"};
    } else if (absent || (null && HOW == Presence::Defaulted)) {
      return std::nullopt;
    } else {
      error = decode_value(*found, member);
    }
  }
  if (error)
    error->path = std::string(".") + field.key + error->path;
  return error;
}

template <typename T>
std::optional<DecodeError> decode_one(Json& in, T& out) requires requires {
  T::FIELDS;
}
{
  if (!in.is_object())
    return wrong_kind(in, "an object");
  std::optional<DecodeError> error;
  std::apply(
      [&](const auto&... fields) {
        ((error ? void() : void(error = decode_field(in, out, fields))), ...);
      },
      T::FIELDS);
  return error;
}

template <typename T>
std::optional<DecodeError> decode_value(Json& in, T& out) {
  return decode_one(in, out);
}

std::string argument_error_text(std::string_view command, const DecodeError& error);

}  // namespace detail

// Decodes `value` as a `T`.
template <typename T>
tl::expected<T, DecodeError> decode_json(Json value) {
  T decoded{};
  if (auto error = detail::decode_value(value, decoded))
    return tl::unexpected(std::move(*error));
  return decoded;
}

// Decodes the argument object of `command`; null counts as an empty object.
// The error reads "invalid arguments for command `name`: `key` is missing".
template <typename Arguments>
Result<Arguments> decode_arguments(std::string_view command, Json arguments) {
  if (arguments.is_null())
    arguments = Json::object();
  auto decoded = decode_json<Arguments>(std::move(arguments));
  if (!decoded)
    return fail(detail::argument_error_text(command, decoded.error()));
  return std::move(*decoded);
}

}  // namespace kw
