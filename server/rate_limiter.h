#pragma once

// Counts events per key in fixed windows: failed sign-ins per address and
// per client, guest completions per client. Kept in this process's memory:
// behind a load balancer each instance counts on its own, so the effective
// limit is the configured one times the number of instances. Thread-safe.

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kw::server {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimiter(int limit, std::chrono::seconds window) : m_limit(limit), m_window(window) {}

  // True when the key has used up its window's allowance.
  bool exhausted(const std::string& key);
  // Counts one event; false (and nothing counted) when the allowance is used up.
  bool take(const std::string& key);
  // Forgets the key's count (a successful sign-in clears its address).
  void clear(const std::string& key);

 private:
  struct Window {
    Clock::time_point start;
    int count = 0;
  };
  // Drops windows that have ended, so the map cannot grow without bound.
  void sweep(Clock::time_point now);
  Window& current(const std::string& key, Clock::time_point now);

  int m_limit;
  std::chrono::seconds m_window;
  std::mutex m_mutex;
  std::unordered_map<std::string, Window> m_windows;  // guarded by m_mutex
  Clock::time_point m_last_sweep;                     // guarded by m_mutex
};

}  // namespace kw::server
