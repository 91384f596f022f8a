// The SQLite implementation of `Database`.

#include <sqlite3.h>

#include "server/database.h"

namespace kw::server {
namespace {

// Wraps one SQLite handle, which it owns and closes on destruction; values come back as text
// whatever their stored type.
class SqliteDatabase : public Database {
 public:
  explicit SqliteDatabase(sqlite3* handle) : m_handle(handle) {}
  ~SqliteDatabase() override { sqlite3_close_v2(m_handle); }

  SqlDialect dialect() const override { return SqlDialect::Sqlite; }

  Result<std::vector<SqlRow>> query(std::string_view sql,
                                    const std::vector<SqlValue>& parameters) override {
    sqlite3_stmt* raw = nullptr;
    // The length is passed, so sql need not be null-terminated.
    if (sqlite3_prepare_v2(m_handle, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
      return fail(sqlite3_errmsg(m_handle));
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
    // Bound by name, so "$2" may come before "$1" in the text.
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      const std::string name = "$" + std::to_string(i + 1);
      const int index = sqlite3_bind_parameter_index(raw, name.c_str());
      // Index 0 means the statement has no such placeholder, so that parameter is skipped: three
      // values given to a statement that uses only $1 bind one.
      if (index == 0)
        continue;
      int bound = SQLITE_OK;
      if (const auto* number = std::get_if<std::int64_t>(&parameters[i])) {
        bound = sqlite3_bind_int64(raw, index, *number);
      } else if (const auto* text = std::get_if<std::string>(&parameters[i])) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so the binding does not depend on the
        // parameter vector.
        bound = sqlite3_bind_text(raw, index, text->data(), static_cast<int>(text->size()),
                                  SQLITE_TRANSIENT);
      } else {
        bound = sqlite3_bind_null(raw, index);
      }
      if (bound != SQLITE_OK)
        return fail(sqlite3_errmsg(m_handle));
    }
    std::vector<SqlRow> rows;
    while (true) {
      // Each step yields one row until SQLITE_DONE; any other result, such as a busy database,
      // ends the query with SQLite's message.
      const int step = sqlite3_step(raw);
      if (step == SQLITE_DONE)
        break;
      if (step != SQLITE_ROW)
        return fail(sqlite3_errmsg(m_handle));
      SqlRow row;
      const int columns = sqlite3_column_count(raw);
      for (int column = 0; column < columns; ++column) {
        if (sqlite3_column_type(raw, column) == SQLITE_NULL) {
          row.emplace_back();
          continue;
        }
        // Calling column_text before column_bytes gives the byte length of that text form, numbers
        // included.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, column));
        row.emplace_back(
            std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(raw, column))));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  Result<void> execute_script(std::string_view sql) override {
    char* message = nullptr;
    const std::string text(sql);
    // sqlite3_exec runs every statement in the text, so one call applies a whole multi-statement
    // script.
    if (sqlite3_exec(m_handle, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string error = message ? message : "unknown SQLite error";
      sqlite3_free(message);
      return fail(error);
    }
    return {};
  }

  // IMMEDIATE takes the write lock at BEGIN, so a writer waits there under the busy timeout
  // instead of failing when a read transaction later tries to write.
  Result<void> begin_write() override { return execute_script("BEGIN IMMEDIATE"); }

 private:
  sqlite3* m_handle;
};

}  // namespace

Result<std::unique_ptr<Database>> open_sqlite(const std::string& path) {
  sqlite3* handle = nullptr;
  // NOMUTEX drops SQLite's per-connection lock, so one connection must not be used by two threads
  // at once.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &handle, flags, nullptr) != SQLITE_OK) {
    // With no handle, SQLite could not allocate one; closing a null handle does nothing.
    std::string error = handle ? sqlite3_errmsg(handle) : "out of memory";
    sqlite3_close_v2(handle);
    return fail("cannot open " + path + ": " + error);
  }
  // Waits up to 5000 ms for another connection's lock before reporting busy.
  sqlite3_busy_timeout(handle, 5000);
  auto database = std::make_unique<SqliteDatabase>(handle);
  if (auto set = database->execute_script(
          "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL");
      !set) {
    return fail("cannot set up " + path + ": " + set.error());
  }
  return std::unique_ptr<Database>(std::move(database));
}

}  // namespace kw::server
