/*
 * Tests DeliveryQueue, which gathers items pushed from any thread and hands them in batches to a
 * callback that runs on a given GLib main context. Each test makes its own context and pumps it
 * with run_pending, so a flush happens only when the test iterates that context. The tests check
 * four things: batches arrive on the iterating thread, each producer's order holds and nothing is
 * lost, a push never flushes inline, and destroying the queue drops whatever was never flushed.
 */
#include "shell/delivery_queue.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace kw {
namespace {

// A main context of the test's own, iterated by this thread as the main loop would.
class MainContext {
 public:
  MainContext() : m_context(g_main_context_new()) {}
  ~MainContext() { g_main_context_unref(m_context); }
  GMainContext* get() const { return m_context; }
  void run_pending() {
    // FALSE makes each iteration non-blocking, so the loop ends as soon as no source is ready
    // instead of waiting for new ones.
    while (g_main_context_iteration(m_context, FALSE)) {
    }
  }

 private:
  GMainContext* m_context;
};

TEST(DeliveryQueue, KeepsEachThreadsOrderAndLosesNothing) {
  MainContext context;
  std::vector<std::string> received;
  std::thread::id flush_thread;
  DeliveryQueue queue(
      [&](std::vector<std::string> batch) {
        flush_thread = std::this_thread::get_id();
        for (auto& item : batch)
          received.push_back(std::move(item));
      },
      context.get());

  constexpr int THREADS = 4;
  constexpr int ITEMS = 2000;
  // Atomic because the workers increment it while the main thread polls it between flushes.
  std::atomic<int> finished = 0;
  std::vector<std::thread> workers;
  for (int thread = 0; thread < THREADS; ++thread) {
    workers.emplace_back([&, thread] {
      for (int index = 0; index < ITEMS; ++index) {
        queue.push(std::to_string(thread) + ":" + std::to_string(index));
      }
      ++finished;
    });
  }
  // Flush while the workers are still pushing, as the main loop would.
  while (finished < THREADS)
    context.run_pending();
  for (auto& worker : workers)
    worker.join();
  // One more pass after the joins delivers items pushed after the loop's last flush.
  context.run_pending();

  EXPECT_EQ(flush_thread, std::this_thread::get_id());
  ASSERT_EQ(received.size(), static_cast<std::size_t>(THREADS * ITEMS));
  std::map<int, int> next;
  for (const std::string& item : received) {
    const int thread = std::stoi(item.substr(0, item.find(':')));
    const int index = std::stoi(item.substr(item.find(':') + 1));
    // next starts each thread at index zero through operator[], so any gap or reordering within
    // one thread's items fails here.
    EXPECT_EQ(index, next[thread]) << item;
    next[thread] = index + 1;
  }
}

TEST(DeliveryQueue, FlushesLaterNeverInsidePushAndKeepsOrderAcrossBatches) {
  MainContext context;
  std::vector<std::vector<std::string>> batches;
  // Set only after construction because the callback needs the queue it belongs to; no flush can
  // run before run_pending, so it is never read while null.
  DeliveryQueue* self = nullptr;
  DeliveryQueue queue(
      [&](std::vector<std::string> batch) {
        // An item pushed while a batch is being flushed comes after all of it.
        if (batches.empty())
          self->push("pushed during flush");
        batches.push_back(std::move(batch));
      },
      context.get());
  self = &queue;
  queue.push("a");
  queue.push("b");
  EXPECT_TRUE(batches.empty());
  context.run_pending();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(batches[1], (std::vector<std::string>{"pushed during flush"}));
}

TEST(DeliveryQueue, DropsWhatIsStillQueuedWhenDestroyed) {
  MainContext context;
  int flushed = 0;
  {
    DeliveryQueue queue([&](std::vector<std::string>) { ++flushed; }, context.get());
    queue.push("late reply");
  }
  context.run_pending();
  EXPECT_EQ(flushed, 0);
}

}  // namespace
}  // namespace kw
