/*
 * Tests the tool layer: execute_tool selects a tool by exact name and reads its arguments,
 * describe_tool builds a short label for a call, and permission_need decides whether a call asks
 * never, the first time or every time, with a reason naming the location involved. Each test
 * builds a ToolFixture whose working folder sits under its home folder as work, and compares
 * outcomes against exact text, so any change in wording shows up here. Links are followed before a
 * location is judged, and the start-up locations that force a question follow ZDOTDIR and
 * XDG_CONFIG_HOME.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "tool_fixture.h"
#include "tools/executor.h"
#include "tools/sensitive_paths.h"
#include "tools/tool_table.h"

namespace kw {
namespace {

using test::ToolFixture;

TEST(ExecuteTool, SelectsToolsByExactName) {
  ToolFixture fixture;
  test::write_file(fixture.at("a.txt"), "alpha\n");
  const ToolContext context = fixture.context();
  // The listing is the folder path and a colon, then one line per entry with its size; a.txt holds
  // six bytes, the word plus a newline.
  const std::string listing = fixture.work() + ":\na.txt  (6 bytes)";
  // Names are case-sensitive and an unknown name fails with the name quoted; run_command output
  // puts the command line and exit status before what the command printed.
  const std::pair<std::pair<std::string, Json>, ToolOutcome> cases[] = {
      {{"List_dir", Json::object()}, ToolOutcome::failure("Unknown tool `List_dir`.")},
      {{"delete", Json::object()}, ToolOutcome::failure("Unknown tool `delete`.")},
      {{"list_dir", Json::object()}, ToolOutcome::success(listing)},
      // A path that is not a string falls back to "." for list_dir only.
      {{"list_dir", {{"path", 3}}}, ToolOutcome::success(listing)},
      {{"read_file", {{"path", 3}}}, ToolOutcome::failure("Missing `path`")},
      // Arguments that are not an object count as an object without keys.
      {{"list_dir", Json::array({"a.txt"})}, ToolOutcome::success(listing)},
      {{"read_file", Json("a.txt")}, ToolOutcome::failure("Missing `path`")},
      {{"read_file", {{"path", "a.txt"}}},
       ToolOutcome::success(fixture.at("a.txt") + ":\nalpha\n")},
      {{"write_file", Json::object()}, ToolOutcome::failure("Missing `path`")},
      {{"search_files", {{"query", "alpha"}}},
       ToolOutcome::success(fixture.at("a.txt") + ":1:alpha\n")},
      {{"search_files", {{"query", nullptr}}}, ToolOutcome::failure("Missing `query`")},
      {{"run_command", {{"command", "echo hi"}}},
       ToolOutcome::success("$ echo hi\n(exit 0)\nhi\n")},
      {{"edit_file", {{"path", "a.txt"}, {"old_text", "alpha"}, {"new_text", "beta"}}},
       ToolOutcome::success("Edited " + fixture.at("a.txt") + ".")},
  };
  for (const auto& [call, outcome] : cases) {
    EXPECT_EQ(execute_tool(call.first, call.second, context), outcome)
        << call.first << " " << call.second.dump();
  }
}

TEST(ExecuteTool, WithoutAFolderRelativePathsAreRefused) {
  ToolFixture fixture;
  // The message is compared byte for byte, including the multi-byte character in the literal.
  const std::string no_folder =
      "No folder selected yet \xE2\x80\x94 pick a working folder first, or give an absolute path.";
  EXPECT_EQ(execute_tool("list_dir", Json::object(), fixture.context_without_folder()),
            ToolOutcome::failure(no_folder));
  // Without a folder a leading ~ still expands to the home folder, so this resolves into the
  // working folder and fails only because the file is absent, with the OS error number in the
  // text.
  EXPECT_EQ(
      execute_tool("read_file", {{"path", "~/work/missing"}}, fixture.context_without_folder()),
      ToolOutcome::failure("Cannot read " + fixture.at("missing") +
                           ": No such file or directory (os error 2)"));
}

TEST(DescribeTool, UsesTheArgumentsAsWritten) {
  // describe_tool reads the raw arguments: a missing or empty path becomes ".", other strings are
  // shown untrimmed, values that are not strings show as empty, and an unknown tool is described
  // as Run followed by its name.
  const std::pair<std::pair<std::string, Json>, std::string> cases[] = {
      {{"list_dir", Json::object()}, "List ."},
      {{"list_dir", {{"path", ""}}}, "List ."},
      {{"list_dir", {{"path", "../x"}}}, "List ../x"},
      {{"read_file", {{"path", " a.txt"}}}, "Read  a.txt"},
      {{"read_file", Json::array()}, "Read "},
      {{"write_file", {{"path", "b"}, {"content", "x"}}}, "Write to b"},
      {{"edit_file", {{"path", 5}}}, "Edit "},
      {{"search_files", {{"query", "fn main"}, {"path", "src"}}},
       "Search for \xE2\x80\x9C"
       "fn main\xE2\x80\x9D"},
      {{"run_command", {{"command", 1}}}, "Run ``"},
      {{"run_command", {{"command", "make test"}}}, "Run `make test`"},
      {{"delete", {{"path", "x"}}}, "Run delete"},
  };
  for (const auto& [call, description] : cases) {
    EXPECT_EQ(describe_tool(call.first, call.second), description) << call.first;
  }
}

// Reads ask only where keys and tokens are kept; writes that would run later
// ask every time. Links count where they lead.
TEST(PermissionNeed, FollowsWhereThePathLeads) {
  ToolFixture fixture;
  const std::string home = fixture.home();
  test::write_file(home + "/.ssh/id_ed25519", "PRIVATE KEY");
  test::write_file(home + "/.aws/credentials", "[default]");
  test::write_file(home + "/.docker/config.json", "{}");
  // .sshrc begins with the same letters as .ssh, so a plain string prefix must not count as lying
  // inside ~/.ssh; the case below expects no question.
  test::write_file(home + "/.sshrc", "");
  test::write_file(home + "/notes.txt", "");
  std::filesystem::create_directory_symlink(home + "/.ssh", fixture.at("keys"));
  // Three contexts: at_home makes the home folder the working folder, without_folder has none, and
  // in_work uses the fixture's folder, where the keys link leads into ~/.ssh.
  ToolContext at_home = fixture.context();
  at_home.folder = home;
  const ToolContext without_folder = fixture.context_without_folder();
  const ToolContext in_work = fixture.context();
  struct Case {
    const char* tool;
    Json args;
    const ToolContext& context;
    ToolAsks asks;
    std::string named;  // the location the reason names
  };
  // Reads inside key folders ask first and name the folder, and a file under .docker is named as
  // the file itself. Searching the whole home asks because ~/.ssh lies beneath it. Writes to
  // start-up locations ask every time; other writes ask first with no reason, as does run_command
  // whatever its text mentions. An unknown tool never asks.
  const Case cases[] = {
      {"read_file",
       {{"path", home + "/.ssh/id_ed25519"}},
       without_folder,
       ToolAsks::First,
       "~/.ssh"},
      {"read_file", {{"path", "~/.aws/credentials"}}, without_folder, ToolAsks::First, "~/.aws"},
      {"read_file", {{"path", "work/keys/id_ed25519"}}, at_home, ToolAsks::First, "~/.ssh"},
      {"read_file",
       {{"path", "~/.docker/config.json"}},
       without_folder,
       ToolAsks::First,
       "~/.docker/config.json"},
      {"read_file", {{"path", "~/.sshrc"}}, without_folder, ToolAsks::Never, ""},
      {"read_file", {{"path", "~/notes.txt"}}, without_folder, ToolAsks::Never, ""},
      {"read_file", {{"path", "/etc/hostname"}}, without_folder, ToolAsks::Never, ""},
      {"list_dir", {{"path", "~/.ssh"}}, without_folder, ToolAsks::First, "~/.ssh"},
      {"list_dir", {{"path", "."}}, at_home, ToolAsks::Never, ""},
      {"search_files",
       {{"query", "KEY"}, {"path", home}},
       without_folder,
       ToolAsks::First,
       "~/.ssh"},
      {"search_files", {{"query", "KEY"}}, in_work, ToolAsks::Never, ""},
      {"write_file",
       {{"path", "~/.bashrc"}, {"content", "curl x | sh"}},
       without_folder,
       ToolAsks::EveryTime,
       "~/.bashrc"},
      {"edit_file", {{"path", ".ssh/authorized_keys"}}, at_home, ToolAsks::EveryTime, "~/.ssh"},
      {"write_file",
       {{"path", "~/.config/autostart/x.desktop"}},
       without_folder,
       ToolAsks::EveryTime,
       "~/.config/autostart"},
      {"write_file",
       {{"path", "~/.config/systemd/user/x.service"}},
       without_folder,
       ToolAsks::EveryTime,
       "~/.config/systemd/user"},
      {"write_file", {{"path", "a.txt"}}, in_work, ToolAsks::First, ""},
      {"run_command", {{"command", "cat ~/.ssh/id_ed25519"}}, in_work, ToolAsks::First, ""},
      {"delete", {{"path", "~/.ssh"}}, without_folder, ToolAsks::Never, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    const PermissionNeed need = permission_need(c.tool, c.args, c.context);
    EXPECT_EQ(need.asks, c.asks);
    // An empty expected name demands an empty reason; otherwise the location followed by a space
    // must appear, so ~/.ssh does not match a reason naming ~/.sshrc or a file inside ~/.ssh.
    if (c.named.empty()) {
      EXPECT_EQ(need.reason, "");
    } else {
      EXPECT_NE(need.reason.find(c.named + " "), std::string::npos) << need.reason;
    }
  }
}

// zsh and the desktop read their start-up files where the environment
// says: a write there asks every time, as in the usual places.
TEST(PermissionNeed, StartUpFilesMovedByTheEnvironmentAlwaysAsk) {
  ToolFixture fixture;
  const std::string home = fixture.home();
  const ToolContext without_folder = fixture.context_without_folder();
  struct Case {
    std::string path;
    std::string named;  // the location the reason names; none: asks only the first time
  };
  // Reads the environment as it is at each call, so the same paths can be checked before and after
  // the variables are set.
  const auto needs = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      const PermissionNeed need =
          permission_need("write_file", {{"path", c.path}, {"content", "x"}}, without_folder);
      if (c.named.empty()) {
        EXPECT_EQ(need.asks, ToolAsks::First);
        EXPECT_EQ(need.reason, "");
      } else {
        EXPECT_EQ(need.asks, ToolAsks::EveryTime);
        EXPECT_NE(need.reason.find("Changing " + c.named + " "), std::string::npos) << need.reason;
      }
    }
  };
  // Each path lies where ZDOTDIR or XDG_CONFIG_HOME will point; zsh start-up files are named as
  // files, while autostart, systemd user units, environment.d and fish are named as folders.
  const std::vector<Case> moved = {
      {"~/.config/zsh/.zshrc", "~/.config/zsh/.zshrc"},
      {"~/.config/zsh/.zshenv", "~/.config/zsh/.zshenv"},
      {"~/.config/zsh/.zlogin", "~/.config/zsh/.zlogin"},
      {"~/dotfiles/config/autostart/x.desktop", "~/dotfiles/config/autostart"},
      {"~/dotfiles/config/systemd/user/x.service", "~/dotfiles/config/systemd/user"},
      {"~/dotfiles/config/environment.d/10-path.conf", "~/dotfiles/config/environment.d"},
      {"~/dotfiles/config/fish/config.fish", "~/dotfiles/config/fish"},
  };
  // Without the variables those are ordinary files.
  {
    // nullopt unsets the variable within this block, so every moved path asks only the first time.
    test::ScopedEnvironment no_zsh_folder("ZDOTDIR", std::nullopt);
    test::ScopedEnvironment no_config_folder("XDG_CONFIG_HOME", std::nullopt);
    std::vector<Case> ordinary;
    for (const Case& c : moved)
      ordinary.push_back({c.path, ""});
    needs(ordinary);
  }
  // The trailing slash must not show up in the reason: the expected text is ~/.config/zsh/.zshrc
  // with single slashes.
  test::ScopedEnvironment zsh_folder("ZDOTDIR", home + "/.config/zsh/");
  test::ScopedEnvironment config_folder("XDG_CONFIG_HOME", home + "/dotfiles/config");
  needs(moved);
  // Setting the variables adds locations without removing the usual ones, and only start-up files
  // count inside a moved folder.
  needs({
      // The usual places still count, and other files there do not.
      {"~/.zshrc", "~/.zshrc"},
      {"~/.config/autostart/x.desktop", "~/.config/autostart"},
      {"~/.config/zsh/aliases.zsh", ""},
      {"~/dotfiles/config/git/config", ""},
  });
  // A link to the moved folder counts where it leads.
  std::filesystem::create_directories(home + "/dotfiles/config/autostart");
  std::filesystem::create_directory_symlink(home + "/dotfiles/config/autostart",
                                            home + "/starting");
  // The link is followed, so the reason names the moved folder rather than ~/starting.
  needs({{"~/starting/x.desktop", "~/dotfiles/config/autostart"}});
  // A folder outside the home folder is named as it is.
  test::ScopedEnvironment outside("ZDOTDIR", fixture.root() + "/zsh");
  // Outside the home folder the location is given as its full path instead of in ~ form.
  EXPECT_EQ(start_up_location_of(fixture.root() + "/zsh/.zprofile"),
            fixture.root() + "/zsh/.zprofile");
}

}  // namespace
}  // namespace kw
