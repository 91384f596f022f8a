/*
 * Tests the four file tools list_dir, read_file, write_file and edit_file through a ToolFixture
 * that supplies a work folder, a home folder, a data folder and a ToolContext. The tests pin down
 * the exact output and error text, the size limits (400 listed entries, 160000 read bytes,
 * EDIT_BYTE_LIMIT for edits) and the order in which a tool checks its arguments, paths and files.
 * They also enforce the path rules: a path must stay inside the selected folder and out of the
 * application's data folder, even through symlinks or a bind mount. Replacing a file must keep the
 * old content when the disk is full, keep mode, symlinks and hard links, and leave no extra file.
 * Tests that need mounting skip when the environment forbids it.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "support/small_disk.h"
#include "tool_fixture.h"
#include "tools/file_tools.h"

namespace kw {
namespace {

namespace fs = std::filesystem;
using test::ToolFixture;

// The last line list_dir adds when it cuts a listing short.
const std::string MORE = "\xE2\x80\xA6 (more entries not shown)";
// The bytes the tools put in place of invalid UTF-8, both in file names and in file text.
const std::string REPLACEMENT = "\xEF\xBF\xBD";

// A listing has one newline per entry, because the header ends with ":\n" and the last entry has
// none; "dir:\na\nb" counts 2.
std::string line_count_summary(const std::string& text) {
  return std::to_string(std::count(text.begin(), text.end(), '\n'));
}

// Lines sort by raw bytes including the trailing "/", so "README.md" and "Zed/" come before
// lowercase names and "a-b" before "a/". ".env" and ".git" are hidden but ".env.example" is
// listed. The symlink shows its own size: 1 byte for the target name "a". The invalid byte in a
// name becomes REPLACEMENT.
TEST(ListDir, ListsByteSortedLinesWithSizes) {
  ToolFixture fixture;
  test::write_file(fixture.at("README.md"), "hello");
  test::write_file(fixture.at(".env.example"), "KEY=");
  test::write_file(fixture.at(".env"), "SECRET=1");
  test::write_file(fixture.at("a-b"), "x");
  test::write_file(fixture.at("apple"), "");
  test::write_file(fixture.at("n\xFFme"), "");
  fs::create_directories(fixture.at(".git/objects"));
  fs::create_directories(fixture.at("a"));
  fs::create_directories(fixture.at("Zed"));
  fs::create_directory_symlink("a", fixture.at("link-to-a"));

  // With no path argument, list_dir lists the work folder.
  const ToolOutcome outcome = list_dir(Json::object(), fixture.context());
  EXPECT_EQ(outcome, ToolOutcome::success(fixture.work() + ":\n" +
                                          ".env.example  (4 bytes)\n"
                                          "README.md  (5 bytes)\n"
                                          "Zed/\n"
                                          "a-b  (1 bytes)\n"
                                          "a/\n"
                                          "apple  (0 bytes)\n"
                                          "link-to-a  (1 bytes)\n"
                                          "n" +
                                          REPLACEMENT + "me  (0 bytes)"));
}

TEST(ListDir, HostileNamesStayOnTheirLine) {
  ToolFixture fixture;
  test::write_file(fixture.at("x  (1 bytes)\nsecret.txt"), "");
  test::write_file(fixture.at("\xE2\x80\xAE"
                              "fdp.exe"),
                   "");
  EXPECT_EQ(list_dir(Json::object(), fixture.context()),
            ToolOutcome::success(fixture.work() + ":\n" +
                                 "\\u{202E}fdp.exe  (0 bytes)\n"
                                 "x  (1 bytes)\\nsecret.txt  (0 bytes)"));
}

// Both "." and "" mean the work folder, and a folder holding only hidden entries such as ".hidden"
// and ".git" counts as empty.
TEST(ListDir, ReportsEmptyFolders) {
  ToolFixture fixture;
  EXPECT_EQ(list_dir({{"path", "."}}, fixture.context()),
            ToolOutcome::success(fixture.work() + " is empty."));
  test::write_file(fixture.at(".hidden"), "x");
  fs::create_directories(fixture.at(".git"));
  EXPECT_EQ(list_dir({{"path", ""}}, fixture.context()),
            ToolOutcome::success(fixture.work() + " is empty."));
}

// 399 and 400 entries are listed in full; 401 and 1000 give 400 entries plus the MORE line, and
// the 50 hidden files never fill the quota.
TEST(ListDir, CutsAfter400ListableEntries) {
  for (const int entries : {399, 400, 401, 1000}) {
    SCOPED_TRACE(std::to_string(entries) + " entries");
    ToolFixture fixture;
    fs::create_directories(fixture.at("many"));
    // Hidden entries do not count towards the limit.
    for (int i = 0; i < 50; ++i)
      test::write_file(fixture.at("many/.h" + std::to_string(i)), "");
    for (int i = 0; i < entries; ++i)
      test::write_file(fixture.at("many/f" + std::to_string(i)), "");
    const ToolOutcome outcome = list_dir({{"path", "many"}}, fixture.context());
    ASSERT_FALSE(outcome.is_error) << outcome.text;
    const bool cut = entries > 400;
    // When cut, the count is 401: 400 entry lines plus the MORE line.
    EXPECT_EQ(line_count_summary(outcome.text), std::to_string(cut ? 401 : entries));
    EXPECT_EQ(outcome.text.ends_with("\n" + MORE), cut);
  }
}

// System errors show as their message plus "(os error N)"; a NUL byte in the path fails before any
// system call, and an absolute path outside the folder gets the folder refusal.
TEST(ListDir, ReportsFoldersThatCannotBeListed) {
  ToolFixture fixture;
  test::write_file(fixture.at("file.txt"), "x");
  const std::pair<Json, std::string> cases[] = {
      {{{"path", "missing"}},
       "Cannot list " + fixture.at("missing") + ": No such file or directory (os error 2)"},
      {{{"path", "file.txt"}},
       "Cannot list " + fixture.at("file.txt") + ": Not a directory (os error 20)"},
      {{{"path", std::string("a\0b", 3)}},
       "Cannot list " + fixture.at(std::string("a\0b", 3)) +
           ": file name contained an unexpected NUL byte"},
      {{{"path", "/etc"}}, "/etc is outside the selected folder (" + fixture.work() + ")."},
  };
  for (const auto& [args, error] : cases) {
    EXPECT_EQ(list_dir(args, fixture.context()), ToolOutcome::failure(error)) << args.dump();
  }
}

// 160001 bytes come back as the first 160000 followed by the truncation note; 160000 bytes come
// back whole, with no note.
TEST(ReadFile, ReturnsAtMost160000Bytes) {
  ToolFixture fixture;
  const std::string note = "\n\xE2\x80\xA6 (file truncated)";
  for (const std::size_t size : {159999u, 160000u, 160001u}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    const std::string contents = std::string(size - 1, 'x') + "y";
    test::write_file(fixture.at("big.txt"), contents);
    const std::string expected = size > 160000 ? contents.substr(0, 160000) + note : contents;
    EXPECT_EQ(read_file({{"path", "big.txt"}}, fixture.context()),
              ToolOutcome::success(fixture.at("big.txt") + ":\n" + expected));
  }
  // A character cut by the limit ends the text as one replacement character.
  test::write_file(fixture.at("euro.txt"), std::string(159999, 'x') + "\xE2\x82\xAC" + "z");
  // The three-byte sequence starts at offset 159999, so the 160000-byte cut keeps only its first
  // byte, and that incomplete sequence becomes REPLACEMENT.
  const ToolOutcome cut = read_file({{"path", "euro.txt"}}, fixture.context());
  EXPECT_TRUE(cut.text.ends_with("x" + REPLACEMENT + note));
}

TEST(ReadFile, DecodesAnyBytesAndReportsFailures) {
  ToolFixture fixture;
  // Bytes 00 and 01 pass through unchanged, the lone FF becomes REPLACEMENT, and the valid pair C3
  // A9 is kept as it is.
  test::write_file(fixture.at("binary"), std::string("\x00\x01\xFF\xC3\xA9", 5));
  EXPECT_EQ(read_file({{"path", "binary"}}, fixture.context()),
            ToolOutcome::success(fixture.at("binary") + ":\n" + std::string("\x00\x01", 2) +
                                 REPLACEMENT + "\xC3\xA9"));
  fs::create_directories(fixture.at("src"));
  const std::pair<std::string, std::string> cases[] = {
      {"src", "Is a directory (os error 21)"},
      {"missing", "No such file or directory (os error 2)"},
      {std::string("a\0b", 3), "file name contained an unexpected NUL byte"},
  };
  for (const auto& [path, error] : cases) {
    EXPECT_EQ(read_file({{"path", path}}, fixture.context()),
              ToolOutcome::failure("Cannot read " + fixture.at(path) + ": " + error));
  }
  // A path that is not a string is reported as missing.
  EXPECT_EQ(read_file({{"path", 7}}, fixture.context()), ToolOutcome::failure("Missing `path`"));
}

// A pipe nobody writes to would hold the reader for ever, a device could
// never end; only regular files are read, and nothing waits to say so.
TEST(FileTools, ReadAndEditOnlyRegularFiles) {
  ToolFixture fixture;
  // A named pipe, a bound Unix socket and, where allowed, a character device give one file of each
  // special kind.
  ASSERT_EQ(::mkfifo(fixture.at("fifo").c_str(), 0600), 0);
  const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = fixture.at("sock");
  // sun_path must hold the path plus a terminating NUL; address{} zeroes the buffer, so the copied
  // path ends terminated.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::vector<std::string> names = {"fifo", "sock"};
  // A copy of the endless zero device, where making one is allowed.
  if (::mknod(fixture.at("zero").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0)
    names.push_back("zero");
  // read_file and edit_file must refuse each kind with the same message and without opening it; a
  // blocking open of the pipe would hang the test.
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const ToolOutcome refused = ToolOutcome::failure(
        "Cannot read " + fixture.at(name) +
        ": not a regular file (a named pipe, device or socket), which cannot be read");
    EXPECT_EQ(read_file({{"path", name}}, fixture.context()), refused);
    EXPECT_EQ(edit_file({{"path", name}, {"old_text", "a"}, {"new_text", "b"}}, fixture.context()),
              refused);
  }
  ::close(listening);
}

// A file exactly EDIT_BYTE_LIMIT bytes long is still read: its zero bytes are counted 16777216
// times, which is the limit (16 × 1024 × 1024). One byte more is refused by size and left as it
// was.
TEST(EditFile, RefusesFilesLargerThan16MB) {
  ToolFixture fixture;
  const std::string path = fixture.at("big.bin");
  test::write_file(path, "");
  const Json args = {{"path", "big.bin"}, {"old_text", std::string(1, '\0')}, {"new_text", "x"}};
  // At the limit the file is read and its zero bytes counted.
  fs::resize_file(path, EDIT_BYTE_LIMIT);
  EXPECT_EQ(edit_file(args, fixture.context()),
            ToolOutcome::failure("`old_text` appears 16777216 times in " + path +
                                 ". Include more surrounding lines so it is unique."));
  fs::resize_file(path, EDIT_BYTE_LIMIT + 1);
  EXPECT_EQ(
      edit_file(args, fixture.context()),
      ToolOutcome::failure(path + " is larger than 16 MB, too large for edit_file. Use write_file "
                                  "to replace it whole, or run_command with a tool that edits "
                                  "files in place."));
  EXPECT_EQ(fs::file_size(path), EDIT_BYTE_LIMIT + 1);
}

// Missing parent folders are created, and the reported size is in bytes: the two-byte UTF-8
// content reports "(2 bytes)".
TEST(WriteFile, CreatesFoldersAndCountsBytes) {
  ToolFixture fixture;
  EXPECT_EQ(write_file({{"path", "empty.txt"}, {"content", ""}}, fixture.context()),
            ToolOutcome::success("Wrote " + fixture.at("empty.txt") + " (0 bytes)."));
  EXPECT_EQ(test::read_file(fixture.at("empty.txt")), "");
  EXPECT_EQ(write_file({{"path", "deep/er/e.txt"}, {"content", "\xC3\xA9"}}, fixture.context()),
            ToolOutcome::success("Wrote " + fixture.at("deep/er/e.txt") + " (2 bytes)."));
  EXPECT_EQ(test::read_file(fixture.at("deep/er/e.txt")), "\xC3\xA9");
  // Replaces all of a longer old content.
  EXPECT_FALSE(
      write_file({{"path", "deep/er/e.txt"}, {"content", "x"}}, fixture.context()).is_error);
  EXPECT_EQ(test::read_file(fixture.at("deep/er/e.txt")), "x");
}

// The checks run in order: path present, content present, folder policy, creating parents ("Cannot
// create" names the part that failed), then writing ("Cannot write"). A NUL in a folder name
// therefore fails at the create step, and a NUL in the file name at the write step.
TEST(WriteFile, ReportsEachFailingStep) {
  ToolFixture fixture;
  test::write_file(fixture.at("file.txt"), "x");
  fs::create_directories(fixture.at("folder"));
  const std::string nul_folder = std::string("a\0b", 3) + "/c.txt";
  const std::string nul_file = std::string("c\0d", 3);
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "Missing `path`"},
      {{{"path", "x"}}, "Missing `content`"},
      {{{"path", "/etc/x"}, {"content", "x"}},
       "/etc/x is outside the selected folder (" + fixture.work() + ")."},
      {{{"path", "file.txt/inner"}, {"content", "x"}},
       "Cannot create " + fixture.at("file.txt") + ": Not a directory (os error 20)"},
      {{{"path", "folder"}, {"content", "x"}},
       "Cannot write " + fixture.at("folder") + ": Is a directory (os error 21)"},
      {{{"path", nul_folder}, {"content", "x"}},
       "Cannot create " + fixture.at(std::string("a\0b", 3)) +
           ": file name contained an unexpected NUL byte"},
      {{{"path", nul_file}, {"content", "x"}},
       "Cannot write " + fixture.at(nul_file) + ": file name contained an unexpected NUL byte"},
  };
  for (const auto& [args, error] : cases) {
    EXPECT_EQ(write_file(args, fixture.context()), ToolOutcome::failure(error)) << args.dump();
  }
}

// SmallDisk mounts a small tmpfs, where the 40000-byte old content fits but 100000 bytes do not;
// each tool must fail with the system's out-of-space error and leave f.txt alone in the folder
// with its old content.
TEST(FileTools, AFullDiskLeavesTheOldContent) {
  ToolFixture fixture;
  test::SmallDisk disk(fixture.at("small"));
  if (!disk.mounted())
    GTEST_SKIP() << "mounting a small tmpfs is not allowed here (needs root or CAP_SYS_ADMIN)";
  const std::string old_content = "keep me\n" + std::string(40000, 'o');
  const std::string too_big(100000, 'n');
  const std::pair<std::string, Json> calls[] = {
      {"write_file", {{"path", "small/f.txt"}, {"content", too_big}}},
      {"edit_file", {{"path", "small/f.txt"}, {"old_text", "keep me"}, {"new_text", too_big}}},
  };
  for (const auto& [tool, args] : calls) {
    SCOPED_TRACE(tool);
    test::write_file(fixture.at("small/f.txt"), old_content);
    const ToolOutcome outcome = tool == "write_file" ? write_file(args, fixture.context())
                                                     : edit_file(args, fixture.context());
    EXPECT_EQ(outcome, ToolOutcome::failure("Cannot write " + fixture.at("small/f.txt") +
                                            ": No space left on device (os error 28)"));
    const std::string left = test::read_file(fixture.at("small/f.txt"));
    EXPECT_TRUE(left == old_content) << "the file now holds " << left.size() << " bytes";
    // Nothing but the file itself is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(fixture.at("small")), fs::directory_iterator()),
              1);
  }
}

// Writing through "link.txt" updates "real.txt" and keeps the symlink; writing "one.txt" is seen
// through its hard link "two.txt" and keeps the link count at 2; mode 0751 survives both write and
// edit.
TEST(FileTools, ReplacingKeepsModeLinksAndOtherNames) {
  ToolFixture fixture;
  test::write_file(fixture.at("script.sh"), "old");
  fs::permissions(fixture.at("script.sh"), static_cast<fs::perms>(0751));
  test::write_file(fixture.at("real.txt"), "old");
  fs::create_symlink("real.txt", fixture.at("link.txt"));
  test::write_file(fixture.at("one.txt"), "old");
  fs::create_hard_link(fixture.at("one.txt"), fixture.at("two.txt"));
  for (const std::string name : {"script.sh", "link.txt", "one.txt"}) {
    EXPECT_FALSE(write_file({{"path", name}, {"content", "new"}}, fixture.context()).is_error);
  }
  EXPECT_EQ(test::read_file(fixture.at("script.sh")), "new");
  EXPECT_EQ(fs::status(fixture.at("script.sh")).permissions(), static_cast<fs::perms>(0751));
  EXPECT_TRUE(fs::is_symlink(fixture.at("link.txt")));
  EXPECT_EQ(test::read_file(fixture.at("real.txt")), "new");
  EXPECT_EQ(test::read_file(fixture.at("two.txt")), "new");
  EXPECT_EQ(fs::hard_link_count(fixture.at("one.txt")), 2u);
  EXPECT_FALSE(edit_file({{"path", "script.sh"}, {"old_text", "new"}, {"new_text", "newer"}},
                         fixture.context())
                   .is_error);
  EXPECT_EQ(fs::status(fixture.at("script.sh")).permissions(), static_cast<fs::perms>(0751));
  // No temporary file is left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(fixture.work()), fs::directory_iterator()), 5);
}

// Matching is byte-exact and case-sensitive, so "line\n" misses CRLF text. Matches are counted
// without overlap: "aa" occurs twice in "aaaa", and once in "aaa", which becomes "ba". An empty
// old_text matches at each character boundary, which is 6 for a five-character word, but exactly
// once in an empty file.
TEST(EditFile, ReplacesOnlyAUniqueSnippet) {
  struct Case {
    std::string before;
    std::string old_text;
    std::string new_text;
    std::string error;  // with {path} for the file's path; empty on success
    std::string after;
  };
  const std::string absent =
      "`old_text` does not appear in {path}. Read the file again and match it exactly.";
  const auto times = [](int n) {
    return "`old_text` appears " + std::to_string(n) +
           " times in {path}. Include more surrounding lines so it is unique.";
  };
  const Case cases[] = {
      {"a = 1;\nb = 2;\n", "b = 2", "b = 3", "", "a = 1;\nb = 3;\n"},
      {"line\r\nline2", "line\n", "x", absent, "line\r\nline2"},
      {"Hello", "hello", "x", absent, "Hello"},
      {"aaaa", "aa", "b", times(2), "aaaa"},
      {"aaa", "aa", "b", "", "ba"},
      {"h\xC3\xA9llo", "", "x", times(6), "h\xC3\xA9llo"},
      {"", "", "new", "", "new"},
      {"same", "same", "same", "", "same"},
      {"x\xE2\x82\xAC"
       "y",
       "\xE2\x82\xAC", "E", "", "xEy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("editing \"" + c.before + "\"");
    ToolFixture fixture;
    const std::string path = fixture.at("f.txt");
    test::write_file(path, c.before);
    const ToolOutcome outcome = edit_file(
        {{"path", "f.txt"}, {"old_text", c.old_text}, {"new_text", c.new_text}}, fixture.context());
    if (c.error.empty()) {
      EXPECT_EQ(outcome, ToolOutcome::success("Edited " + path + "."));
    } else {
      std::string error = c.error;
      // "{path}" is 6 characters long, the length replaced by the file's path.
      error.replace(error.find("{path}"), 6, path);
      EXPECT_EQ(outcome, ToolOutcome::failure(error));
    }
    EXPECT_EQ(test::read_file(path), c.after);
  }
}

// Argument checks come before the folder policy: "/etc/hosts" alone reports the missing
// `old_text`, and only with all three arguments does the outside-folder refusal appear. A file
// with invalid UTF-8 is refused for editing and stays byte for byte the same.
TEST(EditFile, ReportsArgumentsReadingAndPolicyFailures) {
  ToolFixture fixture;
  const std::string bad = std::string("ok \xFF\xFE", 5);
  test::write_file(fixture.at("bad.txt"), bad);
  const Json all = {{"path", "/etc/hosts"}, {"old_text", "a"}, {"new_text", "b"}};
  const std::pair<Json, std::string> cases[] = {
      {{{"path", "bad.txt"}, {"old_text", "ok"}, {"new_text", "no"}},
       "Cannot read " + fixture.at("bad.txt") + ": stream did not contain valid UTF-8"},
      {{{"path", "missing.txt"}, {"old_text", "a"}, {"new_text", "b"}},
       "Cannot read " + fixture.at("missing.txt") + ": No such file or directory (os error 2)"},
      {{{"path", "bad.txt"}, {"old_text", "a"}}, "Missing `new_text`"},
      {{{"path", "/etc/hosts"}}, "Missing `old_text`"},
      {all, "/etc/hosts is outside the selected folder (" + fixture.work() + ")."},
  };
  for (const auto& [args, error] : cases) {
    EXPECT_EQ(edit_file(args, fixture.context()), ToolOutcome::failure(error)) << args.dump();
  }
  EXPECT_EQ(test::read_file(fixture.at("bad.txt")), bad);
}

// Symlinks inside the work folder that point into the home folder are refused by read, list and
// write, and each error names the path as spelled inside the work folder. The refused write must
// not create the link's target.
TEST(FileTools, CannotFollowALinkOutOfTheFolder) {
  ToolFixture fixture;
  const std::string secret = fixture.home() + "/.ssh/id_rsa";
  test::write_file(secret, "PRIVATE KEY");
  fs::create_directory_symlink(fixture.home() + "/.ssh", fixture.at("ssh"));
  fs::create_symlink(fixture.home() + "/.ssh/authorized_keys", fixture.at("keys"));
  const std::string refusal = " is outside the selected folder (" + fixture.work() + ").";
  EXPECT_EQ(read_file({{"path", "ssh/id_rsa"}}, fixture.context()),
            ToolOutcome::failure(fixture.at("ssh/id_rsa") + refusal));
  EXPECT_EQ(list_dir({{"path", "ssh"}}, fixture.context()),
            ToolOutcome::failure(fixture.at("ssh") + refusal));
  EXPECT_EQ(write_file({{"path", "keys"}, {"content", "ssh-ed25519 AAAA"}}, fixture.context()),
            ToolOutcome::failure(fixture.at("keys") + refusal));
  EXPECT_FALSE(fs::exists(fixture.home() + "/.ssh/authorized_keys"));
}

// The data folder is refused with its own message when the selected folder is home and when the
// context has no folder; the session file must keep its content.
TEST(FileTools, CannotReachTheDataFolder) {
  ToolFixture fixture;
  test::write_file(fixture.data_dir() + "/session.json", R"({"token": "secret"})");
  ToolContext at_home = fixture.context();
  at_home.folder = fixture.home();
  const std::string refusal = " is inside the application's own data folder (" +
                              fixture.data_dir() + "), which tools may not access.";
  const std::string session = fixture.data_dir() + "/session.json";
  EXPECT_EQ(read_file({{"path", session}}, at_home), ToolOutcome::failure(session + refusal));
  EXPECT_EQ(list_dir({{"path", fixture.data_dir()}}, at_home),
            ToolOutcome::failure(fixture.data_dir() + refusal));
  EXPECT_EQ(write_file({{"path", session}, {"content", "{}"}}, at_home),
            ToolOutcome::failure(session + refusal));
  EXPECT_EQ(edit_file({{"path", session}, {"old_text", "secret"}, {"new_text", "x"}},
                      fixture.context_without_folder()),
            ToolOutcome::failure(session + refusal));
  EXPECT_EQ(test::read_file(session), R"({"token": "secret"})");

  // The same folder mounted a second time has another name but the same
  // device and inode.
  const std::string mounted = fixture.at("mounted");
  fs::create_directories(mounted);
  // Without permission to mount, the test stops here, after the direct paths have been checked.
  if (::mount(fixture.data_dir().c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "a bind mount is not allowed here; the other spellings were checked";
  // The read happens while the mount is in place; the mount is detached right after, before the
  // result is checked.
  const ToolOutcome through_mount =
      read_file({{"path", "mounted/session.json"}}, fixture.context());
  ::umount2(mounted.c_str(), MNT_DETACH);
  EXPECT_EQ(through_mount, ToolOutcome::failure(fixture.at("mounted/session.json") + refusal));
}

}  // namespace
}  // namespace kw
