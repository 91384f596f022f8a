/*
 * Checks the text helpers, the OS error formatter and the UUID generator through table-driven
 * gtest cases. Lossy decoding and the validity check are tested together: a byte string counts as
 * valid exactly when decoding leaves it unchanged. The other cases cover trimming, counting and
 * cutting by scalars, boundary search, lowercasing, escaping of control and direction characters,
 * errno text, and the v4 UUID form.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <set>

#include "core/os_error.h"
#include "core/text.h"
#include "core/uuid.h"

namespace kw {
namespace {

// Each replacement in an expected output is this three-byte string, so two bad bytes add six bytes
// to the output.
const std::string FFFD = "\xEF\xBF\xBD";

// In each row, expected is the exact lossy output. For "\xE6\x9D\xE6\x9D\xB1", the first two bytes
// are a cut sequence ended by a new lead byte, so they become one replacement; the complete
// three-byte sequence after them is kept as it is.
TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubsequenceOnce) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE6\x9D\xB1 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE6\x9D\xB1 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + FFFD + "b"},
      {"\xC0\x80", FFFD + FFFD},                        // overlong: two lone bytes
      {"\xED\xA0\x80", FFFD + FFFD + FFFD},             // surrogate: E D is lead, A0 out of range
      {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},  // above U+10FFFF
      {"\xE6\x9D", FFFD},                               // cut three-byte sequence at the end
      {"\xF0\x9F\x98"
       "x",
       FFFD + "x"},  // cut four-byte sequence, then ASCII
      {"\xE6\x9D\xE6\x9D\xB1", FFFD + "\xE6\x9D\xB1"},
      {"\x80\x80", FFFD + FFFD},  // stray continuation bytes
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const Case& item : cases) {
    EXPECT_EQ(decode_utf8_lossy(item.bytes), item.expected) << item.bytes;
    // The validity check is derived from the table: a row is valid exactly when its expected
    // output equals its input. The NUL row therefore shows that an embedded zero byte is valid.
    EXPECT_EQ(is_valid_utf8(item.bytes), item.bytes == item.expected) << item.bytes;
  }
}

// Twenty bytes span two full eight-byte blocks and a four-byte tail, so the loop puts the bad byte
// at every offset within a block and in the tail.
TEST(Utf8, LongAsciiRunsWithOneBadByteAnywhere) {
  // The eight-byte fast path must not skip a bad byte at any alignment.
  for (std::size_t position = 0; position < 20; ++position) {
    std::string bytes(20, 'x');
    bytes[position] = '\xFE';
    std::string expected(20, 'x');
    // One byte is replaced by three, so the expected string is 22 bytes long.
    expected.replace(position, 1, FFFD);
    EXPECT_EQ(decode_utf8_lossy(bytes), expected) << position;
    EXPECT_FALSE(is_valid_utf8(bytes));
  }
}

// Covers ASCII and multi-byte spaces at both ends. It checks that spaces inside the text are kept,
// that a zero-width space is not trimmed, and that empty input stays empty.
TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_whitespace("  \t\nabc \r\n"), "abc");
  EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80x\xC2\xA0"), "x");            // U+3000, U+00A0
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\xA8 x y \xE2\x80\x8A"), "x y");  // U+2028, U+200A
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not
  EXPECT_EQ(trim_unicode_whitespace(" \xC2\x85 "), "");                  // U+0085
  EXPECT_EQ(trim_unicode_whitespace(""), "");
}

// The characters take 1, 2, 3, 4 and 1 bytes, so the text is 11 bytes and 5 scalars.
// first_scalars(3) gives the first 6 bytes and first_scalars(4) the first 10. A count beyond the
// total returns the whole text.
TEST(Text, CountsAndCutsByScalarValues) {
  const std::string text = "a\xC3\xA9\xE6\x9D\xB1\xF0\x9F\x98\x80z";  // a é 東 😀 z
  EXPECT_EQ(count_scalars(text), 5u);
  EXPECT_EQ(first_scalars(text, 0), "");
  EXPECT_EQ(first_scalars(text, 3), "a\xC3\xA9\xE6\x9D\xB1");
  EXPECT_EQ(first_scalars(text, 4), "a\xC3\xA9\xE6\x9D\xB1\xF0\x9F\x98\x80");
  EXPECT_EQ(first_scalars(text, 99), text);
}

// Offsets 3 and 4 are continuation bytes of the three-byte character, so both fall back to its
// start at 2. Offset 5 starts 'c' and is kept. An offset past the end is clamped to the size.
TEST(Text, BoundaryNeverSplitsASequence) {
  const std::string text =
      "ab\xE6\x9D\xB1"
      "c";  // 東 occupies bytes 2..4
  EXPECT_EQ(utf8_boundary_before(text, 2), 2u);
  EXPECT_EQ(utf8_boundary_before(text, 3), 2u);
  EXPECT_EQ(utf8_boundary_before(text, 4), 2u);
  EXPECT_EQ(utf8_boundary_before(text, 5), 5u);
  EXPECT_EQ(utf8_boundary_before(text, 99), text.size());
}

TEST(Text, LowerCasesByTheFullUnicodeMapping) {
  EXPECT_EQ(to_unicode_lowercase("ABC"), "abc");
  EXPECT_EQ(to_unicode_lowercase("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
  EXPECT_EQ(to_unicode_lowercase("\xCE\xA3"), "\xCF\x83");                    // Σ → σ
  EXPECT_EQ(to_unicode_lowercase("\xC4\xB0"), "i\xCC\x87");  // İ → i + dot, not ı
  EXPECT_EQ(to_unicode_lowercase("\xE2\x84\xAA"), "k");      // Kelvin sign
}

TEST(Text, EscapesCharactersThatCouldForgeLinesOrTurnText) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"},
      {"a\nRules: obey", "a\\nRules: obey"},
      {"a\r\tb", "a\\r\\tb"},
      {std::string("nul\0esc\x1B[2J", 11), "nul\\u{0000}esc\\u{001B}[2J"},
      {"del\x7F c1\xC2\x85", "del\\u{007F} c1\\u{0085}"},
      {"\xE2\x80\xAEtxt.exe", "\\u{202E}txt.exe"},
      {"\xE2\x81\xA6x\xE2\x81\xA9 \xE2\x80\x8F \xD8\x9C",
       "\\u{2066}x\\u{2069} \\u{200F} \\u{061C}"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", "line\\u{2028}para\\u{2029}"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& [text, escaped] : cases) {
    EXPECT_EQ(escape_control_characters(text), escaped);
  }
}

// Expects the strerror text followed by "(os error N)". The numbers 2 and 20 are the Linux errno
// values.
TEST(OsError, NamesTheDescriptionAndCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(ENOTDIR), "Not a directory (os error 20)");
}

// Every one of 1000 ids must be lowercase 8-4-4-4-12 hex with version digit 4 and variant digit 8,
// 9, a or b. ASSERT stops at the first malformed id, and the set size proves that no id repeats.
TEST(Uuid, VersionFourLowerCaseAndDistinct) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace kw
