/*
 * Tests list_folder and read_text_file, both directly and through the app commands of the same
 * names. The listing tests cover which entries a listing skips, how it sorts, the 500-entry cap
 * and error texts that carry the system error. The preview tests cover the byte limit, binary
 * detection, the refusal of non-regular files and the refusal of any path that leads into the
 * application's data folder.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/folder_browsing.h"
#include "support/app_fixture.h"

namespace kw {
namespace {

using test::TempDir;

// Returns the names in listing order.
std::vector<std::string> names_of(const Json& listing) {
  std::vector<std::string> names;
  for (const Json& entry : listing)
    names.push_back(entry["name"].get<std::string>());
  return names;
}

TEST(ListFolder, SkipsHiddenAndBuildFoldersAndSortsFoldersFirst) {
  test::AppFixture app;
  TempDir folder;
  for (const char* file :
       {"c.txt", "a.txt", "B.txt", ".env", "node_modules2", "\xC3\x89t\xC3\xA9.md", "zeta"}) {
    test::write_file(folder / file, "x");
  }
  for (const char* dir : {"z", "target", "node_modules", ".github", "Target", "Apple"}) {
    std::filesystem::create_directory(folder / dir);
  }
  std::filesystem::create_directory_symlink(folder / "z", folder / "link-to-dir");

  const auto listing = app.call("list_folder", {{"path", folder.path()}});
  ASSERT_TRUE(listing) << listing.error();
  // Hidden names such as ".env" and ".github" are dropped, as are the folders "target" and
  // "node_modules". "Target" and the file "node_modules2" stay, because they differ. Folders come
  // first, then files, each group ordered without regard to case (a.txt, B.txt, c.txt).
  EXPECT_EQ(names_of(*listing), (std::vector<std::string>{"Apple", "Target", "z", "a.txt", "B.txt",
                                                          "c.txt", "link-to-dir", "node_modules2",
                                                          "zeta", "\xC3\x89t\xC3\xA9.md"}));
  const Json& first = (*listing)[0];
  EXPECT_EQ(first, Json({{"dir", true}, {"name", "Apple"}, {"path", folder / "Apple"}}));
  // Index 6 is link-to-dir, listed with the files.
  EXPECT_EQ((*listing)[6]["dir"], false);  // a link, even to a folder

  // A path that ends with a slash gets no second one.
  const auto with_slash = app.call("list_folder", {{"path", folder.path() + "/"}});
  // A trailing slash on the input still gives folder/Apple.
  EXPECT_EQ((*with_slash)[0]["path"], folder / "Apple");
}

TEST(ListFolder, NamesEqualWhenLowerCasedKeepTheSystemOrder) {
  TempDir folder;
  for (const char* file : {"readme", "README", "ReadMe"})
    test::write_file(folder / file, "x");
  std::vector<std::string> delivered;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    delivered.push_back(entry.path().filename().string());
  }
  const auto listing = list_folder(folder.path());
  ASSERT_TRUE(listing);
  std::vector<std::string> names;
  for (const FolderEntry& entry : *listing)
    names.push_back(entry.name);
  // Names that compare equal in lower case keep the order directory_iterator delivered them in.
  EXPECT_EQ(names, delivered);
}

TEST(ListFolder, ReturnsAtMost500EntriesSorted) {
  TempDir folder;
  for (int i = 0; i < 600; ++i)
    test::write_file(folder / ("f" + std::to_string(1000 + i)), "");
  const auto listing = list_folder(folder.path());
  ASSERT_TRUE(listing);
  // 600 files go in, f1000 to f1599, and 500 sorted entries come out.
  ASSERT_EQ(listing->size(), 500u);
  EXPECT_TRUE(
      std::is_sorted(listing->begin(), listing->end(),
                     [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; }));
}

TEST(ListFolder, EmptyAndFailingFolders) {
  TempDir folder;
  std::filesystem::create_directory(folder / "only-hidden");
  test::write_file(folder / "only-hidden/.x", "");
  std::filesystem::create_directory(folder / "only-hidden/target");
  // A folder whose entries are all skipped gives an empty listing, not an error.
  EXPECT_EQ(list_folder(folder / "only-hidden")->size(), 0u);

  test::write_file(folder / "file", "x");
  EXPECT_EQ(list_folder(folder / "file").error(),
            "Cannot open " + folder / "file" + ": Not a directory (os error 20)");
  EXPECT_EQ(list_folder(folder / "missing").error(),
            "Cannot open " + folder / "missing" + ": No such file or directory (os error 2)");
  // A path with an embedded NUL is rejected with this message, and the message keeps the NUL in
  // the path it quotes.
  EXPECT_EQ(list_folder(std::string("a\0b", 3)).error(),
            std::string("Cannot open a") + '\0' + "b: file name contained an unexpected NUL byte");
}

TEST(ReadTextFile, LimitsAndBinarySniffing) {
  TempDir folder;
  struct Case {
    std::string name;
    std::string contents;
    TextFilePreview expected;
  };
  // A NUL at index 1023 marks the file binary with empty content. A NUL at 1024 lies past what is
  // checked, so the file comes back as text with the NUL kept.
  std::string zero_at_1023(2000, 'a');
  zero_at_1023[1023] = '\0';
  std::string zero_at_1024(2000, 'a');
  zero_at_1024[1024] = '\0';
  // PREVIEW_BYTE_LIMIT - 1 bytes followed by a three-byte character puts the limit just after the
  // character's first byte.
  std::string cut_character(PREVIEW_BYTE_LIMIT - 1, 'x');
  cut_character += "\xE6\x9D\xB1";  // the limit falls inside this character
  // Exactly the limit is not truncated, and one byte more is. The cut partial character and the
  // lone byte in "latin1" both come back as the same three-byte sequence. A NUL in the first ten
  // bytes makes a file binary with truncated false, even when it is twice the limit long.
  const Case cases[] = {
      {"empty", "", {"", false, false}},
      {"zero-1023", zero_at_1023, {"", true, false}},
      {"zero-1024", zero_at_1024, {zero_at_1024, false, false}},
      {"exact",
       std::string(PREVIEW_BYTE_LIMIT, 'y'),
       {std::string(PREVIEW_BYTE_LIMIT, 'y'), false, false}},
      {"longer",
       std::string(PREVIEW_BYTE_LIMIT + 1, 'y'),
       {std::string(PREVIEW_BYTE_LIMIT, 'y'), false, true}},
      {"cut",
       cut_character,
       {std::string(PREVIEW_BYTE_LIMIT - 1, 'x') + "\xEF\xBF\xBD", false, true}},
      {"latin1", "caf\xE9", {"caf\xEF\xBF\xBD", false, false}},
      {"binary-long",
       std::string(10, '\0') + std::string(PREVIEW_BYTE_LIMIT * 2, 'z'),
       {"", true, false}},
  };
  for (const Case& item : cases) {
    test::write_file(folder / item.name, item.contents);
    const auto preview = read_text_file(folder / item.name);
    ASSERT_TRUE(preview) << item.name;
    EXPECT_EQ(preview->content, item.expected.content) << item.name;
    EXPECT_EQ(preview->binary, item.expected.binary) << item.name;
    EXPECT_EQ(preview->truncated, item.expected.truncated) << item.name;
  }
}

TEST(ReadTextFile, FailuresNameThePathAndTheSystemError) {
  test::AppFixture app;
  TempDir folder;
  // A folder passed as a file gives error 21. A success reply carries binary, content and
  // truncated.
  EXPECT_EQ(app.call("read_text_file", {{"path", folder.path()}}),
            fail("Cannot read " + folder.path() + ": Is a directory (os error 21)"));
  EXPECT_EQ(app.call("read_text_file", {{"path", folder / "nope"}}),
            fail("Cannot read " + folder / "nope" + ": No such file or directory (os error 2)"));
  test::write_file(folder / "ok.txt", "hello");
  EXPECT_EQ(app.call("read_text_file", {{"path", folder / "ok.txt"}}),
            Json({{"binary", false}, {"content", "hello"}, {"truncated", false}}));
}

// Opening a named pipe nobody writes to used to hold the worker in `open` for
// ever, and quitting then waited on that worker; now only regular files are
// read. Should the read wait after all, a writer that comes and goes after
// five seconds releases it, so the fault shows as a failed expectation
// instead of a hung test run.
TEST(ReadTextFile, ANamedPipeIsRefusedAndQuittingDoesNotWait) {
  TempDir folder;
  const std::string fifo = folder / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> rescued = false;
  // Waits 100 × 50 ms, checking for stop each time, before it opens a writer.
  std::jthread rescue([&](std::stop_token stop) {
    for (int waited = 0; waited < 100; ++waited) {
      if (stop.stop_requested())
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0)
      ::close(writer);
    rescued = true;
  });
  {
    test::AppFixture app;
    // The pipe is refused by its type with this message.
    EXPECT_EQ(app.call("read_text_file", {{"path", fifo}}),
              fail("Cannot read " + fifo +
                   ": not a regular file (a named pipe, device or socket), which cannot be read"));
  }  // the app's workers are joined here, as when the window closes
  // Ends the rescue thread's wait early when the call has already returned.
  rescue.request_stop();
  rescue.join();
  // rescued stays false only if the call returned and the app shut down before the five-second
  // writer.
  EXPECT_FALSE(rescued) << "read_text_file waited for a writer";
}

// The data folder holds the session token. However the page names it (a
// link, a detour through "..", another mount of the same folder), the page's
// commands do not open it; a sibling whose name merely starts the same is
// fine.
TEST(FolderBrowsing, TheDataFolderStaysClosedHoweverItIsNamed) {
  test::AppFixture app;
  TempDir elsewhere;
  const std::string data = app.data_dir();
  test::write_file(data + "/session.json", "{\"token\": \"secret\"}");
  test::write_file(data + "-old/notes.txt", "fine");
  std::filesystem::create_directory_symlink(data, elsewhere / "link");
  const std::string mounted = elsewhere / "mounted";
  std::filesystem::create_directory(mounted);
  // A bind mount needs privilege. Without it only the other spellings are checked.
  const bool bound = ::mount(data.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) == 0;

  const auto refused = [&](const std::string& verb, const std::string& path) {
    return fail(verb + " " + path + ": it is inside the application's own data folder (" + data +
                ")");
  };
  std::vector<std::string> folders = {
      data, elsewhere / "link", data + "/../" + std::filesystem::path(data).filename().string()};
  if (bound)
    folders.push_back(mounted);
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(app.call("list_folder", {{"path", folder}}), refused("Cannot open", folder));
    EXPECT_EQ(app.call("read_text_file", {{"path", folder + "/session.json"}}),
              refused("Cannot read", folder + "/session.json"));
  }
  // data-old shares its name's start with the data folder but is read normally, so the check is
  // not a plain string-prefix match.
  EXPECT_EQ(app.call("read_text_file", {{"path", data + "-old/notes.txt"}}),
            Json({{"binary", false}, {"content", "fine"}, {"truncated", false}}));
  // The mount is detached and data-old removed before any skip, so both are cleaned up either way.
  if (bound)
    ::umount2(mounted.c_str(), MNT_DETACH);
  std::filesystem::remove_all(data + "-old");
  if (!bound)
    GTEST_SKIP() << "a bind mount is not allowed here; the other spellings were checked";
}

}  // namespace
}  // namespace kw
