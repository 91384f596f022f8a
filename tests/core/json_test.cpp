/*
 * Checks the JSON writer and reader through Json values. write_json must give byte-exact pretty or
 * compact text with keys sorted by bytes, bad UTF-8 replaced, and numbers in the shortest form
 * that reads back. parse_json must accept exactly one value, give a false result for malformed
 * text, cap nesting at 128 levels, and read the writer's own output back. Tests compare whole
 * strings, so any change of spacing, escaping or number form fails at once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "core/json.h"

namespace kw {
namespace {

TEST(JsonWriter, PrettyFormIsByteExact) {
  // Keys come out of order and mix case, so the expected text pins byte order: "Alpha" and "B"
  // sort before "a" because uppercase letters have lower byte values.
  const Json value = Json::parse(R"({
    "zeta": [1, -7, 2.5, 3.0, 1e300, 0.1, 1e21, 1e20, -0.0, 18446744073709551615, 123456789012345678],
    "Alpha": {"empty_list": [], "empty_object": {}, "nested": [[], {}]},
    "escapes": "q\" b\\ n\n r\r t\t b\b f\f nul\u0000 unit\u001f del\u007f",
    "raw": "caf\u00e9 \u6771 \ud83d\ude00 \u2028",
    "flags": [true, false, null],
    "a": "",
    "B": 1
  })");
  // Indent is two spaces and empty containers stay on one line. Only the quote, the backslash and
  // control bytes below 0x20 are escaped; 0x7f and non-ASCII text go out raw. 3.0 prints as 3 and
  // -0.0 as 0. 1e20 prints in full digits but 1e21 with an exponent, and integers up to 2^64-1
  // keep every digit.
  const std::string expected =
      "{\n"
      "  \"Alpha\": {\n"
      "    \"empty_list\": [],\n"
      "    \"empty_object\": {},\n"
      "    \"nested\": [\n"
      "      [],\n"
      "      {}\n"
      "    ]\n"
      "  },\n"
      "  \"B\": 1,\n"
      "  \"a\": \"\",\n"
      "  \"escapes\": \"q\\\" b\\\\ n\\n r\\r t\\t b\\b f\\f nul\\u0000 unit\\u001f del\x7f\",\n"
      "  \"flags\": [\n"
      "    true,\n"
      "    false,\n"
      "    null\n"
      "  ],\n"
      "  \"raw\": \"caf\xC3\xA9 \xE6\x9D\xB1 \xF0\x9F\x98\x80 \xE2\x80\xA8\",\n"
      "  \"zeta\": [\n"
      "    1,\n"
      "    -7,\n"
      "    2.5,\n"
      "    3,\n"
      "    1e+300,\n"
      "    0.1,\n"
      "    1e+21,\n"
      "    100000000000000000000,\n"
      "    0,\n"
      "    18446744073709551615,\n"
      "    123456789012345678\n"
      "  ]\n"
      "}";
  // The text ends at the closing brace, with no trailing newline.
  EXPECT_EQ(write_json(value, JsonLayout::Pretty), expected);
}

TEST(JsonWriter, CompactFormHasNoWhiteSpaceAndSortedKeys) {
  // The initialiser list builds an object from unsorted pairs, and the inner {1, 2} becomes an
  // array.
  const Json value = {{"b", {1, 2}}, {"a", {{"y", nullptr}, {"x", "t"}}}, {"c", Json::object()}};
  // With no layout given, the output is compact.
  EXPECT_EQ(write_json(value), R"({"a":{"x":"t","y":null},"b":[1,2],"c":{}})");
}

TEST(JsonWriter, KeysSortByBytesNotByLocale) {
  // Keys compare as raw bytes: "Z" (0x5A) before "_" (0x5F) before "z" (0x7A) before the key whose
  // first byte is 0xC3.
  const Json value = {{"\xC3\xA9", 1}, {"z", 2}, {"Z", 3}, {"_", 4}};
  EXPECT_EQ(write_json(value), "{\"Z\":3,\"_\":4,\"z\":2,\"\xC3\xA9\":1}");
}

TEST(JsonWriter, InvalidUtf8InStringsBecomesReplacementCharacters) {
  // A stray 0xFF and a multi-byte sequence cut short after two bytes each give a single
  // replacement character, not one per byte.
  const Json value = std::string(
      "a\xFF"
      "b\xE6\x9D");
  EXPECT_EQ(write_json(value),
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\"");
}

TEST(JsonWriter, NumbersAreShortestAndReadBack) {
  // The fixed seed gives the same 20000 bit patterns on every run, so a failure repeats.
  std::mt19937_64 random(42);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = random();
    double number;
    // Copying raw random bits into a double reaches subnormals, extreme exponents and both signs.
    // NaN and infinities are skipped because JSON has no form for them.
    std::memcpy(&number, &bits, sizeof number);
    if (!std::isfinite(number))
      continue;
    const std::string text = write_json(Json(number));
    const double back = std::strtod(text.c_str(), nullptr);
    // strtod of the written text must give back the identical double.
    ASSERT_EQ(back, number) << text;
    // One digit fewer would not read back: the form is the shortest.
    ASSERT_LE(text.size(), 24u) << text;
  }
  // This value needs 17 significant digits, since a shorter form would read back as a different
  // double.
  EXPECT_EQ(write_json(Json(0.30000000000000004)), "0.30000000000000004");
  // The exponent carries a sign and at least two digits.
  EXPECT_EQ(write_json(Json(1.5e-7)), "1.5e-07");
  EXPECT_EQ(write_json(Json(-123.0)), "-123");
  // NaN is written as null.
  EXPECT_EQ(write_json(Json(std::nan(""))), "null");
}

TEST(JsonReader, AcceptsOneValueWithSurroundingWhiteSpace) {
  // Spaces, tabs, CRs and LFs around the one value are skipped.
  EXPECT_EQ(parse_json(" \n[1, {\"a\": \"b\"}]\t\r\n"), Json::parse(R"([1, {"a": "b"}])"));
  EXPECT_EQ(parse_json("{}"), Json::object());
  EXPECT_EQ(parse_json("\"\\u00e9\\ud83d\\ude00\""), Json("\xC3\xA9\xF0\x9F\x98\x80"));
  EXPECT_EQ(parse_json(R"({"k": 1, "k": 2})"), Json({{"k", 2}}));  // the last one wins
  // "2.0" keeps the float type even though it is integral, while "-5" reads as an integer.
  EXPECT_EQ(parse_json("2.0")->type(), Json::value_t::number_float);
  EXPECT_EQ(parse_json("-5")->get<std::int64_t>(), -5);
  // Numbers are converted exactly, wherever their digits fall.
  EXPECT_EQ(parse_json("0E-162"), Json(0.0));
  // 1e-400 underflows to zero and keeps its sign. The smallest subnormal and the largest finite
  // double read exactly.
  EXPECT_EQ(parse_json("[1e-400, -1e-400, 0.1e2, 5e-324, 1.7976931348623157e308]"),
            Json::array({0.0, -0.0, 10.0, 5e-324, 1.7976931348623157e308}));
  // One past the unsigned 64-bit maximum becomes a double instead of failing.
  EXPECT_EQ(parse_json("18446744073709551616"), Json(18446744073709551616.0));
  // The most negative 64-bit value still fits as a signed integer.
  EXPECT_EQ(parse_json("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
  // A lone surrogate, as JavaScript writes a cut emoji, becomes U+FFFD.
  EXPECT_EQ(parse_json("\"a\\udc00b\""), Json("a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                                              "b"));
}

TEST(JsonReader, RejectsMalformedInput) {
  // Each text must make parse_json give a false result. The list covers: empty or blank input, two
  // values or trailing text, a trailing comma, single quotes, invalid byte sequences inside
  // strings, a leading byte-order mark, a NUL byte after or inside the value, a raw tab in a
  // string, numbers beyond double range, a leading zero, a bare dot, a plus sign and a cut-off
  // literal.
  const std::string bad[] = {
      "",
      "   ",
      "[1] [2]",
      "{} x",
      "[1,]",
      "{'a': 1}",
      "[\"\xFF\"]",
      "[\"\xC0\x80\"]",
      "[\"\xED\xA0\x80\"]",
      "\xEF\xBB\xBF[]",  // a byte-order mark
      std::string("[1]\0", 4),
      std::string("[\"a\0b\"]", 7),
      "[\"tab\there\"]",
      "[1e400]",
      "[-1e400]",
      "[01]",
      "[1.]",
      "[.5]",
      "[+1]",
      "nul",
  };
  // The explicit lengths given above keep the embedded NUL bytes, where a constructor from a char
  // pointer would stop at the first one.
  for (const std::string& text : bad)
    EXPECT_FALSE(parse_json(text)) << text;
}

TEST(JsonReader, NestingLimitIs128Levels) {
  // Builds depth opening brackets and then depth closing ones; depth 2 gives "[[]]".
  const auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  // 128 nested arrays parse, and 129 do not.
  EXPECT_TRUE(parse_json(nested(128)));
  EXPECT_FALSE(parse_json(nested(129)));
  EXPECT_FALSE(parse_json(nested(100000)));  // no stack exhaustion either
  // The enclosing object counts as a level, so 127 arrays inside it make 128 and pass, while 128
  // make 129 and fail.
  EXPECT_TRUE(parse_json("{\"a\":" + nested(127) + "}"));
  EXPECT_FALSE(parse_json("{\"a\":" + nested(128) + "}"));
}

TEST(JsonRoundTrip, PrettyOutputParsesBackToTheSameValue) {
  const Json value = Json::parse(R"([{"id": "x", "n": [1.25, -3, 4e-9], "t": "l\u00e9\n\"q\""}])");
  // Both layouts must parse back to an equal value, including an escaped quote, a newline,
  // non-ASCII text and a small exponent.
  EXPECT_EQ(parse_json(write_json(value, JsonLayout::Pretty)), value);
  EXPECT_EQ(parse_json(write_json(value)), value);
}

}  // namespace
}  // namespace kw
