/*
 * Turns a raw request path into the path and query that a browser-style URL parser would make of
 * it under a base URL with no path. The input is first cleaned of trailing blanks and control
 * bytes, and of tabs and line breaks. One pass then splits it at slashes, backslashes, "?" and
 * "#", percent-encodes each segment, and resolves dot segments against the list of segments kept
 * so far. A query is encoded on its own, and the fragment is dropped.
 */
#include "net/request_path.h"

#include <vector>

#include "core/text.h"

namespace kw {
namespace {

bool is_single_dot(std::string_view segment) {
  return segment == "." || equals_ignoring_ascii_case(segment, "%2e");
}

// The encoded forms compare without regard to case, so ".%2E" and "%2e." also count.
bool is_double_dot(std::string_view segment) {
  return segment == ".." || equals_ignoring_ascii_case(segment, ".%2e") ||
         equals_ignoring_ascii_case(segment, "%2e.") ||
         equals_ignoring_ascii_case(segment, "%2e%2e");
}

enum class Component { Path, Query };

// Hex digits are uppercase: byte 0xC3 gives 0xC3 >> 4 = 12 → "C" and 0xC3 & 0x0F = 3 → "3", so
// "%C3". A path also encodes "?", "`", "{" and "}"; a query also encodes "'".
void append_encoded(std::string& out, char c, Component component) {
  const auto byte = static_cast<unsigned char>(c);
  bool encode =
      byte < 0x20 || byte > 0x7E || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (component == Component::Path)
    encode = encode || c == '?' || c == '`' || c == '{' || c == '}';
  if (component == Component::Query)
    encode = encode || c == '\'';
  if (!encode) {
    out += c;
    return;
  }
  constexpr char HEX[] = "0123456789ABCDEF";
  out += '%';
  out += HEX[byte >> 4];
  out += HEX[byte & 0x0F];
}

}  // namespace

std::string resolve_request_path(std::string_view path) {
  while (!path.empty() && static_cast<unsigned char>(path.back()) <= 0x20)
    path.remove_suffix(1);
  std::string input;
  input.reserve(path.size());
  for (const char c : path) {
    if (c != '\t' && c != '\n' && c != '\r')
      input += c;
  }

  std::vector<std::string> segments;
  std::string segment;
  std::string query;
  bool has_query = false;
  std::size_t index = 0;
  // One leading slash is skipped, so it does not start an empty first segment.
  if (index < input.size() && (input[index] == '/' || input[index] == '\\'))
    ++index;
  for (;; ++index) {
    const bool at_end = index >= input.size();
    const char c = at_end ? '\0' : input[index];
    if (!at_end && c != '/' && c != '\\' && c != '?' && c != '#') {
      append_encoded(segment, c, Component::Path);
      continue;
    }
    // A dot segment at the very end still leaves the path ending in "/".
    const bool slash = c == '/' || c == '\\';
    // ".." drops the last kept segment, if there is one. When the path ends on it, an empty
    // segment is pushed so the result ends in "/": "/a/b/.." keeps "a" and "b", then pops "b" and
    // pushes "", giving "/a/".
    if (is_double_dot(segment)) {
      if (!segments.empty())
        segments.pop_back();
      if (!slash)
        segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (!slash)
        segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    segment.clear();
    if (at_end || c == '#')
      break;
    if (c == '?') {
      has_query = true;
      // The query runs up to "#" or the end; slashes and dots in it are only encoded, never
      // resolved.
      for (++index; index < input.size() && input[index] != '#'; ++index) {
        append_encoded(query, input[index], Component::Query);
      }
      break;
    }
  }

  std::string resolved;
  // Every kept segment, even an empty one, adds a "/": an empty input gives "/", and "a/" gives
  // "/a/".
  for (const std::string& part : segments) {
    resolved += '/';
    resolved += part;
  }
  if (resolved.empty())
    resolved += '/';
  if (has_query)
    resolved += "?" + query;
  return resolved;
}

}  // namespace kw
