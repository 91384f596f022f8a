#pragma once

// A value behind its own mutex that, like a poisoned lock, refuses access for
// good once an operation failed abnormally (threw) while holding it: the value
// may then be half-changed, and every later reader falls back to defaults.

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace kw {

template <typename T>
class Guarded {
 public:
  // Exclusive access to the value for as long as it lives. Leaving its scope
  // by an exception poisons the value.
  class Access {
   public:
    Access(Access&& other) noexcept = default;
    Access& operator=(Access&&) = delete;
    ~Access() {
      if (m_lock.owns_lock() && std::uncaught_exceptions() > m_exceptions_at_start) {
        m_owner->m_poisoned = true;
      }
    }
    T& operator*() const { return m_owner->m_value; }
    T* operator->() const { return &m_owner->m_value; }

   private:
    friend class Guarded;
    explicit Access(Guarded& owner, std::unique_lock<std::mutex> lock)
        : m_owner(&owner),
          m_lock(std::move(lock)),
          m_exceptions_at_start(std::uncaught_exceptions()) {}

    Guarded* m_owner;
    std::unique_lock<std::mutex> m_lock;
    int m_exceptions_at_start;
  };

  explicit Guarded(T value = T{}) : m_value(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Takes the lock; nothing when the value is poisoned. Thread-safe. Never
  // hold the access across I/O on the network, a child process or a wait for
  // the user, and never hold two at once.
  std::optional<Access> lock() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_poisoned)
      return std::nullopt;
    return Access(*this, std::move(lock));
  }

  // A copy of the value, or nothing when poisoned. Thread-safe.
  std::optional<T> copy() {
    auto access = lock();
    if (!access)
      return std::nullopt;
    return **access;
  }

 private:
  std::mutex m_mutex;
  T m_value;
  bool m_poisoned = false;  // guarded by m_mutex
};

}  // namespace kw
