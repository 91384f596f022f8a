/*
 * Tests the path policy that decides which paths tools may touch: lexical normalization,
 * whole-component containment, resolution of a raw tool path against a working folder or the home
 * folder, refusal of links and of the application's data folder, and opening a file beneath a
 * folder. Most tests build a scratch tree with ToolFixture, then pass raw paths through
 * expect_resolves, which checks either the resolved path or the exact error text. outside_folder
 * and outside_home build those error texts so the expectations follow the message wording.
 * without_any_home forks a child under another uid so the home lookup can be made to fail.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/files.h"
#include "support/printers.h"
#include "tool_fixture.h"
#include "tools/path_policy.h"

namespace kw {
namespace {

namespace fs = std::filesystem;
using test::ToolFixture;

// Expected outcome of one policy call: the path, or the error text.
struct Expected {
  // Holds the resolved path when is_error is false, and the exact error message when it is true.
  std::string value;
  bool is_error = false;
};
// allowed and refused keep the case tables short; the flag they set tells expect_resolves which
// side of the result to compare.
Expected allowed(std::string path) {
  return {std::move(path), false};
}
Expected refused(std::string text) {
  return {std::move(text), true};
}

// data_dir defaults to empty, so tests that do not set it pass an empty data folder to
// resolve_tool_path.
void expect_resolves(const std::optional<std::string>& folder, std::string_view raw,
                     const Expected& expected, std::string_view data_dir = {}) {
  // The policy is called once per case; both branches below only inspect this one result.
  const auto result = resolve_tool_path(folder, raw, data_dir);
  // The case tables give no row names, so this trace tags every failure inside the loops with the
  // raw path that caused it.
  SCOPED_TRACE("raw path \"" + std::string(raw) + "\"");
  if (expected.is_error) {
    // The streamed text runs only when the assertion fails, that is when result holds a path, so
    // dereferencing it here is valid; ASSERT then returns before error() is read.
    ASSERT_FALSE(result) << "resolved to " << *result;
    EXPECT_EQ(result.error(), expected.value);
  } else {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, expected.value);
  }
}

// The folder is quoted exactly as passed, so a folder given with a trailing slash shows that slash
// in the message.
std::string outside_folder(const std::string& path, const std::string& folder) {
  return path + " is outside the selected folder (" + folder + ").";
}
std::string outside_home(const std::string& path) {
  return path + " is outside your home folder. Pick a working folder to grant access.";
}

// Each pair is input and expected output; ".." above the root stays at the root ("/a/b/../../.."
// gives "/"), a relative path drops a ".." it cannot undo ("a/../../b" gives "b"), and "link" is
// removed by ".." without looking at the disk.
TEST(NormalizePath, IsLexical) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/./b//c/", "/a/b/c"}, {"/a/b/../../..", "/"},   {"/../x", "/x"}, {"/", "/"},
      {"a/../../b", "b"},       {"/a/link/../b", "/a/b"},
  };
  for (const auto& [path, normalized] : cases)
    EXPECT_EQ(normalize_path(path), normalized) << path;
}

// Containment works on whole components: "/Users/me/work2/a" shares the string prefix of
// "/Users/me/work" yet is outside, a trailing slash on the parent is ignored, and a relative path
// is not within an absolute one.
TEST(LiesWithin, ComparesWholeComponents) {
  EXPECT_TRUE(lies_within("/Users/me/work", "/Users/me/work"));
  EXPECT_TRUE(lies_within("/Users/me/work/a/b", "/Users/me/work/"));
  EXPECT_TRUE(lies_within("/anything", "/"));
  EXPECT_FALSE(lies_within("/Users/me/work2/a", "/Users/me/work"));
  EXPECT_FALSE(lies_within("/Users/me", "/Users/me/work"));
  EXPECT_FALSE(lies_within("Users/me/work", "/Users/me/work"));
}

// Relative paths are joined to the folder and normalized; surrounding whitespace, including
// non-ASCII spaces, is trimmed; "~" expands only as "~/" at the start, so "~" and "~src" are plain
// names under the folder; an invalid byte passes through unchanged.
TEST(ResolveToolPath, WithAFolderFollowsTheLexicalRules) {
  ToolFixture fixture;
  const std::string work = fixture.work();
  const std::string home = fixture.home();
  fs::create_directories(fixture.at("src"));
  const std::pair<std::string, Expected> cases[] = {
      {"src/../../x", refused(outside_folder(home + "/x", work))},
      {"./src//a.txt", allowed(work + "/src/a.txt")},
      {"", allowed(work)},
      {".", allowed(work)},
      {" \t src/a.txt\n", allowed(work + "/src/a.txt")},
      {"\xE2\x80\x83src\xE3\x80\x80", allowed(work + "/src")},  // em space, ideographic space
      {home + "/work2/a", refused(outside_folder(home + "/work2/a", work))},
      {work + "/../work/b", allowed(work + "/b")},
      {"~", allowed(work + "/~")},
      {"~src", allowed(work + "/~src")},
      {"~/work/a", allowed(work + "/a")},
      {"~/other", refused(outside_folder(home + "/other", work))},
      {"~/", refused(outside_folder(home, work))},
      {"~//etc/hosts", refused(outside_folder("/etc/hosts", work))},
      {"/", refused(outside_folder("/", work))},
      {"a\xFF"
       "b",
       allowed(work + "/a\xFF"
                      "b")},
  };
  // Every row uses the same folder, work, which sits inside home.
  for (const auto& [raw, expected] : cases)
    expect_resolves(work, raw, expected);
  // The folder is used as stored; a trailing separator changes nothing but the message.
  expect_resolves(work + "/", "a", allowed(work + "/a"));
  // ".." from work lands on home, which is outside, and the message quotes the folder with its
  // trailing slash.
  expect_resolves(work + "/", "..", refused(outside_folder(home, work + "/")));
}

// The folder is given through a directory link; a raw path spelled through the link's target is
// still accepted and returned as spelled.
TEST(ResolveToolPath, AcceptsTheFolderThroughItsCanonicalForm) {
  ToolFixture fixture;
  // root/tmp is a link to root/private/tmp, as /tmp is on some systems.
  fs::create_directories(fixture.root() + "/private/tmp/w");
  fs::create_directory_symlink("private/tmp", fixture.root() + "/tmp");
  const std::string linked = fixture.root() + "/tmp/w";
  const std::string canonical = fixture.root() + "/private/tmp/w";
  expect_resolves(linked, "a", allowed(linked + "/a"));
  expect_resolves(linked, canonical + "/a", allowed(canonical + "/a"));
  // A sibling of the canonical folder is refused, and the message names the folder in its linked
  // form.
  expect_resolves(linked, fixture.root() + "/private/tmp/w2",
                  refused(outside_folder(fixture.root() + "/private/tmp/w2", linked)));
  // A folder that does not exist yet is compared as stored.
  expect_resolves(fixture.root() + "/tmp/new", "a", allowed(fixture.root() + "/tmp/new/a"));
}

// With no folder only absolute or "~/" paths are considered; home is the boundary, and the message
// shows the normalized path, as in the ".." row that lands on root/etc/hosts.
TEST(ResolveToolPath, WithoutAFolderAllowsAbsolutePathsInsideHome) {
  ToolFixture fixture;
  const std::string home = fixture.home();
  const std::pair<std::string, Expected> cases[] = {
      {"~/x", allowed(home + "/x")},
      {home + "/a/./b", allowed(home + "/a/b")},
      {home, allowed(home)},
      {home + "/../../etc/hosts", refused(outside_home(fixture.root() + "/etc/hosts"))},
      {"/etc/hosts", refused(outside_home("/etc/hosts"))},
      {home + "2/x", refused(outside_home(home + "2/x"))},
      {"relative/x", refused(NO_FOLDER_TEXT)},
      {"", refused(NO_FOLDER_TEXT)},
      {"~", refused(NO_FOLDER_TEXT)},
  };
  for (const auto& [raw, expected] : cases)
    expect_resolves(std::nullopt, raw, expected);
}

// HOME is set empty for this test only; home_folder must still find a non-empty home, and "~/x"
// must resolve beneath it after normalization.
TEST(ResolveToolPath, FallsBackToTheAccountDatabaseForHome) {
  ToolFixture fixture;
  test::ScopedEnvironment empty_home("HOME", "");
  const auto home = home_folder();
  ASSERT_TRUE(home.has_value());
  EXPECT_NE(*home, "");
  expect_resolves(std::nullopt, "~/x", allowed(normalize_path(*home + "/x")));
}

// Runs `probe` in a child process whose user has no entry in the account
// database and no HOME, and gives back what it returned.
std::string without_any_home(const std::function<std::string()>& probe) {
  // The pipe carries the probe's answer from the child back to the parent, since the child's
  // memory is separate after fork.
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0)
    return "pipe failed";
  const pid_t child = ::fork();
  // Child side: it closes its read end, drops HOME and switches to uid 54321 before probing; _exit
  // ends the child without running the parent's exit handlers.
  if (child == 0) {
    ::close(pipe_ends[0]);
    ::unsetenv("HOME");
    // setuid needs root, which is why the calling test skips otherwise; on failure the probe is
    // skipped and "setuid failed" becomes the answer.
    std::string answer = ::setuid(54321) == 0 ? probe() : "setuid failed";
    [[maybe_unused]] auto written = ::write(pipe_ends[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string answer;
  char buffer[4096];
  // read returns 0 only once every write end is closed; the parent closed its own copy above, so
  // the loop ends when the child exits.
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_ends[0]);
  ::waitpid(child, nullptr, 0);
  // An empty string here means the child wrote nothing, which the caller's comparison then
  // rejects.
  return answer;
}

// Expected: home_folder finds none; "~/x" and "/tmp/x" without a folder both need home as the
// boundary and fail; with folder "/w", "~/x" still needs home, while "x" resolves to "/w/x";
// relative without a folder reports NO_FOLDER_TEXT before home is needed.
TEST(ResolveToolPath, ReportsAMissingHomeFolder) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to become a user without an account entry";
  const auto describe = [](const Result<std::string>& result) {
    return result ? "ok " + *result : "error " + result.error();
  };
  // All probes run in one child and are joined with "|", so a single fork checks every case in
  // order.
  const std::string answers = without_any_home([&] {
    return std::string(home_folder() ? "home" : "none") + "|" +
           describe(resolve_tool_path(std::nullopt, "~/x", {})) + "|" +
           describe(resolve_tool_path(std::nullopt, "/tmp/x", {})) + "|" +
           describe(resolve_tool_path(std::string("/w"), "~/x", {})) + "|" +
           describe(resolve_tool_path(std::string("/w"), "x", {})) + "|" +
           describe(resolve_tool_path(std::nullopt, "x", {}));
  });
  EXPECT_EQ(answers, std::string("none|error No home directory|error No home directory|") +
                         "error No home directory|ok /w/x|error " + NO_FOLDER_TEXT);
}

// Each link leads somewhere different; the policy must follow links on disk, not only compare the
// text of the path.
TEST(ResolveToolPath, RefusesLinksThatLeadOutOfTheFolder) {
  ToolFixture fixture;
  const std::string work = fixture.work();
  const std::string home = fixture.home();
  fs::create_directories(fixture.at("src"));
  fs::create_directories(home + "/.ssh");
  fs::create_directories(home + "/work2");
  fs::create_directory_symlink("/", fixture.at("root"));
  fs::create_directory_symlink(home + "/.ssh", fixture.at("ssh"));
  fs::create_directory_symlink("src", fixture.at("inner"));
  // "up" points at the folder's parent, so "up/work/a" comes back inside and is allowed while
  // "up/work2/a" is refused.
  fs::create_directory_symlink("..", fixture.at("up"));
  // The target does not exist; it is still refused because writing through the link would create a
  // file outside.
  fs::create_symlink(fixture.root() + "/outside/new.txt", fixture.at("dangling"));
  fs::create_symlink("hop", fixture.at("chain"));
  fs::create_symlink("../work2", fixture.at("hop"));
  // The two links point at each other; the loop is refused rather than being followed.
  fs::create_symlink("loop-b", fixture.at("loop-a"));
  fs::create_symlink("loop-a", fixture.at("loop-b"));
  // The target passes through a directory that does not exist and then climbs out with "..".
  fs::create_symlink("src/missing/../../../work2", fixture.at("through-missing"));

  // The message quotes the raw path joined to the folder, not where the link leads.
  const auto refused_at = [&](const std::string& relative) {
    return refused(outside_folder(work + "/" + relative, work));
  };
  const std::pair<std::string, Expected> cases[] = {
      {"root/etc/hosts", refused_at("root/etc/hosts")},
      {"root", refused_at("root")},
      {"ssh/id_rsa", refused_at("ssh/id_rsa")},
      {"ssh", refused_at("ssh")},
      {"dangling", refused_at("dangling")},  // a write would land outside
      {"chain/a", refused_at("chain/a")},
      {"up/work2/a", refused_at("up/work2/a")},
      {"loop-a", refused_at("loop-a")},
      {"through-missing/x", refused_at("through-missing/x")},
      // Links that stay inside keep working.
      {"inner/a.txt", allowed(work + "/inner/a.txt")},
      {"inner", allowed(work + "/inner")},
      {"up/work/a", allowed(work + "/up/work/a")},
      {"new/folder/file", allowed(work + "/new/folder/file")},
      // Lexically ".." undoes the link's name, so the link is never followed.
      {"root/../src", allowed(work + "/src")},
  };
  // Rows for "new/folder/file" show that paths not yet on disk inside the folder are allowed.
  for (const auto& [raw, expected] : cases)
    expect_resolves(work, raw, expected);

  // Without a folder the same check runs against the home folder.
  fs::create_directory_symlink("/etc", home + "/etc-link");
  // Without a folder the same link check applies with home as the boundary; "~/work/inner/a"
  // follows inner to src, stays in home and is returned in its lexical form.
  expect_resolves(std::nullopt, "~/etc-link/hosts",
                  refused(outside_home(home + "/etc-link/hosts")));
  expect_resolves(std::nullopt, "~/work/inner/a", allowed(work + "/inner/a"));
}

// The third argument of resolve_tool_path names the data folder; it is refused even when it lies
// inside the working folder.
TEST(ResolveToolPath, NeverReachesIntoTheDataFolder) {
  ToolFixture fixture;
  const std::string home = fixture.home();
  const std::string data = fixture.data_dir();
  const auto inside = [&](const std::string& path, const std::string& named = {}) {
    return refused(path + " is inside the application's own data folder (" +
                   (named.empty() ? data : named) + "), which tools may not access.");
  };
  // Home as the working folder, the data folder inside it.
  expect_resolves(home, ".local/share/com.kestrova.work/session.json",
                  inside(data + "/session.json"), data);
  expect_resolves(home, data, inside(data), data);
  // The data folder's parent is still allowed; only the data folder and what lies under it are
  // refused.
  expect_resolves(home, ".local/share", allowed(home + "/.local/share"), data);
  // Reached through a link inside the folder.
  fs::create_directory_symlink(data, fixture.at("app"));
  // A link inside the folder that leads to the data folder is caught, and the message names the
  // raw path through the link.
  expect_resolves(home, "work/app/settings.json", inside(fixture.at("app/settings.json")), data);
  // Without a folder.
  expect_resolves(std::nullopt, "~/.local/share/com.kestrova.work/settings.json",
                  inside(data + "/settings.json"), data);
  // The data folder named through a link is protected as well.
  fs::create_directory_symlink(home + "/.local", fixture.root() + "/local-link");
  // The data folder is passed spelled through a link; the raw path reaches its real location, and
  // the message quotes the data folder as it was passed.
  const std::string linked_data = fixture.root() + "/local-link/share/com.kestrova.work";
  expect_resolves(home, "~/.local/share/com.kestrova.work", inside(data, linked_data), linked_data);
}

// real_location resolves the part of the path that exists, following links, and appends the
// missing rest: "inner/new/x" becomes "src/new/x"; a self-pointing link gives nullopt.
TEST(RealLocation, ResolvesLinksAndKeepsTheMissingRest) {
  ToolFixture fixture;
  fs::create_directories(fixture.at("src"));
  fs::create_directory_symlink("src", fixture.at("inner"));
  EXPECT_EQ(real_location(fixture.at("inner/new/x")), fixture.at("src/new/x"));
  EXPECT_EQ(real_location(fixture.at("missing/../src")), fixture.at("src"));
  fs::create_symlink("loop", fixture.at("loop"));
  EXPECT_EQ(real_location(fixture.at("loop")), std::nullopt);
}

// The policy looks at a path, the tool opens it a moment later: a link
// swapped in between must not lead out of the folder.
TEST(OpenBeneath, ALinkSwappedInAfterTheCheckCannotLeadOut) {
  ToolFixture fixture;
  test::write_file(fixture.home() + "/.ssh/id_rsa", "PRIVATE KEY");
  test::write_file(fixture.at("doc.txt"), "document");
  test::write_file(fixture.at("sub/x"), "inside");
  test::write_file(fixture.at("real.txt"), "linked inside");
  std::filesystem::create_symlink("real.txt", fixture.at("inner-link"));
  std::filesystem::create_directory_symlink(fixture.work(), fixture.root() + "/work-link");

  // open_beneath returns a nested result: an empty outer value when openat2 is missing, otherwise
  // an inner result holding the opened handle or the error text.
  const auto read_beneath = [&](const std::string& folder,
                                const std::string& path) -> Result<std::string> {
    auto opened = open_beneath(folder, path, O_RDONLY);
    if (!opened)
      return fail("openat2 is not available");
    if (!*opened)
      return fail(opened->error());
    return read_up_to((*opened)->get());
  };
  const auto doc = resolve_tool_path(fixture.work(), "doc.txt", fixture.data_dir());
  const auto x = resolve_tool_path(fixture.work(), "sub/x", fixture.data_dir());
  ASSERT_TRUE(doc && x);
  // This first open decides whether the kernel supports openat2; without it the test skips.
  auto first = open_beneath(fixture.work(), *doc, O_RDONLY);
  if (!first)
    GTEST_SKIP() << "this kernel has no openat2; tools open paths as the policy resolved them";
  EXPECT_EQ(read_beneath(fixture.work(), *doc), Result<std::string>("document"));
  // A link whose target stays inside the folder is followed.
  EXPECT_EQ(read_beneath(fixture.work(), fixture.at("inner-link")),
            Result<std::string>("linked inside"));
  // The folder itself may be given through a link to it.
  EXPECT_EQ(read_beneath(fixture.root() + "/work-link", fixture.root() + "/work-link/sub/x"),
            Result<std::string>("inside"));

  // After both paths were resolved, doc.txt is replaced by a link to a file outside and sub by a
  // link to a folder outside, which gets an x of its own.
  std::filesystem::remove(*doc);
  std::filesystem::create_symlink(fixture.home() + "/.ssh/id_rsa", *doc);
  std::filesystem::remove_all(fixture.at("sub"));
  std::filesystem::create_directory_symlink(fixture.home() + "/.ssh", fixture.at("sub"));
  test::write_file(fixture.home() + "/.ssh/x", "outside");
  // The stale resolved paths now lead out, and open_beneath refuses both with LEADS_OUT_TEXT.
  for (const std::string& path : {*doc, *x}) {
    EXPECT_EQ(read_beneath(fixture.work(), path), Result<std::string>(fail(LEADS_OUT_TEXT)))
        << path;
  }
}

}  // namespace
}  // namespace kw
