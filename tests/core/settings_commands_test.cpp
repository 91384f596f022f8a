/*
 * Drives the settings and workspace commands through a test AppFixture and checks both the reply
 * and what reaches the data folder. Each case calls a command by name with JSON arguments. It then
 * compares the in-memory record from app.state() with what load_settings or load_workspaces reads
 * back from disk. The last test registers commands that throw while holding a Guarded lock. That
 * shows a poisoned record reads as defaults and refuses changes with "state poisoned", while the
 * earlier file stays as it was.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/state_files.h"
#include "support/app_fixture.h"

namespace kw {
namespace {

using test::AppFixture;

TEST(SetSettings, TrimsAndKeepsValuesByTheRules) {
  struct Case {
    Json arguments;
    Settings expected;
  };
  const Settings defaults;
  // Settings take base URL, model and theme in that order. A base URL loses surrounding white
  // space and trailing slashes, is kept even if it is not a URL, and falls back to the default
  // when nothing is left. A model is trimmed only to decide whether it is blank; "veka-3 " keeps
  // its space. A theme is kept as given, and a null model keeps the default.
  const Case cases[] = {
      {Json::object(), defaults},
      {{{"baseUrl", " https://example.test//  "}}, {"https://example.test", "kavri-5", "white"}},
      {{{"baseUrl", "\xE3\x80\x80http://h:8080/\n"}}, {"http://h:8080", "kavri-5", "white"}},
      {{{"baseUrl", "///"}}, defaults},
      {{{"baseUrl", " \t "}}, defaults},
      {{{"baseUrl", "not a url"}}, {"not a url", "kavri-5", "white"}},
      {{{"model", "  "}}, defaults},
      {{{"model", "veka-3 "}}, {DEFAULT_BASE_URL, "veka-3 ", "white"}},
      {{{"theme", " dark"}, {"model", nullptr}}, {DEFAULT_BASE_URL, "kavri-5", " dark"}},
  };
  for (const Case& item : cases) {
    // A fresh fixture per case, so no case starts from another case's saved file.
    AppFixture app;
    const auto result = app.call("set_settings", item.arguments);
    ASSERT_TRUE(result) << result.error();
    // A successful set_settings replies with null.
    EXPECT_EQ(*result, Json(nullptr));
    EXPECT_EQ(app.state().settings.copy(), item.expected) << item.arguments.dump();
    // Written at once, also when nothing changed.
    EXPECT_EQ(load_settings(app.data_dir()), item.expected);
  }
}

TEST(GetSettings, ReportsTheRecordUnderItsFileKeys) {
  AppFixture app;
  ASSERT_TRUE(app.call("set_settings", {{"theme", "midnight"}}));
  // The reply uses the file's snake_case key base_url, not the baseUrl argument name.
  EXPECT_EQ(*app.call("get_settings"),
            Json({{"base_url", DEFAULT_BASE_URL}, {"model", "kavri-5"}, {"theme", "midnight"}}));
}

TEST(SetWorkspace, ChecksTheFolderFirstThenThePage) {
  AppFixture app;
  test::TempDir folder;
  test::write_file(folder / "file.txt", "x");
  struct Case {
    Json arguments;
    Result<Json> expected;
  };
  // The folder is checked before the page: a file path fails as "not a folder" even with the
  // unknown page "chat". Page names are case-sensitive. A missing or null path clears that page,
  // and a valid path is stored exactly as given, trailing slash included. Every successful reply
  // holds both the code and work keys.
  const Case cases[] = {
      {{{"page", "work"}, {"path", folder.path()}},
       Json{{"code", nullptr}, {"work", folder.path()}}},
      {{{"page", "code"}, {"path", folder.path() + "/"}},
       Json{{"code", folder.path() + "/"}, {"work", folder.path()}}},
      {{{"page", "chat"}, {"path", folder.path()}}, fail("Unknown page `chat`")},
      {{{"page", "Work"}}, fail("Unknown page `Work`")},
      {{{"page", "chat"}, {"path", folder / "file.txt"}},
       fail(folder / "file.txt" + " is not a folder.")},
      {{{"page", "work"}, {"path", "/no/such/folder"}}, fail("/no/such/folder is not a folder.")},
      {{{"page", "work"}, {"path", ""}}, fail(" is not a folder.")},
      {{{"page", "code"}, {"path", nullptr}}, Json{{"code", nullptr}, {"work", folder.path()}}},
      {{{"page", "work"}}, Json{{"code", nullptr}, {"work", nullptr}}},
  };
  // All cases share one app, so each reply shows what earlier cases left; the work folder set
  // first stays until the last case clears it.
  for (const Case& item : cases) {
    EXPECT_EQ(app.call("set_workspace", item.arguments), item.expected) << item.arguments.dump();
  }
  // The last case cleared work after code was cleared, so the saved file equals a default
  // Workspaces.
  EXPECT_EQ(load_workspaces(app.data_dir()), Workspaces{});
}

TEST(SetWorkspace, FollowsLinksAndKeepsThePathAsGiven) {
  AppFixture app;
  test::TempDir folder;
  std::filesystem::create_directory(folder / "real");
  std::filesystem::create_directory_symlink(folder / "real", folder / "link");
  // The path runs through the link and a ".." step. It must count as a folder by following the
  // link, yet the reply and the file keep the text unchanged.
  const auto result =
      app.call("set_workspace", {{"page", "code"}, {"path", folder / "link/../link"}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["code"], folder / "link/../link");
  EXPECT_EQ(load_workspaces(app.data_dir()).code, folder / "link/../link");
}

// A command that fails abnormally while holding a lock poisons it; the
// record then reads as its defaults and changes are refused.
TEST(PoisonedState, ReadsFallBackToDefaultsAndChangesFail) {
  // The fixture takes a function that fills the command table. The core commands go in first, so
  // the two throwing commands sit beside them.
  AppFixture app([](CommandTable& table) {
    register_core_commands(table);
    table.add(
        "poison_everything", RunsOn::Main,
        +[](CommandContext& context, const NoArguments&) -> Result<Json> {
          auto settings = context.state.settings.lock();
          (*settings)->theme = "half-written";
          throw std::runtime_error("disk on fire");
        });
    table.add(
        "poison_workspaces", RunsOn::Main,
        +[](CommandContext& context, const NoArguments&) -> Result<Json> {
          // The workspaces lock is taken only so that it is held when the exception leaves.
          auto workspaces = context.state.workspaces.lock();
          throw std::runtime_error("again");
        });
  });
  // Real values are saved before anything is poisoned, so the final file check can show that
  // nothing was written afterwards.
  ASSERT_TRUE(app.call("set_settings", {{"theme", "dark"}}));
  test::TempDir folder;
  ASSERT_TRUE(app.call("set_workspace", {{"page", "work"}, {"path", folder.path()}}));

  // A thrown exception comes back as a failure whose text is "Unexpected failure: " followed by
  // the exception's message.
  EXPECT_EQ(app.call("poison_everything"), fail("Unexpected failure: disk on fire"));
  EXPECT_EQ(app.call("poison_workspaces"), fail("Unexpected failure: again"));

  // Reads of a poisoned record fall back to defaults rather than failing.
  EXPECT_EQ(*app.call("get_settings"), settings_to_json(Settings{}));
  EXPECT_EQ(app.call("set_settings", {{"theme", "white"}}), fail("state poisoned"));
  EXPECT_EQ(*app.call("get_workspaces"), Json({{"code", nullptr}, {"work", nullptr}}));
  EXPECT_EQ(app.call("set_workspace", {{"page", "work"}, {"path", folder.path()}}),
            fail("state poisoned"));
  // The folder check fails before the poisoned lock is tried, so the folder error comes back
  // rather than "state poisoned".
  EXPECT_EQ(app.call("set_workspace", {{"page", "work"}, {"path", "/nowhere"}}),
            fail("/nowhere is not a folder."));
  // Nothing half-changed reached the disk.
  EXPECT_EQ(load_settings(app.data_dir()).theme, "dark");
}

}  // namespace
}  // namespace kw
