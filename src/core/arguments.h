#pragma once

// Command arguments become typed structs once, at the edge, so handlers never
// see raw JSON they did not ask for. A struct lists its keys in `FIELDS`, in
// the order they are read; nested structs work the same way:
//
//   struct SetWorkspaceArguments {
//     std::string page;
//     std::optional<std::string> path;
//     static constexpr auto FIELDS = std::make_tuple(
//         field("page", &SetWorkspaceArguments::page),
//         field("path", &SetWorkspaceArguments::path));
//   };
//
// Rules: a required key that is missing, or any key whose value has the wrong
// JSON type, is an error naming the key; an optional key (`std::optional`)
// that is absent or null is not given; a `defaulted` key that is absent or
// null keeps the member's default; keys nobody declared are ignored.
// Supported member types: std::string, bool, Json (any value, null included),
// std::vector<T>, std::optional<T> and structs with `FIELDS`.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace kw {

template <typename Owner, typename T>
struct Field {
  const char* key;
  T Owner::*member;
};

template <typename Owner, typename T>
constexpr Field<Owner, T> field(const char* key, T Owner::*member) {
  return {key, member};
}

// A key that may be absent or null, in which case the member keeps the value
// it was initialised with.
template <typename Owner, typename T>
struct DefaultedField {
  const char* key;
  T Owner::*member;
};

template <typename Owner, typename T>
constexpr DefaultedField<Owner, T> defaulted(const char* key, T Owner::*member) {
  return {key, member};
}

struct NoArguments {
  static constexpr auto FIELDS = std::tuple<>{};
};

namespace detail {

// Where in the arguments decoding failed, and why.
struct DecodeError {
  std::string path;
  std::string problem;
};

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
  if (!in.is_string()) return wrong_kind(in, "a string");
  out = std::move(in.get_ref<std::string&>());
  return std::nullopt;
}

inline std::optional<DecodeError> decode_one(Json& in, bool& out) {
  if (!in.is_boolean()) return wrong_kind(in, "a boolean");
  out = in.get<bool>();
  return std::nullopt;
}

// Taken, not copied: a stored conversation list can be many megabytes.
inline std::optional<DecodeError> decode_one(Json& in, Json& out) {
  out = std::move(in);
  return std::nullopt;
}

template <typename T>
std::optional<DecodeError> decode_one(Json& in, std::vector<T>& out) {
  if (!in.is_array()) return wrong_kind(in, "an array");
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

template <typename Owner, typename T>
std::optional<DecodeError> decode_field(Json& object, Owner& owner,
                                        const Field<Owner, T>& field) {
  const auto found = object.find(field.key);
  const bool given = found != object.end() && !(IsOptional<T>::value && found->is_null());
  std::optional<DecodeError> error;
  if (!given) {
    if constexpr (!IsOptional<T>::value) error = DecodeError{"", "is missing"};
  } else if constexpr (IsOptional<T>::value) {
    error = decode_value(*found, (owner.*field.member).emplace());
  } else {
    error = decode_value(*found, owner.*field.member);
  }
  if (error) error->path = std::string(".") + field.key + error->path;
  return error;
}

template <typename Owner, typename T>
std::optional<DecodeError> decode_field(Json& object, Owner& owner,
                                        const DefaultedField<Owner, T>& field) {
  const auto found = object.find(field.key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  std::optional<DecodeError> error = decode_value(*found, owner.*field.member);
  if (error) error->path = std::string(".") + field.key + error->path;
  return error;
}

template <typename T>
std::optional<DecodeError> decode_one(Json& in, T& out)
  requires requires { T::FIELDS; }
{
  if (!in.is_object()) return wrong_kind(in, "an object");
  std::optional<DecodeError> error;
  std::apply(
      [&](const auto&... fields) { ((error ? void() : void(error = decode_field(in, out, fields))), ...); },
      T::FIELDS);
  return error;
}

template <typename T>
std::optional<DecodeError> decode_value(Json& in, T& out) {
  return decode_one(in, out);
}

std::string argument_error_text(std::string_view command, const DecodeError& error);

}  // namespace detail

// Decodes the argument object of `command`; null counts as an empty object.
template <typename Arguments>
Result<Arguments> decode_arguments(std::string_view command, Json arguments) {
  if (arguments.is_null()) arguments = Json::object();
  Arguments decoded{};
  if (auto error = detail::decode_value(arguments, decoded)) {
    return fail(detail::argument_error_text(command, *error));
  }
  return decoded;
}

}  // namespace kw
