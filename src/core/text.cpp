/*
 * Validates, repairs and inspects UTF-8 text. sequence_length is the strict decoder:
 * is_valid_utf8, append_utf8_lossy and utf8_boundary_before step through bytes by its result, and
 * the first two skip ASCII eight bytes at a time. next_scalar is a lenient decoder for text
 * already known to be valid. show_invisible, escape_control_characters and trim_unicode_whitespace
 * walk text scalar by scalar with it and copy each scalar's own bytes unless it must be escaped.
 * Case mapping uses ICU for Unicode and plain byte arithmetic for ASCII.
 */
#include "core/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace kw {
namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence that starts at `bytes[index]`, or, when
// the bytes there are not valid, the negated length of the maximal subpart
// (at least 1) that one replacement character stands for.
int sequence_length(std::string_view bytes, std::size_t index) {
  // Positions past the end read as 0x100, which lies outside every continuation range. A sequence
  // cut off by the end therefore fails at the missing byte: a four-byte lead with one good
  // continuation byte and then the end returns -2.
  const auto byte_at = [&](std::size_t i) -> unsigned {
    return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0x100;
  };
  const unsigned lead = byte_at(index);
  if (lead < 0x80) {
    return 1;
  }
  int length = 0;
  unsigned low = 0x80;
  unsigned high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // After E0 the second byte must be at least A0, which excludes overlong three-byte forms.
    // After ED it must be at most 9F, which excludes surrogates.
    if (lead == 0xE0)
      low = 0xA0;
    if (lead == 0xED)
      high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // After F0, at least 90 excludes overlong four-byte forms. After F4, at most 8F keeps the
    // value at or below U+10FFFF.
    if (lead == 0xF0)
      low = 0x90;
    if (lead == 0xF4)
      high = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5..FF cannot start a sequence, so each is an invalid subpart
    // of one byte.
    return -1;
  }
  // Only the first continuation byte has a range narrower than 80..BF.
  for (int i = 1; i < length; ++i) {
    const unsigned byte = byte_at(index + i);
    const unsigned lower = i == 1 ? low : 0x80;
    const unsigned upper = i == 1 ? high : 0xBF;
    if (byte < lower || byte > upper) {
      // The failing byte is not part of the subpart and is scanned again. For a three-byte lead, a
      // good second byte and an ASCII third, -2 is returned and the ASCII byte is then read as a
      // sequence of its own.
      return -i;
    }
  }
  return length;
}

bool is_ascii_word(const char* data) {
  // memcpy reads eight bytes with no alignment demand. The mask holds the top bit of every byte,
  // so the word counts as ASCII only when all eight bytes are below 0x80.
  std::uint64_t word;
  std::memcpy(&word, data, sizeof word);
  return (word & 0x8080808080808080ULL) == 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t index = 0;
  while (index < bytes.size()) {
    if (index + 8 <= bytes.size() && is_ascii_word(bytes.data() + index)) {
      index += 8;
      continue;
    }
    const int length = sequence_length(bytes, index);
    if (length < 0) {
      return false;
    }
    index += static_cast<std::size_t>(length);
  }
  return true;
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  // run_start marks the first byte not yet copied, and valid bytes are copied in one piece when an
  // invalid subpart or the end is reached. For A, FF, B: FF gives -1, so A is copied, then U+FFFD,
  // and the final append copies B.
  std::size_t run_start = 0;
  std::size_t index = 0;
  while (index < bytes.size()) {
    if (index + 8 <= bytes.size() && is_ascii_word(bytes.data() + index)) {
      index += 8;
      continue;
    }
    const int length = sequence_length(bytes, index);
    if (length > 0) {
      index += static_cast<std::size_t>(length);
      continue;
    }
    out.append(bytes.substr(run_start, index - run_start));
    out.append(REPLACEMENT_CHARACTER);
    index += static_cast<std::size_t>(-length);
    run_start = index;
  }
  out.append(bytes.substr(run_start));
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Characters that print as nothing, or as something else than they are:
// controls, white space other than the space, format characters and what
// Unicode says to draw as nothing (joiners, fillers, variation selectors,
// tags), and the blank Braille pattern that looks like a space.
bool prints_invisibly(char32_t c) {
  if (c == 0x20)
    return false;
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2800)
    return true;
  if (is_unicode_whitespace(c))
    return true;
  const auto code = static_cast<UChar32>(c);
  // These are ICU lookups of the general category (format, Cf) and of the
  // Default_Ignorable_Code_Point property.
  return u_charType(code) == U_FORMAT_CHAR ||
         u_hasBinaryProperty(code, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

}  // namespace

std::string show_invisible(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  std::size_t index = 0;
  while (index < text.size()) {
    const std::size_t start = index;
    const char32_t c = next_scalar(text, index);
    if (!prints_invisibly(c)) {
      shown.append(text.substr(start, index - start));
    } else if (c == '\t') {
      shown += "\\t";
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else {
      // %04X pads to at least four digits but allows more, so a scalar above U+FFFF gets five or
      // six. Sixteen bytes hold the longest escape with its terminator.
      char escape[16];
      std::snprintf(escape, sizeof escape, "\\u{%04X}", static_cast<unsigned>(c));
      shown += escape;
    }
  }
  return shown;
}

char32_t next_scalar(std::string_view text, std::size_t& index) {
  // Reads past the end as zero bytes, so malformed input cannot overrun.
  const auto byte = [&](std::size_t i) -> unsigned char {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
  };
  const unsigned char lead = byte(index);
  if (lead < 0x80) {
    index += 1;
    return lead;
  }
  if (lead < 0xC0) {  // a stray continuation byte
    index += 1;
    return 0xFFFD;
  }
  if (lead < 0xE0) {
    // Continuation bytes are masked in without any check. For C3 A9 the value is (0x03 << 6) |
    // 0x29 = 0xE9.
    const char32_t value = ((lead & 0x1Fu) << 6) | (byte(index + 1) & 0x3Fu);
    // Clamping keeps index at most text.size() when a sequence is cut off by the end, so callers'
    // loops and substr(start, index - start) stay in range.
    index = std::min(index + 2, text.size());
    return value;
  }
  if (lead < 0xF0) {
    const char32_t value =
        ((lead & 0x0Fu) << 12) | ((byte(index + 1) & 0x3Fu) << 6) | (byte(index + 2) & 0x3Fu);
    index = std::min(index + 3, text.size());
    return value;
  }
  const char32_t value = ((lead & 0x07u) << 18) | ((byte(index + 1) & 0x3Fu) << 12) |
                         ((byte(index + 2) & 0x3Fu) << 6) | (byte(index + 3) & 0x3Fu);
  index = std::min(index + 4, text.size());
  return value;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_unicode_whitespace(next_scalar(text, next)))
      break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    // Steps back over continuation bytes to the lead of the last scalar. For a three-byte space at
    // the end, start moves two bytes back from end - 1, and end drops to start once the scalar
    // decodes as white space.
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    std::size_t probe = start;
    if (!is_unicode_whitespace(next_scalar(text, probe)))
      break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  for (const char byte : text) {
    // Counts each byte that is not a continuation byte, that is each lead byte and each ASCII
    // byte: the six bytes of "héllo" give 5.
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80)
      ++count;
  }
  return count;
}

std::string_view first_scalars(std::string_view text, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Cuts at the lead byte of scalar number limit + 1, so no sequence is split. With limit 2,
    // "héllo" gives "hé", three bytes; with limit 0 a non-empty text gives an empty view.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == limit)
        return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

std::size_t utf8_boundary_before(std::string_view bytes, std::size_t limit) {
  if (limit >= bytes.size())
    return bytes.size();
  const auto is_continuation = [&](std::size_t i) {
    return (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80;
  };
  std::size_t lead = limit;
  // A sequence has at most three continuation bytes, so the walk back stops after three steps or
  // at index 0.
  while (lead > 0 && limit - lead < 3 && is_continuation(lead))
    --lead;
  if (lead == limit)
    return limit;  // The cut falls between two sequences.
  // For "a" followed by a three-byte character, with limit 2: lead becomes 1, the sequence would
  // end at 4, which is past 2, so 1 is returned. If the bytes at lead are invalid, the cut stays
  // at limit.
  const int length = sequence_length(bytes, lead);
  // A valid sequence that would end past the limit is left out whole.
  return length > 0 && lead + static_cast<std::size_t>(length) > limit ? lead : limit;
}

std::string to_unicode_lowercase(std::string_view text) {
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  wide.toLower(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

std::string to_ascii_lowercase(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered)
    c = to_ascii_lower(c);
  return lowered;
}

std::string to_ascii_uppercase(std::string_view text) {
  std::string raised(text);
  for (char& c : raised)
    c = to_ascii_upper(c);
  return raised;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_ascii_lower(a[i]) != to_ascii_lower(b[i]))
      return false;
  }
  return true;
}

std::string_view trim_spaces_and_tabs(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

std::string escape_control_characters(std::string_view text) {
  const auto needs_escape = [](char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
  };
  std::string escaped;
  escaped.reserve(text.size());
  std::size_t index = 0;
  while (index < text.size()) {
    const std::size_t start = index;
    const char32_t c = next_scalar(text, index);
    if (!needs_escape(c)) {
      escaped.append(text.substr(start, index - start));
    } else if (c == '\n') {
      escaped.append("\\n");
    } else if (c == '\r') {
      escaped.append("\\r");
    } else if (c == '\t') {
      escaped.append("\\t");
    } else {
      static constexpr char HEX[] = "0123456789ABCDEF";
      escaped.append("\\u{");
      for (int shift = 12; shift >= 0; shift -= 4)
        escaped.push_back(HEX[(c >> shift) & 0xF]);
      escaped.push_back('}');
    }
  }
  return escaped;
}

}  // namespace kw
