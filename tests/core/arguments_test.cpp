/*
 * Runs decode_json on Probe, whose FIELDS tuple uses each presence rule (field, defaulted,
 * kept_if_absent, lenient), so one table shows how each rule treats an absent key, a null and a
 * wrongly typed value. decode_text turns either the decoded struct or the error into one string,
 * which makes every case a plain text comparison. A second test checks how DecodeError::first_key
 * picks the outermost key out of an error path.
 */
#include <gtest/gtest.h>

#include "core/arguments.h"

namespace kw {
namespace {

// One member of each way a key may be given.
struct Probe {
  // The initializers are what a member keeps when its key is left alone, so the expected text
  // shows whether the decoder overwrote them.
  std::string required;
  std::string defaulted_text = "default";
  std::string kept_text = "kept";
  Json kept_any = "kept";
  std::string lenient_text = "lenient";
  std::uint64_t count = 7;
  static constexpr auto FIELDS = std::make_tuple(
      field("required", &Probe::required), defaulted("defaulted", &Probe::defaulted_text),
      kept_if_absent("kept", &Probe::kept_text), kept_if_absent("any", &Probe::kept_any),
      lenient("lenient", &Probe::lenient_text), defaulted("count", &Probe::count));
};

// What was decoded, or the error as "path: problem".
std::string decode_text(const Json& value) {
  auto decoded = decode_json<Probe>(value);
  if (!decoded)
    return decoded.error().path + ": " + decoded.error().problem;
  // The expected strings list their keys alphabetically, which is the order this written output
  // comes in.
  return write_json(Json{{"required", decoded->required},
                         {"defaulted", decoded->defaulted_text},
                         {"kept", decoded->kept_text},
                         {"any", decoded->kept_any},
                         {"lenient", decoded->lenient_text},
                         {"count", decoded->count}});
}

TEST(Decoder, EachPresenceRuleTreatsAbsentNullAndWrongValuesItsOwnWay) {
  struct Case {
    Json value;
    const char* expected;
  };
  // A null falls back to the initializer for defaulted and lenient keys. For kept_if_absent the
  // outcome depends on the type: the Json member stores null ("any":null), while the string member
  // rejects it. count takes the full uint64 maximum 18446744073709551615, but -1 and 1.5 are both
  // refused as "a number", so only non-negative integers pass. Error paths start with "." before
  // the key, and a top-level error has an empty path.
  const Case cases[] = {
      {{{"required", "r"}},
       R"({"any":"kept","count":7,"defaulted":"default","kept":"kept","lenient":"lenient","required":"r"})"},
      {{{"required", "r"}, {"defaulted", nullptr}, {"any", nullptr}, {"lenient", nullptr}},
       R"({"any":null,"count":7,"defaulted":"default","kept":"kept","lenient":"lenient","required":"r"})"},
      {{{"required", "r"},
        {"defaulted", "d"},
        {"kept", "k"},
        {"any", {1}},
        {"lenient", "l"},
        {"count", 18446744073709551615ULL}},
       R"({"any":[1],"count":18446744073709551615,"defaulted":"d","kept":"k","lenient":"l","required":"r"})"},
      // A wrong value is only forgiven where the key is lenient.
      {{{"required", "r"}, {"lenient", 5}},
       R"({"any":"kept","count":7,"defaulted":"default","kept":"kept","lenient":"lenient","required":"r"})"},
      {{{"required", "r"}, {"kept", nullptr}}, ".kept: must be a string, not null"},
      {{{"required", "r"}, {"defaulted", false}}, ".defaulted: must be a string, not a boolean"},
      {{{"required", nullptr}}, ".required: must be a string, not null"},
      {Json::object(), ".required: is missing"},
      {{{"required", "r"}, {"count", -1}}, ".count: must be a whole number from 0, not a number"},
      {{{"required", "r"}, {"count", 1.5}}, ".count: must be a whole number from 0, not a number"},
      {{{"required", "r"}, {"count", "1"}}, ".count: must be a whole number from 0, not a string"},
      {Json::array(), ": must be an object, not an array"},
  };
  for (const Case& item : cases) {
    EXPECT_EQ(decode_text(item.value), item.expected) << item.value.dump();
  }
}

TEST(Decoder, FirstKeyNamesTheOutermostKeyOfThePath) {
  const std::pair<const char*, const char*> cases[] = {
      {".content", "content"},
      {".turns[0].role", "turns"},
      {".options.reason", "options"},
      {"", ""},
      {"[3]", ""},
  };
  // first_key takes the text after the leading dot up to the next "." or "[", so ".turns[0].role"
  // gives "turns". An empty path, or one that starts with an index, gives "".
  for (const auto& [path, key] : cases) {
    EXPECT_EQ((DecodeError{path, "is missing"}.first_key()), key) << path;
  }
}

}  // namespace
}  // namespace kw
