#pragma once

// The one small interface between the storage and a SQL engine, with two
// implementations: SQLite (one file, the default) and PostgreSQL (several
// server instances on one database). Statements are written once, with
// numbered parameters ($1, $2, ...) that both engines understand; values are
// always bound, never spliced into the text.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

namespace kw::server {

using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::string>;
// Every column as text (NULL as none); numbers in decimal.
using SqlRow = std::vector<std::optional<std::string>>;

enum class SqlDialect { Sqlite, Postgres };

// One connection. Not thread-safe: the pool hands each to one thread at a time.
class Database {
 public:
  virtual ~Database() = default;
  virtual SqlDialect dialect() const = 0;
  // Runs one statement. The error is the engine's description.
  virtual Result<std::vector<SqlRow>> query(std::string_view sql,
                                            const std::vector<SqlValue>& parameters = {}) = 0;
  // Runs statements without parameters, separated by semicolons (schema).
  virtual Result<void> execute_script(std::string_view sql) = 0;
  // Starts a transaction that will write, so two writers wait for each
  // other at its start rather than failing halfway through.
  virtual Result<void> begin_write() = 0;
};

// A fixed set of connections shared by the storage threads.
class DatabasePool {
 public:
  using Opener = std::function<Result<std::unique_ptr<Database>>()>;
  // Opens `size` connections now; the error names the first that failed.
  static Result<std::unique_ptr<DatabasePool>> open(const Opener& opener, int size);

  // Runs `work` with a connection of its own, waiting for one to be free.
  template <typename Work>
  auto with(Work&& work) {
    Lease lease(*this);
    return work(*lease.database);
  }

 private:
  struct Lease {
    explicit Lease(DatabasePool& pool);
    ~Lease();
    DatabasePool& pool;
    std::unique_ptr<Database> database;
  };
  std::mutex m_mutex;
  std::condition_variable m_returned;
  std::vector<std::unique_ptr<Database>> m_idle;  // guarded by m_mutex
};

// SQLite: the file at `path`, WAL mode, foreign keys on, waits up to five
// seconds for a lock.
Result<std::unique_ptr<Database>> open_sqlite(const std::string& path);

// PostgreSQL: a libpq connection URL (postgresql://...).
Result<std::unique_ptr<Database>> open_postgres(const std::string& url);

// The first column of the first row as a number, if there is one.
std::optional<std::int64_t> first_integer(const std::vector<SqlRow>& rows);
std::int64_t to_integer(const std::optional<std::string>& text);

}  // namespace kw::server
