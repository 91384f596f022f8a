/*
 * Implements the fixed connection pool, which lends each connection to one caller at a time, and
 * two helpers that turn text cells from query results into integers.
 */
#include "server/database.h"

#include <charconv>

namespace kw::server {

// Opens the connections one after another. On the first failure the partly filled pool is dropped,
// and the connections already opened are destroyed with it.
Result<std::unique_ptr<DatabasePool>> DatabasePool::open(const Opener& opener, int size) {
  auto pool = std::make_unique<DatabasePool>();
  for (int i = 0; i < size; ++i) {
    auto database = opener();
    if (!database)
      return fail(database.error());
    pool->m_idle.push_back(std::move(*database));
  }
  return pool;
}

DatabasePool::Lease::Lease(DatabasePool& owner) : pool(owner) {
  std::unique_lock<std::mutex> lock(pool.m_mutex);
  // Blocks until a Lease destructor returns a connection; the predicate guards against spurious
  // wakeups.
  pool.m_returned.wait(lock, [&] { return !pool.m_idle.empty(); });
  database = std::move(pool.m_idle.back());
  pool.m_idle.pop_back();
}

DatabasePool::Lease::~Lease() {
  {
    std::lock_guard<std::mutex> lock(pool.m_mutex);
    pool.m_idle.push_back(std::move(database));
  }
  pool.m_returned.notify_one();
}

std::int64_t to_integer(const std::optional<std::string>& text) {
  std::int64_t value = 0;
  // A missing or unparsable text leaves the value at 0.
  if (text)
    std::from_chars(text->data(), text->data() + text->size(), value);
  return value;
}

std::optional<std::int64_t> first_integer(const std::vector<SqlRow>& rows) {
  if (rows.empty() || rows.front().empty() || !rows.front().front())
    return std::nullopt;
  return to_integer(rows.front().front());
}

}  // namespace kw::server
