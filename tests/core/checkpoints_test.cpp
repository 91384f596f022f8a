/*
 * Tests Checkpoints, which records a file's content before a tool writes it and can later undo a
 * set of calls. Undo restores the newest call first and refuses, changing nothing, when a file no
 * longer holds what the tool wrote. It puts restored files back when a later restore fails.
 * Records are pruned, oldest first, to a space limit and stored owner-only under hash names.
 * CheckpointFixture pairs a data folder, which holds the records, with a work folder, and change()
 * mimics a write tool by calling keep before writing. The last two tests drive the same store
 * through the undo_tool_calls and store_save app commands.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "core/checkpoints.h"
#include "support/app_fixture.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace kw {
namespace {

namespace fs = std::filesystem;

// A data folder and a working folder, with the checkpoints of the data folder.
class CheckpointFixture {
 public:
  // m_root is declared before m_checkpoints, so the TempDir already exists when data_dir() is
  // called in this initializer list. Swapping the two member declarations would read an unbuilt
  // root.
  explicit CheckpointFixture(std::uint64_t space_limit = CHECKPOINT_SPACE_LIMIT)
      : m_checkpoints(data_dir(), space_limit) {
    fs::create_directories(m_root / "work");
  }

  const std::string& root() const { return m_root.path(); }
  std::string data_dir() const { return m_root / "data"; }
  // For example, at("a.txt") is <root>/work/a.txt.
  std::string at(std::string_view name) const { return m_root / "work" + "/" + std::string(name); }
  Checkpoints& checkpoints() { return m_checkpoints; }

  // What a write tool does: keeps the checkpoint, then writes.
  void change(const std::string& call, const std::string& name, const std::string& after,
              const std::string& conversation = "c1") {
    const std::string path = at(name);
    // before stays empty for a file that does not exist yet, which tells keep that this call
    // creates the file. Undo then deletes that file, as with b.txt in the first test.
    std::optional<std::string> before;
    if (fs::exists(path))
      before = test::read_file(path);
    // ASSERT_TRUE here returns only from change(). The calling test keeps running but is still
    // marked failed, and the file is left unwritten.
    ASSERT_TRUE(m_checkpoints.keep(conversation, call, path, before, after));
    test::write_file(path, after);
  }

  std::size_t record_count() const {
    std::size_t count = 0;
    // Counts only the .checkpoint files, not the folders they sit in.
    for (const auto& entry : fs::recursive_directory_iterator(data_dir() + "/checkpoints"))
      count += entry.path().extension() == ".checkpoint" ? 1 : 0;
    return count;
  }

 private:
  test::TempDir m_root;
  Checkpoints m_checkpoints;
};

TEST(Checkpoints, UndoRestoresThePreviousContent) {
  CheckpointFixture fixture;
  test::write_file(fixture.at("a.txt"), "original");
  fixture.change("call-1", "a.txt", "first");
  fixture.change("call-2", "a.txt", "second");
  fixture.change("call-3", "b.txt", "created");
  ASSERT_EQ(fixture.record_count(), 3u);

  // In any order the ids come, the newest is taken back first.
  EXPECT_TRUE(fixture.checkpoints().undo({"call-1", "call-3", "call-2"}));
  EXPECT_EQ(test::read_file(fixture.at("a.txt")), "original");
  EXPECT_FALSE(fs::exists(fixture.at("b.txt")));
  // Undone records are removed, which is why a second undo of call-1 finds no record.
  EXPECT_EQ(fixture.record_count(), 0u);
  EXPECT_EQ(fixture.checkpoints().undo({"call-1"}).error(),
            "No record of this change is kept (it may have been pruned to save space); nothing "
            "was undone.");
}

TEST(Checkpoints, UndoRefusesAFileChangedSinceAndChangesNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
  };
  // In every case the set touches b.txt, which was changed by hand after edit-b. That includes
  // older-b alone, whose "b1" is also gone. In each case all three files and all four records stay
  // as they were, so every file is checked before any restore begins.
  const Case cases[] = {
      {"the changed file alone", {"edit-b"}},
      {"with others", {"edit-a", "edit-b", "create-c"}},
      {"an older call of the changed file", {"create-c", "older-b"}},
  };
  for (const Case& item : cases) {
    CheckpointFixture fixture;
    test::write_file(fixture.at("a.txt"), "a0");
    test::write_file(fixture.at("b.txt"), "b0");
    fixture.change("older-b", "b.txt", "b1");
    fixture.change("edit-a", "a.txt", "a1");
    fixture.change("edit-b", "b.txt", "b2");
    fixture.change("create-c", "c.txt", "c1");
    test::write_file(fixture.at("b.txt"), "changed by hand");

    const auto undone = fixture.checkpoints().undo(item.ids);
    ASSERT_FALSE(undone) << item.name;
    EXPECT_EQ(undone.error(),
              fixture.at("b.txt") + " has changed since the change was made; nothing was undone.")
        << item.name;
    EXPECT_EQ(test::read_file(fixture.at("a.txt")), "a1") << item.name;
    EXPECT_EQ(test::read_file(fixture.at("b.txt")), "changed by hand") << item.name;
    EXPECT_EQ(test::read_file(fixture.at("c.txt")), "c1") << item.name;
    EXPECT_EQ(fixture.record_count(), 4u) << item.name;
  }
}

TEST(Checkpoints, UndoOfACreatedFileRefusesWhenItWasRemovedOrRecreated) {
  CheckpointFixture fixture;
  fixture.change("create", "new.txt", "made");
  fs::remove(fixture.at("new.txt"));
  // The created file was removed, so undo is refused and the file is not recreated.
  EXPECT_FALSE(fixture.checkpoints().undo({"create"}));
  EXPECT_FALSE(fs::exists(fixture.at("new.txt")));

  // With the created content back in place, undo deletes the file.
  test::write_file(fixture.at("new.txt"), "made");
  EXPECT_TRUE(fixture.checkpoints().undo({"create"}));
  EXPECT_FALSE(fs::exists(fixture.at("new.txt")));
}

TEST(Checkpoints, UndoNeverFollowsALinkPutInSince) {
  CheckpointFixture fixture;
  test::write_file(fixture.at("a.txt"), "old");
  fixture.change("edit", "a.txt", "new");
  // Elsewhere, a file that holds just what the tool wrote.
  test::write_file(fixture.root() + "/elsewhere", "new");
  fs::remove(fixture.at("a.txt"));
  // The link target holds exactly "new", the content the tool wrote, yet undo refuses and the
  // target keeps "new", so the check does not follow the link.
  fs::create_symlink(fixture.root() + "/elsewhere", fixture.at("a.txt"));
  EXPECT_EQ(fixture.checkpoints().undo({"edit"}).error(),
            fixture.at("a.txt") + " has changed since the change was made; nothing was undone.");
  EXPECT_EQ(test::read_file(fixture.root() + "/elsewhere"), "new");
  EXPECT_TRUE(fs::is_symlink(fixture.at("a.txt")));
}

TEST(Checkpoints, AFailingRestorePutsBackWhatWasRestored) {
  CheckpointFixture fixture;
  // SmallDisk mounts a small tmpfs at work/small. Without the privilege the test is skipped.
  test::SmallDisk disk(fixture.at("small"));
  if (!disk.mounted())
    GTEST_SKIP() << "mounting a small tmpfs is not allowed here (needs root or CAP_SYS_ADMIN)";
  const std::string large(40000, 'b');
  test::write_file(fixture.at("a.txt"), "a0");
  test::write_file(fixture.at("small/b.txt"), large);
  fixture.change("edit-b", "small/b.txt", "b1");
  fixture.change("edit-a", "a.txt", "a1");
  // The newest (a.txt) is restored first; b.txt's old content then no longer
  // fits on its disk.
  test::write_file(fixture.at("small/filler"), std::string(40000, 'f'));
  // a.txt is restored to "a0" first. Restoring b.txt's 40000 bytes then fails with error 28, so
  // a.txt goes back to "a1" and both records remain.
  const auto undone = fixture.checkpoints().undo({"edit-a", "edit-b"});
  ASSERT_FALSE(undone);
  EXPECT_EQ(undone.error(), "Cannot restore " + fixture.at("small/b.txt") +
                                ": No space left on device (os error 28); nothing was undone.");
  EXPECT_EQ(test::read_file(fixture.at("a.txt")), "a1");
  EXPECT_EQ(test::read_file(fixture.at("small/b.txt")), "b1");
  EXPECT_EQ(fixture.record_count(), 2u);
}

TEST(Checkpoints, PruningKeepsTheNewest) {
  // Room for about three records of this size.
  const std::string content(1000, 'x');
  // With a 4000-byte limit and 1000-byte previous contents, six keeps leave the three newest
  // records, call-3 to call-5. call-2's record was pruned, so its undo fails and f2 stays "new".
  CheckpointFixture fixture(4000);
  for (int call = 0; call < 6; ++call) {
    test::write_file(fixture.at("f" + std::to_string(call)), content);
    fixture.change("call-" + std::to_string(call), "f" + std::to_string(call), "new");
  }
  EXPECT_EQ(fixture.record_count(), 3u);
  EXPECT_FALSE(fixture.checkpoints().undo({"call-2"}));
  EXPECT_TRUE(fixture.checkpoints().undo({"call-3", "call-4", "call-5"}));
  EXPECT_EQ(test::read_file(fixture.at("f5")), content);
  EXPECT_EQ(test::read_file(fixture.at("f2")), "new");

  // A previous content larger than the whole space is not kept at all.
  test::write_file(fixture.at("big"), std::string(4000, 'b'));
  // The content here equals the 4000-byte limit rather than exceeding it, and keep still returns
  // false.
  EXPECT_FALSE(
      fixture.checkpoints().keep("c1", "big", fixture.at("big"), std::string(4000, 'b'), "x"));
}

TEST(Checkpoints, FoldersAndRecordsAreForTheOwnerAlone) {
  CheckpointFixture fixture;
  // umask 0 and a checkpoints folder opened to 0777 set up the loosest starting point. The checks
  // below show that keep tightens that folder and creates its own entries owner-only anyway.
  const mode_t old_mask = ::umask(0);
  fs::create_directories(fixture.data_dir() + "/checkpoints");
  fs::permissions(fixture.data_dir() + "/checkpoints", fs::perms::all);
  test::write_file(fixture.at("a.txt"), "a");
  fixture.change("call", "a.txt", "b");
  ::umask(old_mask);

  const auto mode_of = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
  };
  const fs::path root = fixture.data_dir() + "/checkpoints";
  EXPECT_EQ(mode_of(fixture.data_dir()), 0700u);
  EXPECT_EQ(mode_of(root), 0700u);
  std::size_t seen = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Folders must be 0700 and records 0600.
    EXPECT_EQ(mode_of(entry.path()), entry.is_directory() ? 0700u : 0600u) << entry.path();
    // Named by hashes, never by the ids that came from outside.
    EXPECT_TRUE(std::regex_match(entry.path().filename().string(),
                                 std::regex("[0-9a-f]{64}(\\.checkpoint)?")))
        << entry.path();
    ++seen;
  }
  // One conversation folder and one record.
  EXPECT_EQ(seen, 2u);
}

TEST(Checkpoints, HostileIdsStayInsideTheirFolder) {
  CheckpointFixture fixture;
  test::write_file(fixture.at("a.txt"), "a");
  // Both the call id and the conversation carry "../" steps. Only two regular files exist under
  // the root afterwards, so nothing was written outside data/checkpoints, and undo by the same raw
  // id still finds the record.
  fixture.change("../../../escape", "a.txt", "b", "../../x");
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(fixture.root())) {
    if (entry.is_regular_file())
      files.push_back(fs::relative(entry.path(), fixture.root()).string());
  }
  ASSERT_EQ(files.size(), 2u);
  std::sort(files.begin(), files.end());
  // After sorting, "data/..." comes before "work/...", so files[0] is the record.
  EXPECT_EQ(files[1], "work/a.txt");
  EXPECT_TRUE(files[0].starts_with("data/checkpoints/")) << files[0];
  EXPECT_TRUE(fixture.checkpoints().undo({"../../../escape"}));
  EXPECT_EQ(test::read_file(fixture.at("a.txt")), "a");
}

// The command replies null on success and the refusal text as its error.
TEST(UndoToolCalls, RepliesNullOrTheErrorText) {
  test::AppFixture app;
  test::TempDir work;
  const std::string path = work / "a.txt";
  test::write_file(path, "old");
  // app.state().checkpoints is the store the command reads, so records kept here can be undone
  // through app.call.
  ASSERT_TRUE(app.state().checkpoints.keep("c1", "t1", path, std::string("old"), "new"));
  test::write_file(path, "new");

  test::write_file(path, "edited by hand");
  EXPECT_EQ(
      app.call("undo_tool_calls", {{"ids", {"t1"}}}),
      Result<Json>(fail(path + " has changed since the change was made; nothing was undone.")));
  test::write_file(path, "new");
  EXPECT_EQ(app.call("undo_tool_calls", {{"ids", {"t1"}}}), Json(nullptr));
  EXPECT_EQ(test::read_file(path), "old");
  // A missing "ids" key is an argument error.
  EXPECT_FALSE(app.call("undo_tool_calls", Json::object()));
  // An empty list succeeds without undoing anything.
  EXPECT_EQ(app.call("undo_tool_calls", {{"ids", Json::array()}}), Json(nullptr));
}

// c2 was in the earlier saved list and is absent from the later one, and it loses its checkpoints.
// c3, which was never in a saved list, keeps its.
TEST(StoreSave, DeletingAConversationDeletesItsCheckpoints) {
  test::AppFixture app;
  test::TempDir work;
  const auto keep = [&](const std::string& conversation, const std::string& call) {
    const std::string path = work / call;
    test::write_file(path, "new");
    ASSERT_TRUE(app.state().checkpoints.keep(conversation, call, path, std::string("old"), "new"));
  };
  const auto save = [&](const std::vector<std::string>& ids) {
    Json list = Json::array();
    for (const std::string& id : ids)
      list.push_back({{"id", id}, {"title", "t"}});
    ASSERT_EQ(app.call("store_save", {{"data", list}}), Json(nullptr));
  };
  keep("c1", "t1");
  keep("c2", "t2");
  save({"c1", "c2"});
  // c3 is too new to be in a saved list yet: its checkpoint must survive.
  keep("c3", "t3");
  save({"c1"});
  // t2's record was deleted, so undo fails and the file keeps "new".
  EXPECT_FALSE(app.call("undo_tool_calls", {{"ids", {"t2"}}}));
  EXPECT_EQ(test::read_file(work / "t2"), "new");
  EXPECT_EQ(app.call("undo_tool_calls", {{"ids", {"t1", "t3"}}}), Json(nullptr));
  EXPECT_EQ(test::read_file(work / "t3"), "old");

  // A list that is not an array says nothing about deletions.
  keep("c1", "t4");
  ASSERT_EQ(app.call("store_save", {{"data", {{"odd", true}}}}), Json(nullptr));
  // c1 is absent from this object, yet its record t4 is still there to undo.
  EXPECT_EQ(app.call("undo_tool_calls", {{"ids", {"t4"}}}), Json(nullptr));
}

}  // namespace
}  // namespace kw
