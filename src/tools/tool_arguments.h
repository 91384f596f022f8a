#pragma once

// Each tool's arguments as the model writes them, decoded once by the
// argument decoder. The model's mistakes get the wording it is used to:
// anything but an object counts as an object without keys, and a required
// key that is absent or not a string is "Missing `{key}`". The first such
// key in the order below is the one named.

#include <string>

#include "core/arguments.h"
#include "core/json.h"
#include "core/result.h"

namespace kw {

template <typename Arguments>
Result<Arguments> decode_tool_arguments(const Json& args) {
  auto decoded = decode_json<Arguments>(args.is_object() ? args : Json::object());
  if (!decoded)
    return fail("Missing `" + decoded.error().first_key() + "`");
  return std::move(*decoded);
}

// `path` is optional where a folder is meant: any string, even an empty
// one, or "." when it is absent or not a string.
struct ListDirArguments {
  std::string path = ".";
  static constexpr auto FIELDS = std::make_tuple(lenient("path", &ListDirArguments::path));
};

struct ReadFileArguments {
  std::string path;
  static constexpr auto FIELDS = std::make_tuple(field("path", &ReadFileArguments::path));
};

struct WriteFileArguments {
  std::string path;
  std::string content;
  static constexpr auto FIELDS = std::make_tuple(field("path", &WriteFileArguments::path),
                                                 field("content", &WriteFileArguments::content));
};

struct EditFileArguments {
  std::string path;
  std::string old_text;
  std::string new_text;
  static constexpr auto FIELDS = std::make_tuple(field("path", &EditFileArguments::path),
                                                 field("old_text", &EditFileArguments::old_text),
                                                 field("new_text", &EditFileArguments::new_text));
};

struct SearchFilesArguments {
  std::string query;
  std::string path = ".";
  static constexpr auto FIELDS = std::make_tuple(field("query", &SearchFilesArguments::query),
                                                 lenient("path", &SearchFilesArguments::path));
};

struct RunCommandArguments {
  std::string command;
  static constexpr auto FIELDS = std::make_tuple(field("command", &RunCommandArguments::command));
};

// The texts a tool card or a permission prompt shows: whatever strings the
// model gave, empty for the rest. Never fails.
struct DescribedArguments {
  std::string path;
  std::string query;
  std::string command;
  static constexpr auto FIELDS = std::make_tuple(lenient("path", &DescribedArguments::path),
                                                 lenient("query", &DescribedArguments::query),
                                                 lenient("command", &DescribedArguments::command));
};

inline DescribedArguments described_arguments(const Json& args) {
  return decode_tool_arguments<DescribedArguments>(args).value_or(DescribedArguments{});
}

}  // namespace kw
