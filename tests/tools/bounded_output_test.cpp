/*
 * Tests the limits on tool output. truncate_output keeps the first 24000 characters and appends a
 * marker. BoundedText keeps a fixed number of characters from a stream fed in pieces. The
 * randomized test cuts one byte stream at random points, feeds the pieces to BoundedText, and
 * compares the result with decoding the whole stream at once through decode_utf8_lossy, so
 * splitting a multi-byte sequence across appends must not change what is kept.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/text.h"
#include "tools/bounded_output.h"

namespace kw {
namespace {

const std::string TRUNCATED = "\n\xE2\x80\xA6 (truncated)";

std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i)
    text.append(piece);
  return text;
}

TEST(TruncateOutput, CountsCharactersNotBytes) {
  EXPECT_EQ(truncate_output(repeat("a", 24000)), repeat("a", 24000));
  EXPECT_EQ(truncate_output(repeat("a", 24001)), repeat("a", 24000) + TRUNCATED);
  // Each repeated piece is two bytes long, so 48000 bytes pass untouched: the limit counts
  // characters.
  EXPECT_EQ(truncate_output(repeat("\xC3\xA9", 24000)), repeat("\xC3\xA9", 24000));
  // 24001 four-byte pieces go one character over the limit and are cut at a piece boundary, never
  // inside a piece.
  EXPECT_EQ(truncate_output(repeat("\xF0\x9F\x98\x80", 24001)),
            repeat("\xF0\x9F\x98\x80", 24000) + TRUNCATED);
  EXPECT_EQ(truncate_output(""), "");
}

// Bytes that exercise the decoder: white space of every width, multi-byte
// characters, sequences cut short, stray continuation bytes and invalid leads.
std::string random_stream(std::mt19937& random, std::size_t pieces) {
  static const std::string_view PIECES[] = {" ",
                                            "\n",
                                            "\t",
                                            "\xC2\x85",
                                            "\xE2\x80\x83",
                                            "\xE3\x80\x80",  // white space
                                            "a",
                                            "\xC3\xA9",
                                            "\xE2\x82\xAC",
                                            "\xF0\x9F\x98\x80",  // characters
                                            "\xE2\x82",
                                            "\xF0\x9F",
                                            "\xC3",
                                            "\x80",
                                            "\xFF",
                                            "\xC0\xAF",
                                            "\xED\xA0\x80",
                                            "\xF4\x90"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(PIECES) - 1);
  std::bernoulli_distribution only_space(0.7);
  std::string stream;
  for (std::size_t i = 0; i < pieces; ++i) {
    // Seven times in ten the pick is reduced modulo 6 to the first six entries, the white space,
    // so long blank runs are common.
    stream.append(only_space(random) ? PIECES[pick(random) % 6] : PIECES[pick(random)]);
  }
  return stream;
}

TEST(BoundedText, KeepsWhatDecodingTheWholeStreamGives) {
  std::mt19937 random(12345);
  for (int round = 0; round < 2000; ++round) {
    // Every third round keeps only 5 characters so the cut case comes up often; stream lengths
    // range from 0 to 169 pieces (49 plus 6 times 20).
    const std::size_t kept = round % 3 == 0 ? 5 : 64;
    const std::string stream = random_stream(random, round % 50 + (round % 7) * 20);
    const std::string whole = decode_utf8_lossy(stream);

    BoundedText text(kept);
    std::uniform_int_distribution<std::size_t> cut_length(0, 9);
    for (std::size_t at = 0; at < stream.size();) {
      // Cut lengths of 0 to 9 bytes include empty appends and splits inside multi-byte sequences.
      const std::size_t length = std::min(cut_length(random), stream.size() - at);
      text.append(std::string_view(stream).substr(at, length));
      at += length;
    }
    text.finish();

    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(text.blank(), trim_unicode_whitespace(whole).empty());
    EXPECT_EQ(text.cut(), count_scalars(whole) > kept);
    EXPECT_EQ(text.text(), first_scalars(whole, kept));
  }
}

TEST(BoundedText, SettlesOnceFullAndNotBlank) {
  BoundedText text(3);
  text.append("    ");
  EXPECT_FALSE(text.settled());
  EXPECT_TRUE(text.blank());
  text.append("x");
  // The first append already fills the three kept characters but only with blanks, so it does not
  // settle; the x proves the stream is not blank, after which nothing can change the result, which
  // is why text() holds only spaces while blank() is false.
  EXPECT_TRUE(text.settled());
  text.append("whatever follows");
  text.finish();
  EXPECT_EQ(text.text(), "   ");
  EXPECT_TRUE(text.cut());
  EXPECT_FALSE(text.blank());
}

}  // namespace
}  // namespace kw
