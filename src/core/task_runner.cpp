#include "core/task_runner.h"

namespace kw {

TaskRunner::~TaskRunner() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  m_stop.request_stop();
  m_wake.notify_all();
  // No thread is added once m_stopping is set, so the list can be taken.
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    threads.swap(m_threads);
  }
  for (std::thread& thread : threads)
    thread.join();
}

void TaskRunner::post(Task task) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_stopping)
    return;  // shutting down: nobody is left to hear the result
  m_tasks.push_back(std::move(task));
  // Every queued task needs a thread of its own; idle threads count once.
  if (m_tasks.size() > m_idle) {
    m_threads.emplace_back([this] { work(); });
  } else {
    m_wake.notify_one();
  }
}

void TaskRunner::work() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    ++m_idle;
    m_wake.wait(lock, [this] { return !m_tasks.empty() || m_stopping; });
    --m_idle;
    if (m_tasks.empty())
      return;  // stopping, and nothing left to run
    Task task = std::move(m_tasks.front());
    m_tasks.pop_front();
    lock.unlock();
    try {
      task(m_stop.get_token());
    } catch (...) {
      // Tasks turn their own failures into replies; nothing may end the thread.
    }
    lock.lock();
  }
}

SerialQueue::SerialQueue(TaskRunner& runner) : m_runner(runner) {}

void SerialQueue::post(TaskRunner::Task task) {
  {
    std::lock_guard<std::mutex> lock(m_line->mutex);
    m_line->tasks.push_back(std::move(task));
    if (m_line->draining)
      return;  // the running drain picks it up
    m_line->draining = true;
  }
  m_runner.post([line = m_line](std::stop_token stop) { drain(line, stop); });
}

void SerialQueue::drain(const std::shared_ptr<Line>& line, std::stop_token stop) {
  for (;;) {
    TaskRunner::Task task;
    {
      std::lock_guard<std::mutex> lock(line->mutex);
      if (line->tasks.empty()) {
        line->draining = false;
        return;
      }
      task = std::move(line->tasks.front());
      line->tasks.pop_front();
    }
    try {
      task(stop);
    } catch (...) {
      // As on the runner itself: tasks turn their own failures into replies.
    }
  }
}

}  // namespace kw
