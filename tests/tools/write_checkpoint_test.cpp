#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/checkpoints.h"
#include "tool_fixture.h"
#include "tools/file_tools.h"

namespace kw {
namespace {

using test::ToolFixture;

enum class KilledAt {
  // After the checkpoint is kept, before the tool writes.
  BeforeTheWrite,
  // Once the tool has written, before anything else happens.
  AfterTheWrite,
};

// Runs edit_file in a child process that keeps its checkpoint as the turn
// does and is killed at `killed_at`, as a crash or power cut would end it.
void edit_and_die(const ToolFixture& fixture, KilledAt killed_at) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Checkpoints checkpoints(fixture.data_dir());
    ToolContext context = fixture.context();
    context.before_change = [&](const FileChange& change) {
      if (!checkpoints.keep("c1", "call", change.path, change.before, change.after))
        ::_exit(3);
      if (killed_at == KilledAt::BeforeTheWrite)
        ::raise(SIGKILL);
    };
    (void)edit_file({{"path", "f.txt"}, {"old_text", "old"}, {"new_text", "new"}}, context);
    ::raise(SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(WriteCheckpoint, ACrashBetweenCheckpointAndWriteLosesNothing) {
  ToolFixture fixture;
  test::write_file(fixture.at("f.txt"), "old text");
  edit_and_die(fixture, KilledAt::BeforeTheWrite);
  // The file is untouched, and undo will not put anything over it.
  EXPECT_EQ(test::read_file(fixture.at("f.txt")), "old text");
  Checkpoints checkpoints(fixture.data_dir());
  EXPECT_EQ(checkpoints.undo({"call"}).error(),
            fixture.at("f.txt") + " has changed since the change was made; nothing was undone.");
  EXPECT_EQ(test::read_file(fixture.at("f.txt")), "old text");
}

TEST(WriteCheckpoint, ACrashAfterTheWriteCanBeUndone) {
  ToolFixture fixture;
  test::write_file(fixture.at("f.txt"), "old text");
  edit_and_die(fixture, KilledAt::AfterTheWrite);
  EXPECT_EQ(test::read_file(fixture.at("f.txt")), "new text");
  Checkpoints checkpoints(fixture.data_dir());
  EXPECT_TRUE(checkpoints.undo({"call"}));
  EXPECT_EQ(test::read_file(fixture.at("f.txt")), "old text");
}

}  // namespace
}  // namespace kw
