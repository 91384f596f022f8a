/*
 * Tests the state-file layer and how it behaves. It covers how load_settings, load_session and
 * load_workspaces turn file contents into records, and how the save functions and write_state_file
 * write pretty, key-sorted JSON with owner-only permissions. It also covers how prepare_data_dir
 * narrows the folder and removes stale temporaries, and how Guarded poisons itself. Several tests
 * use POSIX calls directly: chmod and stat for permission bits, setrlimit with SIGXFSZ ignored to
 * make a write fail part-way, and fork with SIGKILL to leave a real temporary file behind. Each
 * test works in its own TempDir or fixture data folder.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/state_files.h"
#include "support/app_fixture.h"
#include "support/temp_dir.h"

namespace kw {
namespace {

using test::TempDir;

TEST(LoadingRule, SettingsFileContentsGiveTheRecord) {
  const Settings defaults;
  struct Case {
    const char* contents;
    Settings expected;
  };
  // Loading is all or nothing. A missing, empty or unparsable file, a non-object, a wrong type or
  // a null field gives the whole default record. Unknown keys are ignored, and missing keys take
  // their defaults.
  const Case cases[] = {
      {nullptr, defaults},
      {R"({"theme": "midnight"})", {DEFAULT_BASE_URL, "kavri-5", "midnight"}},
      {R"({"base_url": "http://x", "model": "m", "theme": "t", "extra": [1]})",
       {"http://x", "m", "t"}},
      {R"({"base_url": "http://valid", "model": 5})", defaults},  // one wrong type: all defaults
      {R"({"model": null})", defaults},
      {R"([1, 2])", defaults},
      {R"("text")", defaults},
      {R"(null)", defaults},
      {R"({"theme": "dark"} trailing)", defaults},
      {"{\"theme\": \"\xFF\"}", defaults},
      {"", defaults},
  };
  for (const Case& item : cases) {
    TempDir folder;
    // A null contents pointer means no file is written at all.
    if (item.contents)
      test::write_file(folder / SETTINGS_FILE, item.contents);
    EXPECT_EQ(load_settings(folder.path()), item.expected)
        << (item.contents ? item.contents : "(none)");
  }
}

TEST(LoadingRule, SessionAndWorkspacesFileContentsGiveTheRecord) {
  struct SessionCase {
    const char* contents;
    Session expected;
  };
  // Session fields are token, user, guest and a fourth optional field left empty here. The token
  // must be a string or null, and the guest flag a boolean; otherwise the whole record is the
  // default. The user accepts any JSON value, including strings and numbers.
  const SessionCase sessions[] = {
      {R"({"token": "t", "user": {"id": 1}, "guest": false})",
       {"t", Json{{"id", 1}}, false, std::nullopt}},
      {R"({"guest": true})", {std::nullopt, nullptr, true, std::nullopt}},
      {R"({"token": "t", "guest": null})", {}},  // null is not a boolean
      {R"({"token": "t", "guest": "yes"})", {}},
      {R"({"token": 7})", {}},
      {R"({"token": null, "user": "plain string"})",
       {std::nullopt, "plain string", false, std::nullopt}},
      {R"({"user": 42})", {std::nullopt, 42, false, std::nullopt}},
  };
  for (const SessionCase& item : sessions) {
    TempDir folder;
    test::write_file(folder / SESSION_FILE, item.contents);
    EXPECT_EQ(load_session(folder.path()), item.expected) << item.contents;
  }

  struct WorkspacesCase {
    const char* contents;
    Workspaces expected;
  };
  // Each page must hold a string or null, and unknown pages are ignored. Any other type, such as
  // false, empties the whole record.
  const WorkspacesCase workspaces[] = {
      {R"({"work": "/w", "code": null})", {"/w", std::nullopt}},
      {R"({"code": "/c", "chat": "/x"})", {std::nullopt, "/c"}},
      {R"({"work": "/w", "code": false})", {}},
  };
  for (const WorkspacesCase& item : workspaces) {
    TempDir folder;
    test::write_file(folder / WORKSPACES_FILE, item.contents);
    EXPECT_EQ(load_workspaces(folder.path()), item.expected) << item.contents;
  }
}

TEST(StateFiles, SavesArePrettySortedWithoutTrailingNewlineAndDropUnknownKeys) {
  test::AppFixture app;
  test::write_file(app.data_file(SETTINGS_FILE), R"({"theme": "dark", "unknown": 1})");
  test::write_file(app.data_file(SESSION_FILE),
                   R"({"token": "secret", "user": {"b": 1, "a": [2]}})");
  save_settings(app.state());
  save_session(app.state());
  save_workspaces(app.state());
  // Known values are kept and the unknown key is dropped. The session gains a guest flag and an
  // origin field, nested user keys are sorted, and workspaces are written with both pages null.
  // None of the files ends with a newline.
  EXPECT_EQ(test::read_file(app.data_file(SETTINGS_FILE)),
            "{\n  \"base_url\": \"https://kestrova.com\",\n  \"model\": \"kavri-5\",\n"
            "  \"theme\": \"dark\"\n}");
  EXPECT_EQ(test::read_file(app.data_file(SESSION_FILE)),
            "{\n  \"guest\": false,\n  \"origin\": \"https://kestrova.com\",\n"
            "  \"token\": \"secret\",\n  \"user\": {\n    \"a\": [\n"
            "      2\n    ],\n    \"b\": 1\n  }\n}");
  EXPECT_EQ(test::read_file(app.data_file(WORKSPACES_FILE)),
            "{\n  \"code\": null,\n  \"work\": null\n}");
}

TEST(StateFiles, SessionFileIsReadableByTheOwnerAlone) {
  test::AppFixture app;
  // An older, world-readable file is replaced by one with the narrow bits.
  test::write_file(app.data_file(SESSION_FILE), "{}");
  ::chmod(app.data_file(SESSION_FILE).c_str(), 0644);
  save_session(app.state());
  struct stat info {};
  ASSERT_EQ(::stat(app.data_file(SESSION_FILE).c_str(), &info), 0);
  // Masking with 0777 keeps the owner, group and other bits, and only owner read and write may
  // remain.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(StateFiles, DataFolderAndItsParentsAreCreatedOnSave) {
  TempDir root;
  // Three missing folder levels lie below the temporary root.
  const std::string data_dir = root / "a/b/c";
  ASSERT_TRUE(write_state_file(data_dir, "x.json", Json::array()));
  EXPECT_EQ(test::read_file(data_dir + "/x.json"), "[]");
}

// A full disk strikes while the new contents are being written: the old file
// must survive whole and no temporary file may be left behind.
TEST(StateFiles, AFailedWriteLeavesTheOldFileIntact) {
  TempDir folder;
  const std::string old_contents = R"({"kept": true})";
  test::write_file(folder / "conversations.json", old_contents);

  // RLIMIT_FSIZE caps how large this process may make a file. Exceeding it raises SIGXFSZ, which
  // would end the test, so the signal is ignored and the write fails with an error instead.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // A 1000-byte cap against a 5000-character string makes the write fail part-way.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto written =
      write_state_file(folder.path(), "conversations.json", Json(std::string(5000, 'x')));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(written);
  // The error text carries the system's message followed by the error number in the form "(os
  // error N)".
  EXPECT_EQ(written.error(), "File too large (os error 27)");
  EXPECT_EQ(test::read_file(folder / "conversations.json"), old_contents);
  std::size_t files = 0;
  // Counting every entry shows that only the old file remains, so the temporary was removed after
  // the failure.
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

// Masking with 07777 keeps the setuid, setgid and sticky bits too, so any extra bit fails the
// comparison. If stat fails, the failure is reported and the zeroed mode gives 0.
mode_t permission_bits(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(DataFolder, HistoryAndSettingsAreForTheOwnerAlone) {
  TempDir root;
  const std::string data_dir = root / "share/app";
  // A folder created by a save gets mode 0700.
  ASSERT_TRUE(write_state_file(data_dir, CONVERSATIONS_FILE, Json::array()));
  EXPECT_EQ(permission_bits(data_dir), 0700u);
  for (const char* file : {SETTINGS_FILE, WORKSPACES_FILE, CONVERSATIONS_FILE}) {
    // A file written before, open to everyone, is replaced by a private one.
    ::chmod((data_dir + "/" + file).c_str(), 0644);
    ASSERT_TRUE(write_state_file(data_dir, file, Json::object()));
    EXPECT_EQ(permission_bits(data_dir + "/" + file), 0600u) << file;
  }

  // A folder an older version left open to others is narrowed at start.
  ASSERT_EQ(::chmod(data_dir.c_str(), 0755), 0);
  // An existing folder is narrowed to 0700, and a missing one is created with that mode.
  prepare_data_dir(data_dir);
  EXPECT_EQ(permission_bits(data_dir), 0700u);
  const std::string fresh = root / "fresh";
  prepare_data_dir(fresh);
  EXPECT_EQ(permission_bits(fresh), 0700u);
}

TEST(DataFolder, StartRemovesOnlyTheTemporariesOfInterruptedSaves) {
  TempDir folder;
  // Two hours old, so every listed case counts as stale; only the in_progress file below has a
  // fresh time.
  const auto long_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
  struct Case {
    const char* name;
    bool removed;
  };
  // Only names with a leading dot, one of the four state file names, exactly eight lowercase hex
  // digits and a final ".tmp" are removed. Uppercase hex, seven or nine digits, a non-hex letter,
  // a missing dot, another base name or an extra suffix all stay.
  const Case cases[] = {
      {".conversations.json.0a1b2c3d.tmp", true},
      {".settings.json.ffffffff.tmp", true},
      {".session.json.12345678.tmp", true},
      {".workspaces.json.9e8d7c6b.tmp", true},
      // Anything else is not ours to remove, however like ours it looks.
      {".conversations.json.0A1B2C3D.tmp", false},
      {".conversations.json.0a1b2c3.tmp", false},
      {".conversations.json.0a1b2c3de.tmp", false},
      {".conversations.json.0a1b2c3g.tmp", false},
      {"conversations.json.0a1b2c3d.tmp", false},
      {".notes.json.0a1b2c3d.tmp", false},
      {".conversations.json.0a1b2c3d.tmp.bak", false},
      {"conversations.json", false},
      {"other.tmp", false},
  };
  for (const Case& item : cases) {
    test::write_file(folder / item.name, "{}");
    std::filesystem::last_write_time(folder / item.name, long_ago);
  }
  // Another running instance may be in the middle of its save.
  const std::string in_progress = ".conversations.json.aaaabbbb.tmp";
  // Written just now, so its fresh modification time keeps it from being removed.
  test::write_file(folder / in_progress, "{}");
  // A folder or a link that merely bears such a name is left alone.
  std::filesystem::create_directory(folder / ".settings.json.00000000.tmp");
  test::write_file(folder / "target", "kept");
  // The final check reads the link's target, to show it kept its contents.
  std::filesystem::create_symlink(folder / "target", folder / ".session.json.11111111.tmp");

  prepare_data_dir(folder.path());
  for (const Case& item : cases) {
    // A missing file must match exactly the cases marked as removed.
    EXPECT_EQ(!std::filesystem::exists(folder / item.name), item.removed) << item.name;
  }
  EXPECT_TRUE(std::filesystem::exists(folder / in_progress));
  EXPECT_TRUE(std::filesystem::is_directory(folder / ".settings.json.00000000.tmp"));
  EXPECT_TRUE(std::filesystem::is_symlink(folder / ".session.json.11111111.tmp"));
  EXPECT_EQ(test::read_file(folder / "target"), "kept");
}

// Lists the full paths of entries whose last suffix is ".tmp".
std::vector<std::string> temporaries_in(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".tmp")
      found.push_back(entry.path().string());
  }
  return found;
}

// A save killed part-way leaves its temporary file behind; the next start
// must recognise it as ours by the name the writer really gives it.
TEST(DataFolder, ASaveKilledMidWayLeavesNoLitterAfterTheNextStart) {
  TempDir folder;
  // 8 << 20 characters make each write slow enough that its temporary file can be caught while
  // present.
  const Json large(std::string(8 << 20, 'x'));
  std::vector<std::string> left;
  // Up to 20 tries, stopping as soon as a temporary survives a kill.
  for (int attempt = 0; attempt < 20 && left.empty(); ++attempt) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child saves in an endless loop and only SIGKILL ends it, so it never reaches the rest of
    // the test body.
    if (child == 0) {
      for (;;)
        (void)write_state_file(folder.path(), CONVERSATIONS_FILE, large);
    }
    // Polls every millisecond, for up to 5000 rounds, until a temporary appears, and then kills
    // the child at once.
    for (int i = 0; i < 5000 && temporaries_in(folder.path()).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The temporary may have been renamed into place just before the kill, so the folder is listed
    // again after waitpid; an empty list means another try.
    left = temporaries_in(folder.path());
  }
  ASSERT_FALSE(left.empty()) << "no save was caught part-way";
  for (const std::string& path : left) {
    // Aging the leftovers by an hour makes prepare_data_dir treat them as stale rather than as
    // another instance's save in progress.
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  }
  prepare_data_dir(folder.path());
  // This passes only if the writer's real temporary names match the pattern the cleanup removes.
  EXPECT_TRUE(temporaries_in(folder.path()).empty());
}

TEST(StateFiles, SessionSurvivesARestart) {
  test::AppFixture app;
  {
    // The block ends the lock's scope before save_session runs.
    auto session = app.state().session.lock();
    (*session)->token = "tok";
    (*session)->user = Json{{"name", "Ada"}};
  }
  save_session(app.state());
  // After the restart, the session must come back with the saved token and user.
  app.restart();
  auto session = app.state().session.copy();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->token, "tok");
  EXPECT_EQ(session->user, Json({{"name", "Ada"}}));
}

TEST(Guarded, ThrowingWhileHoldingTheLockPoisonsItForGood) {
  Guarded<Settings> settings;
  try {
    // The access object is destroyed while the throw unwinds, and that is what poisons the record.
    auto access = settings.lock();
    (*access)->model = "half-changed";
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  // From here on, both lock() and copy() report failure.
  EXPECT_FALSE(settings.lock());
  EXPECT_FALSE(settings.copy());

  // Leaving normally never poisons, even while another exception is in flight.
  Guarded<Settings> other;
  try {
    // The Probe's destructor takes and releases the lock while an unrelated exception unwinds.
    // Poisoning must therefore depend on an exception leaving the lock's own scope, not merely on
    // one being in flight.
    struct Probe {
      Guarded<Settings>& guarded;
      ~Probe() { (void)guarded.lock(); }  // locks and unlocks during unwinding
    } probe{other};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(other.lock());
}

}  // namespace
}  // namespace kw
