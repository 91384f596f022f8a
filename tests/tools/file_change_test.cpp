/*
 * Checks that the dry-run planners plan_write_file and plan_edit_file predict exactly what
 * write_file and edit_file then do, and that the before_change hook sees each change before it
 * reaches disk. It also checks how change_diff and change_preview render a planned change. A
 * planned FileChange carries a canonical path, the file's prior state (Read, Absent or TooLarge),
 * the old content and the new content. change_diff turns that into a unified diff or a one-line
 * notice, and change_preview wraps either the diff or the planner's error in Json.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "tool_fixture.h"
#include "tools/file_change.h"
#include "tools/file_tools.h"

namespace kw {
namespace {

using test::ToolFixture;

// The dry run must predict the real run exactly: the content it plans is the
// content the tool leaves, and the error it foresees is the error the tool
// gives, the file then untouched.
TEST(DryRun, PredictsWhatTheToolDoes) {
  // name labels failures; initial is the file's content before the call, with nullopt meaning no
  // file exists; tool picks write or edit; args are passed unchanged to both the planner and the
  // tool.
  struct Case {
    const char* name;
    std::optional<std::string> initial;
    const char* tool;
    Json args;
  };
  // CRLF endings must pass through planning and writing byte for byte, never normalised to bare
  // newlines.
  const std::string crlf = "one\r\ntwo\r\nthree\r\n";
  // Snippets made of several bytes must be matched and replaced whole inside text with other
  // multi-byte sequences around them.
  const std::string multibyte =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x80\x94 \xF0\x9F\x98\x80 caf\xC3\xA9\n";
  // Every case from "not found" onwards is expected to fail, so the loop's failure branch is
  // exercised by arguments, matching, encoding, a missing file and the folder policy.
  const Case cases[] = {
      {"new file", std::nullopt, "write_file", {{"path", "f.txt"}, {"content", "a\nb\n"}}},
      {"new file in a new folder",
       std::nullopt,
       "write_file",
       {{"path", "sub/dir/f.txt"}, {"content", "x"}}},
      {"replace CRLF", crlf, "write_file", {{"path", "f.txt"}, {"content", "x\r\ny\r\n"}}},
      {"write empty", "old", "write_file", {{"path", "f.txt"}, {"content", ""}}},
      {"edit CRLF",
       crlf,
       "edit_file",
       {{"path", "f.txt"}, {"old_text", "two\r\n"}, {"new_text", "2\r\n"}}},
      {"edit multi-byte",
       multibyte,
       "edit_file",
       {{"path", "f.txt"}, {"old_text", "\xF0\x9F\x98\x80"}, {"new_text", "\xE2\x9C\x93"}}},
      {"snippet at start",
       "start middle end",
       "edit_file",
       {{"path", "f.txt"}, {"old_text", "start"}, {"new_text", "S"}}},
      {"snippet at end",
       "start middle end",
       "edit_file",
       {{"path", "f.txt"}, {"old_text", "end"}, {"new_text", "E\n"}}},
      {"empty file",
       "",
       "edit_file",
       {{"path", "f.txt"}, {"old_text", ""}, {"new_text", "filled"}}},
      {"not found", "abc", "edit_file", {{"path", "f.txt"}, {"old_text", "x"}, {"new_text", "y"}}},
      {"found twice",
       "ab ab",
       "edit_file",
       {{"path", "f.txt"}, {"old_text", "ab"}, {"new_text", "y"}}},
      {"missing file",
       std::nullopt,
       "edit_file",
       {{"path", "f.txt"}, {"old_text", "a"}, {"new_text", "b"}}},
      {"not UTF-8",
       "a\xFF",
       "edit_file",
       {{"path", "f.txt"}, {"old_text", "a"}, {"new_text", "b"}}},
      {"missing argument", "abc", "edit_file", {{"path", "f.txt"}, {"old_text", "a"}}},
      {"outside the folder",
       std::nullopt,
       "write_file",
       {{"path", "../outside.txt"}, {"content", "x"}}},
  };
  for (const Case& item : cases) {
    ToolFixture fixture;
    // The path goes through fixture.at, so the checks below inspect the same file the tools
    // target.
    const std::string path = fixture.at(item.args["path"].get<std::string>());
    // Only cases with initial content get a file, which is what lets the Absent state and the
    // "file still missing" check be tested.
    if (item.initial)
      test::write_file(path, *item.initial);
    const bool is_write = std::string_view(item.tool) == "write_file";

    // The plan must run before the real tool: run afterwards it would read the already-changed
    // file and its before and after could not be compared with the initial content.
    const Result<FileChange> planned = is_write ? plan_write_file(item.args, fixture.context())
                                                : plan_edit_file(item.args, fixture.context());
    const ToolOutcome outcome = is_write ? write_file(item.args, fixture.context())
                                         : edit_file(item.args, fixture.context());
    // On success the plan must name the weakly canonical path and match the disk exactly; for
    // "write empty", before is "old", after is "" and the file ends up empty.
    if (planned) {
      EXPECT_FALSE(outcome.is_error) << item.name << ": " << outcome.text;
      EXPECT_EQ(planned->path, std::filesystem::weakly_canonical(path).string()) << item.name;
      EXPECT_EQ(test::read_file(path), planned->after) << item.name;
      EXPECT_EQ(planned->state,
                item.initial ? FileChange::Before::Read : FileChange::Before::Absent)
          << item.name;
      EXPECT_EQ(planned->before, item.initial.value_or("")) << item.name;
    } else {
      // On failure the tool's error must equal the planner's error text, and the file must be
      // exactly as before, including still not existing for "outside the folder" or "missing
      // file".
      EXPECT_EQ(outcome, ToolOutcome::failure(planned.error())) << item.name;
      EXPECT_EQ(std::filesystem::exists(path), item.initial.has_value()) << item.name;
      if (item.initial) {
        EXPECT_EQ(test::read_file(path), *item.initial) << item.name;
      }
    }
  }
}

// Neither planner may touch the disk: planning "new/f.txt" must not create the folder, and
// planning an edit of "f.txt" must leave "abc".
TEST(DryRun, WritesNothing) {
  ToolFixture fixture;
  test::write_file(fixture.at("f.txt"), "abc");
  ASSERT_TRUE(plan_write_file({{"path", "new/f.txt"}, {"content", "x"}}, fixture.context()));
  ASSERT_TRUE(plan_write_file({{"path", "f.txt"}, {"content", "x"}}, fixture.context()));
  ASSERT_TRUE(
      plan_edit_file({{"path", "f.txt"}, {"old_text", "a"}, {"new_text", "b"}}, fixture.context()));
  EXPECT_FALSE(std::filesystem::exists(fixture.at("new")));
  EXPECT_EQ(test::read_file(fixture.at("f.txt")), "abc");
}

// The hook receives the change while the old content is still on disk, so each entry ends with the
// before text, e.g. "abc>aBc on disk abc".
TEST(WriteTools, ReportTheChangeJustBeforeWriting) {
  ToolFixture fixture;
  test::write_file(fixture.at("f.txt"), "abc");
  ToolContext context = fixture.context();
  std::vector<std::string> seen;
  context.before_change = [&](const FileChange& change) {
    // The file must still hold its old content when the change is reported.
    seen.push_back(change.before + ">" + change.after + " on disk " + test::read_file(change.path));
  };
  EXPECT_FALSE(
      edit_file({{"path", "f.txt"}, {"old_text", "b"}, {"new_text", "B"}}, context).is_error);
  EXPECT_FALSE(write_file({{"path", "f.txt"}, {"content", "new"}}, context).is_error);
  // A failing edit ("zz" is absent) must not call the hook, which is why exactly two entries are
  // expected.
  EXPECT_TRUE(
      edit_file({{"path", "f.txt"}, {"old_text", "zz"}, {"new_text", "B"}}, context).is_error);
  EXPECT_EQ(seen, (std::vector<std::string>{"abc>aBc on disk abc", "aBc>new on disk aBc"}));
}

// Builds a change to a file that existed; the fixed path "/w/f.txt" is ignored by the diff labels,
// which come from change_diff's second argument.
FileChange read_change(std::string before, std::string after) {
  return {"/w/f.txt", FileChange::Before::Read, std::move(before), std::move(after)};
}

// numbered_lines(1, 3) gives "1\n2\n3\n"; each line is its own number.
std::string numbered_lines(int from, int to) {
  std::string text;
  for (int line = from; line <= to; ++line)
    text += std::to_string(line) + "\n";
  return text;
}

TEST(ChangeDiff, ShowsTheChangeAsAUnifiedDiff) {
  struct Case {
    const char* name;
    FileChange change;
    std::string diff;
  };
  const std::string ten = numbered_lines(1, 10);
  std::string ten_with_four = ten;
  ten_with_four.replace(ten_with_four.find("4\n"), 2, "four\n");
  std::string twenty = numbered_lines(1, 20);
  std::string twenty_changed = twenty;
  twenty_changed.replace(twenty_changed.find("\n2\n") + 1, 2, "two\n");
  twenty_changed.replace(twenty_changed.find("\n18\n") + 1, 3, "");
  const Case cases[] = {
      {"new file",
       {"/w/f.txt", FileChange::Before::Absent, "", "a\nb\n"},
       "--- a/f.txt\n+++ b/f.txt\n@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"one line changed, three lines of context", read_change(ten, ten_with_four),
       "--- a/f.txt\n+++ b/f.txt\n@@ -1,7 +1,7 @@\n 1\n 2\n 3\n-4\n+four\n 5\n 6\n 7\n"},
      {"two hunks far apart", read_change(twenty, twenty_changed),
       "--- a/f.txt\n+++ b/f.txt\n"
       "@@ -1,5 +1,5 @@\n 1\n-2\n+two\n 3\n 4\n 5\n"
       "@@ -15,6 +15,5 @@\n 15\n 16\n 17\n-18\n 19\n 20\n"},
      {"removed lines come before added ones", read_change("a\n", "x\ny\nz\n"),
       "--- a/f.txt\n+++ b/f.txt\n@@ -1,1 +1,3 @@\n-a\n+x\n+y\n+z\n"},
      {"emptied", read_change("a\n", ""), "--- a/f.txt\n+++ b/f.txt\n@@ -1,1 +0,0 @@\n-a\n"},
      {"last line gains its break", read_change("a\nb", "a\nb\n"),
       "--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n"},
      {"CRLF kept", read_change("a\r\n", "b\r\n"),
       "--- a/f.txt\n+++ b/f.txt\n@@ -1,1 +1,1 @@\n-a\r\n+b\r\n"},
      {"binary before", read_change(std::string("a\0b", 3), "text"), "Binary file: no preview."},
      {"not UTF-8 after", read_change("text", "caf\xE9"), "Binary file: no preview."},
      {"too large", read_change("a", std::string(DIFF_CONTENT_LIMIT + 1, 'x')),
       "File larger than 1 MB: no preview."},
      {"larger than the tools read",
       {"/w/f.txt", FileChange::Before::TooLarge, "", "x"},
       "File larger than 1 MB: no preview."},
      {"unchanged", read_change("same", "same"), "The file already holds this content."},
  };
  // "f.txt" becomes the "a/f.txt" and "b/f.txt" labels in each header.
  for (const Case& item : cases)
    EXPECT_EQ(change_diff(item.change, "f.txt"), item.diff) << item.name;
}

// 1000 added lines: three header lines, 397 "+" lines and the note line make 401 lines, so
// DIFF_LINE_LIMIT is 400 and the note counts the remaining 603 lines (397 + 603 = 1000).
TEST(ChangeDiff, CutsALongDiffAndSaysSo) {
  const std::string diff =
      change_diff({"/w/f.txt", FileChange::Before::Absent, "", numbered_lines(1, 1000)}, "f.txt");
  EXPECT_EQ(std::count(diff.begin(), diff.end(), '\n'), static_cast<long>(DIFF_LINE_LIMIT) + 1);
  EXPECT_TRUE(diff.ends_with("\n+397\n\xE2\x80\xA6 (diff cut here: 603 more lines not shown)\n"))
      << diff.substr(diff.size() - 80);

  // Long lines reach the byte limit first.
  const std::string wide_line(1000, 'w');
  // 100 lines of 1000 bytes pass the byte limit long before the line limit; the 100-byte margin
  // leaves room for the closing note.
  std::string wide;
  for (int i = 0; i < 100; ++i)
    wide += wide_line + "\n";
  const std::string wide_diff =
      change_diff({"/w/f.txt", FileChange::Before::Absent, "", wide}, "f.txt");
  EXPECT_LE(wide_diff.size(), DIFF_BYTE_LIMIT + 100);
  EXPECT_TRUE(wide_diff.ends_with("more lines not shown)\n"));
}

// Each side has 15001 lines, so the hunk header must still count them all even though no
// line-by-line shortest match is searched for.
TEST(ChangeDiff, ARewriteOfAManyLineFileStillGivesACorrectDiff) {
  // Every line differs: too many to search for the shortest script, so the
  // middle shows as removed and added whole.
  std::string before, after;
  for (int i = 0; i < 15000; ++i) {
    before += "old " + std::to_string(i) + "\n";
    after += "new " + std::to_string(i) + "\n";
  }
  // The shared "head" line gives the diff one unchanged context line at the top before the removed
  // lines.
  const std::string diff = change_diff(read_change("head\n" + before, "head\n" + after), "f.txt");
  EXPECT_TRUE(
      diff.starts_with("--- a/f.txt\n+++ b/f.txt\n@@ -1,15001 +1,15001 @@\n head\n-old 0\n"))
      << diff.substr(0, 100);
}

// change_preview takes the planner's result and the work folder, so the labels are relative
// ("src/a.txt"); a failed plan yields "previewError" holding exactly the error edit_file reports
// for the same arguments.
TEST(ChangePreview, GivesTheDiffOrTheToolsOwnError) {
  ToolFixture fixture;
  test::write_file(fixture.at("src/a.txt"), "one\n");
  const Json edit = {{"path", "src/a.txt"}, {"old_text", "one"}, {"new_text", "1"}};
  EXPECT_EQ(change_preview(plan_edit_file(edit, fixture.context()), fixture.work()),
            Json({{"diff", "--- a/src/a.txt\n+++ b/src/a.txt\n@@ -1,1 +1,1 @@\n-one\n+1\n"}}));

  const Json missing = {{"path", "src/a.txt"}, {"old_text", "two"}, {"new_text", "2"}};
  const ToolOutcome outcome = edit_file(missing, fixture.context());
  ASSERT_TRUE(outcome.is_error);
  EXPECT_EQ(change_preview(plan_edit_file(missing, fixture.context()), fixture.work()),
            Json({{"previewError", outcome.text}}));
}

}  // namespace
}  // namespace kw
