/*
 * Keeps a start time and a count for each key under one mutex. Each call first sweeps ended
 * windows, at most once per window length, then restarts the key's window when it is empty or has
 * run out. With limit 5 and a 60 s window, a sixth take within 60 s of the first fails.
 */
#include "server/rate_limiter.h"

namespace kw::server {

void RateLimiter::sweep(Clock::time_point now) {
  if (now - m_last_sweep < m_window)
    return;
  m_last_sweep = now;
  for (auto it = m_windows.begin(); it != m_windows.end();) {
    if (now - it->second.start >= m_window)
      it = m_windows.erase(it);
    else
      ++it;
  }
}

RateLimiter::Window& RateLimiter::current(const std::string& key, Clock::time_point now) {
  sweep(now);
  // A new key is inserted with a zero count, so even exhausted checks add entries until the next
  // sweep.
  Window& window = m_windows[key];
  if (window.count == 0 || now - window.start >= m_window) {
    window.start = now;
    window.count = 0;
  }
  return window;
}

bool RateLimiter::exhausted(const std::string& key) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return current(key, Clock::now()).count >= m_limit;
}

bool RateLimiter::take(const std::string& key) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Window& window = current(key, Clock::now());
  if (window.count >= m_limit)
    return false;
  ++window.count;
  return true;
}

void RateLimiter::clear(const std::string& key) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_windows.erase(key);
}

}  // namespace kw::server
