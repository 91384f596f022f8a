#include "tools/search_results.h"

#include <gtest/gtest.h>

#include <string>

namespace kw {
namespace {

using namespace std::string_literals;

std::string rebuilt(GrepNames names, std::string_view output, std::size_t cut_at,
                    std::size_t cut_again_at) {
  BoundedText text;
  SearchResults results(text, names);
  results.append(output.substr(0, cut_at));
  results.append(output.substr(cut_at, cut_again_at - cut_at));
  results.append(output.substr(cut_again_at));
  results.finish();
  return text.text();
}

TEST(SearchResults, NamesAreEscapedWhereverTheOutputIsCut) {
  struct Case {
    GrepNames names;
    std::string output;
    std::string expected;
  };
  const Case cases[] = {
      {GrepNames::Given,
       "/w/a.txt\0"s
       "1:one\n",
       "/w/a.txt:1:one\n"},
      // A name cannot start a line of its own or turn the text around; the
      // matched line stays as it was, and bytes that are not UTF-8 become
      // U+FFFD as in the rest of the output.
      {GrepNames::Given,
       "/w/x\n/w/forged.txt:9:root\0"s
       "2:two\n/w/\xE2\x80\xAEtxt.exe\x1B\0"s
       "3:th\tree \xFF\n/w/\xFF\0"s
       "4:four\n",
       "/w/x\\n/w/forged.txt:9:root:2:two\n/w/\\u{202E}txt.exe\\u{001B}:3:th\tree \xEF\xBF\xBD\n"
       "/w/\xEF\xBF\xBD:4:four\n"},
      // A name the end of the output cut off.
      {GrepNames::Given,
       "/w/a\0"s
       "1:x\n/w/b\nc",
       "/w/a:1:x\n/w/b\\nc"},
      // One file searched: no names, the lines as grep wrote them.
      {GrepNames::None, "1:a\0b\n2:\xE2\x80\xAE\n"s, "1:a\0b\n2:\xE2\x80\xAE\n"s},
  };
  for (const Case& c : cases) {
    for (std::size_t cut = 0; cut <= c.output.size(); ++cut) {
      for (std::size_t again = cut; again <= c.output.size(); ++again) {
        ASSERT_EQ(rebuilt(c.names, c.output, cut, again), c.expected)
            << "cut at " << cut << " and " << again << " of " << c.output;
      }
    }
  }
}

}  // namespace
}  // namespace kw
