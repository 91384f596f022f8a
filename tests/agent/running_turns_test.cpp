#include <gtest/gtest.h>

#include <optional>

#include "agent/running_turns.h"

namespace kw {
namespace {

// A stop request belongs to the conversation: it reaches every turn of it
// that runs, it is cleared when the next turn of that conversation begins,
// and with no turn running it has nothing to stop.
TEST(RunningTurns, StopRequestsFollowTheConversation) {
  RunningTurns turns;
  turns.request_stop("a");  // nothing runs: dropped
  auto first = turns.begin("a");
  auto other = turns.begin("b");
  EXPECT_FALSE(first.stop_requested());

  turns.request_stop("a");
  EXPECT_TRUE(first.stop_requested());
  EXPECT_FALSE(other.stop_requested());

  // A second turn of the same conversation clears the request for both.
  std::optional<RunningTurns::Entry> second = turns.begin("a");
  EXPECT_FALSE(first.stop_requested());
  EXPECT_FALSE(second->stop_requested());
  turns.request_stop("a");
  EXPECT_TRUE(first.stop_requested());
  EXPECT_TRUE(second->stop_requested());

  // The conversation stays known while any of its turns runs.
  second.reset();
  EXPECT_TRUE(first.stop_requested());
  auto third = turns.begin("a");
  EXPECT_FALSE(third.stop_requested());
}

}  // namespace
}  // namespace kw
