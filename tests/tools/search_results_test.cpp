#include "tools/search_results.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kw {
namespace {

using namespace std::string_literals;

// The result lines of grep's output given in three pieces. Without a folder
// grep searched a single file.
std::string rebuilt(const std::optional<std::string>& folder, std::string_view output,
                    std::size_t cut_at, std::size_t cut_again_at) {
  BoundedText text;
  SearchResults results =
      folder ? SearchResults::in_folder(text, *folder) : SearchResults::in_one_file(text);
  results.append(output.substr(0, cut_at));
  results.append(output.substr(cut_at, cut_again_at - cut_at));
  results.append(output.substr(cut_again_at));
  results.finish();
  return text.text();
}

TEST(SearchResults, NamesAreEscapedWhereverTheOutputIsCut) {
  struct Case {
    std::optional<std::string> folder;
    std::string output;
    std::string expected;
  };
  const Case cases[] = {
      {"/w",
       "./a.txt\0"s
       "1:one\n./sub/b\0"s
       "2:two\n",
       "/w/a.txt:1:one\n/w/sub/b:2:two\n"},
      {"/",
       "./etc/x\0"s
       "1:one\n",
       "/etc/x:1:one\n"},
      // A name cannot start a line of its own or turn the text around; the
      // matched line stays as it was, and bytes that are not UTF-8 become
      // U+FFFD as in the rest of the output.
      {"/w",
       "./x\n/w/forged.txt:9:root\0"s
       "2:two\n./\xE2\x80\xAEtxt.exe\x1B\0"s
       "3:th\tree \xFF\n./\xFF\0"s
       "4:four\n",
       "/w/x\\n/w/forged.txt:9:root:2:two\n/w/\\u{202E}txt.exe\\u{001B}:3:th\tree \xEF\xBF\xBD\n"
       "/w/\xEF\xBF\xBD:4:four\n"},
      // A name the end of the output cut off.
      {"/w",
       "./a\0"s
       "1:x\n./b\nc",
       "/w/a:1:x\n/w/b\\nc"},
      // One file searched: no names, the lines as grep wrote them.
      {std::nullopt, "1:a\0b\n2:\xE2\x80\xAE\n"s, "1:a\0b\n2:\xE2\x80\xAE\n"s},
  };
  for (const Case& c : cases) {
    for (std::size_t cut = 0; cut <= c.output.size(); ++cut) {
      for (std::size_t again = cut; again <= c.output.size(); ++again) {
        ASSERT_EQ(rebuilt(c.folder, c.output, cut, again), c.expected)
            << "cut at " << cut << " and " << again << " of " << c.output;
      }
    }
  }
}

}  // namespace
}  // namespace kw
