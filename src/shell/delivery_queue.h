#pragma once

// The one way from any thread onto the main thread: items pushed from worker
// threads (command replies, agent events) and from the main thread itself
// reach `flush` on the thread that runs the GLib main context, in the order
// they were pushed, in batches. Uses GLib only, so it is tested without a
// display.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using GMainContext = struct _GMainContext;

namespace kw {

class DeliveryQueue {
 public:
  using Flush = std::function<void(std::vector<std::string> batch)>;

  // `flush` runs on the thread that iterates `context` (the default main
  // context when null), never from inside `push`.
  explicit DeliveryQueue(Flush flush, GMainContext* context = nullptr);
  // Items still queued are dropped; a batch never reaches `flush` afterwards.
  ~DeliveryQueue();
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  // Thread-safe. Items pushed by one thread are flushed in that order; items
  // of different threads in the order `push` took them.
  void push(std::string item);

 private:
  struct Shared;
  static int drain(void* shared);
  std::shared_ptr<Shared> m_shared;
};

}  // namespace kw
