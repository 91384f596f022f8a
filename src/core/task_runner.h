#pragma once

// Runs tasks on threads of its own, any number at once: a task that waits (a
// permission prompt may wait 15 minutes) never keeps another from starting.
// Threads are reused once their task ends.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace kw {

class TaskRunner {
 public:
  using Task = std::function<void(std::stop_token)>;

  TaskRunner() = default;
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  // Requests stop through every task's token, runs what is still queued and
  // waits for every task to end. Tasks must watch their token at their waits.
  ~TaskRunner();

  // Starts `task` at once on an idle thread or a new one; does nothing once
  // the runner is being destroyed. Thread-safe.
  void post(Task task);

 private:
  void work();

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<Task> m_tasks;            // guarded by m_mutex
  std::vector<std::thread> m_threads;  // guarded by m_mutex
  std::size_t m_idle = 0;              // guarded by m_mutex
  bool m_stopping = false;             // guarded by m_mutex
  std::stop_source m_stop;
};

// Runs its tasks on a task runner one at a time, in the order they were
// posted: for work that must not overtake itself, such as saving one file.
// Thread-safe. Tasks still queued when the runner shuts down still run (the
// runner runs what it was given before it stopped taking work).
class SerialQueue {
 public:
  explicit SerialQueue(TaskRunner& runner);

  void post(TaskRunner::Task task);

 private:
  // Shared with the running drain task, which may outlive this object by the
  // time it takes to finish the task at hand.
  struct Line {
    std::mutex mutex;
    std::deque<TaskRunner::Task> tasks;  // guarded by mutex
    bool draining = false;               // guarded by mutex
  };
  static void drain(const std::shared_ptr<Line>& line, std::stop_token stop);

  TaskRunner& m_runner;
  std::shared_ptr<Line> m_line = std::make_shared<Line>();
};

}  // namespace kw
