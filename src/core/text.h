#pragma once

// Text helpers shared by every subsystem. All text inside the program is
// UTF-8; bytes from files, processes and the network pass through
// `decode_utf8_lossy` before they are treated as text.

#include <cstddef>
#include <string>
#include <string_view>

namespace kw {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing every maximal invalid subsequence by one
// U+FFFD, the substitution the WHATWG Encoding Standard prescribes.
std::string decode_utf8_lossy(std::string_view bytes);

// Appends the lossy decoding of `bytes` to `out`.
void append_utf8_lossy(std::string& out, std::string_view bytes);

// True for the characters with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t character);

// Valid UTF-8 text with every control character, every white space but the
// ASCII space and every invisible formatting character written as a visible
// escape: "\t", "\n", "\r", otherwise "\u{XXXX}" with the scalar value in
// upper-case hexadecimal. For text the user must judge by its look.
std::string show_invisible(std::string_view text);

// Removes Unicode white space from both ends of valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t count_scalars(std::string_view text);

// The longest prefix of valid UTF-8 text holding at most `limit` scalar values.
std::string_view first_scalars(std::string_view text, std::size_t limit);

// Length in bytes of the longest prefix of `bytes`, at most `limit` bytes long,
// that does not end inside a UTF-8 sequence started within it.
std::size_t utf8_boundary_before(std::string_view bytes, std::size_t limit);

// Lower-cases valid UTF-8 text by the full, locale-independent Unicode mapping.
std::string to_unicode_lowercase(std::string_view text);

// `text` (valid UTF-8) with every character that could change how the text
// around it reads written as an escape: line feed, carriage return and tab
// as \n, \r and \t, other control characters, line and paragraph
// separators and the bidirectional formatting characters as \u{XXXX}. A file
// name so escaped cannot start a line of its own or turn the text after it
// around.
std::string escape_control_characters(std::string_view text);

// Decodes one scalar value starting at `bytes[index]` of valid UTF-8 text and
// advances `index` past it.
char32_t next_scalar(std::string_view text, std::size_t& index);

// ASCII-only rules, for protocol text (header names, methods, URL parts,
// file extensions): bytes outside A-Z and a-z are never changed.
constexpr char to_ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char to_ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string to_ascii_lowercase(std::string_view text);
std::string to_ascii_uppercase(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Removes spaces and tabs, and nothing else, from both ends: the white space
// of HTTP header values and cookie pieces.
std::string_view trim_spaces_and_tabs(std::string_view text);

}  // namespace kw
