#include "tools/confined_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "tool_fixture.h"
#include "tools/file_tools.h"
#include "tools/path_policy.h"
#include "tools/process_tools.h"

namespace kw {
namespace {

namespace fs = std::filesystem;
using test::ToolFixture;

// Every test runs once as the system allows it and once the way a kernel
// without openat2 goes.
class ConfinedFiles : public testing::TestWithParam<BeneathOpening> {
 protected:
  ToolContext context() const {
    ToolContext context = m_fixture.context();
    context.beneath = GetParam();
    return context;
  }
  std::string resolved(const std::string& raw) const {
    auto path = resolve_tool_path(m_fixture.work(), raw, m_fixture.data_dir());
    EXPECT_TRUE(path) << raw;
    return path.value_or("");
  }
  // The names in `folder` with their contents (folders as "/").
  static std::map<std::string, std::string> contents_of(const std::string& folder) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      const std::string name = fs::relative(entry.path(), folder).string();
      found[name] = entry.is_directory() ? "/" : test::read_file(entry.path().string());
    }
    return found;
  }

  ToolFixture m_fixture;
};

INSTANTIATE_TEST_SUITE_P(Opening, ConfinedFiles,
                         testing::Values(BeneathOpening::System, BeneathOpening::Unavailable),
                         [](const auto& info) {
                           return info.param == BeneathOpening::System ? "System" : "ByName";
                         });

// The policy looks at a path, the write comes a moment later: a folder or
// file swapped for a link out of the working folder in between must not let
// the write land outside.
TEST_P(ConfinedFiles, ASwapAfterTheCheckCannotLeadAWriteOut) {
  const std::string outside = m_fixture.home() + "/outside";
  test::write_file(outside + "/victim.txt", "original");
  const auto outside_before = contents_of(outside);
  struct Case {
    const char* name;
    std::string link_target;
  };
  const Case cases[] = {
      {"absolute link", outside},
      {"relative link", "../outside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_fixture.work());
    test::write_file(m_fixture.at("sub/victim.txt"), "inside");
    test::write_file(m_fixture.at("victim.txt"), "inside");
    const std::string existing = resolved("sub/victim.txt");
    const std::string fresh = resolved("sub/new.txt");
    const std::string folders = resolved("sub/deeper/still");
    const std::string file = resolved("victim.txt");

    fs::remove_all(m_fixture.at("sub"));
    fs::create_directory_symlink(c.link_target, m_fixture.at("sub"));
    fs::remove(m_fixture.at("victim.txt"));
    fs::create_symlink(c.link_target + "/victim.txt", m_fixture.at("victim.txt"));

    const auto outcome = [](const Result<void>& result) {
      return result ? std::string("done") : result.error();
    };
    EXPECT_EQ(outcome(write_confined(context(), existing, "changed")), LEADS_OUT_TEXT);
    EXPECT_EQ(outcome(write_confined(context(), fresh, "planted")), LEADS_OUT_TEXT);
    EXPECT_EQ(outcome(create_folders_confined(context(), folders)), LEADS_OUT_TEXT);
    EXPECT_EQ(outcome(write_confined(context(), file, "changed")), LEADS_OUT_TEXT);
    EXPECT_EQ(contents_of(outside), outside_before);
  }
}

// The system refuses absolute links while it keeps a path beneath the
// folder; one that stays inside the folder must work as before.
TEST_P(ConfinedFiles, AbsoluteLinksInsideTheFolderKeepWorking) {
  test::write_file(m_fixture.at("real/a.txt"), "needle one\n");
  fs::create_directory_symlink(m_fixture.at("real"), m_fixture.at("folder-link"));
  fs::create_symlink(m_fixture.at("real/a.txt"), m_fixture.at("file-link"));

  EXPECT_EQ(read_file({{"path", "file-link"}}, context()),
            ToolOutcome::success(m_fixture.at("file-link") + ":\nneedle one\n"));
  EXPECT_FALSE(
      write_file({{"path", "file-link"}, {"content", "needle two\n"}}, context()).is_error);
  EXPECT_TRUE(fs::is_symlink(m_fixture.at("file-link")));
  EXPECT_FALSE(
      edit_file({{"path", "folder-link/a.txt"}, {"old_text", "two"}, {"new_text", "three"}},
                context())
          .is_error);
  EXPECT_EQ(test::read_file(m_fixture.at("real/a.txt")), "needle three\n");
  EXPECT_FALSE(
      write_file({{"path", "folder-link/new/deeper/b.txt"}, {"content", "b"}}, context()).is_error);
  EXPECT_EQ(test::read_file(m_fixture.at("real/new/deeper/b.txt")), "b");
  EXPECT_EQ(search_files({{"query", "needle"}, {"path", "folder-link"}}, context()),
            ToolOutcome::success(m_fixture.at("folder-link/a.txt") + ":1:needle three\n"));
  EXPECT_EQ(search_files({{"query", "needle"}, {"path", "file-link"}}, context()),
            ToolOutcome::success("1:needle three\n"));

  // A working folder reached through a link of its own.
  const std::string linked_work = m_fixture.root() + "/work-link";
  fs::create_directory_symlink(m_fixture.work(), linked_work);
  ToolContext through_link = context();
  through_link.folder = linked_work;
  EXPECT_EQ(write_file({{"path", "folder-link/c/c.txt"}, {"content", "c"}}, through_link),
            ToolOutcome::success("Wrote " + linked_work + "/folder-link/c/c.txt (1 bytes)."));
  EXPECT_EQ(test::read_file(m_fixture.at("real/c/c.txt")), "c");
}

// A folder flips between itself and a link out of the working folder while
// files are written into it and searched: nothing may land outside or be
// found there. Only the system's beneath-only opening can promise that.
TEST(ConfinedFilesRace, AFolderFlippingToALinkOutNeverLetsAWriteOrSearchOut) {
  ToolFixture fixture;
  const std::string outside = fixture.home() + "/outside";
  test::write_file(outside + "/secret.txt", "SECRET\n");
  test::write_file(fixture.at("sub/inside.txt"), "harmless\n");
  fs::create_directory_symlink(outside, fixture.at("flip"));
  {
    auto probe = open_beneath(fixture.work(), fixture.work(), O_RDONLY);
    if (!probe)
      GTEST_SKIP() << "this kernel has no openat2; a write there is only checked by name";
  }
  const ToolContext context = fixture.context();
  std::atomic<bool> done = false;
  std::thread flipper([&] {
    const std::string sub = fixture.at("sub");
    const std::string flip = fixture.at("flip");
    while (!done) {
      ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, flip.c_str(), RENAME_EXCHANGE);
    }
  });
  int written = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    const std::string name = "sub/f" + std::to_string(i) + ".txt";
    if (!write_file({{"path", name}, {"content", "x"}}, context).is_error)
      ++written;
    (void)write_file({{"path", "sub/new" + std::to_string(i) + "/x.txt"}, {"content", "x"}},
                     context);
    const ToolOutcome search = search_files({{"query", "SECRE[T]"}, {"path", "sub"}}, context);
    EXPECT_EQ(search.text.find("SECRET\n"), std::string::npos) << search.text;
  }
  done = true;
  flipper.join();
  EXPECT_GT(written, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kw
