/*
 * Stores users, sessions, conversations and memories through a pool of database connections, with
 * each statement written to run on both SQLite and PostgreSQL using $n placeholders. Storage::open
 * picks the engine from the target, opens the pool and brings the schema up to date before a
 * Storage exists. After that, each method borrows a connection through the pool's with and turns
 * the returned rows into records. Changes that span several statements go through in_transaction,
 * so they apply entirely or not at all. Rows arrive as optional strings and are read by position,
 * so the column order in each SELECT matters.
 */
#include "server/storage.h"

#include <array>

namespace kw::server {
namespace {

// Each step brings the schema from version i to i + 1; steps are only ever
// added at the end.
struct Migration {
  // The same step in each engine's syntax; both must produce the same tables and columns, since
  // the queries below are shared.
  const char* sqlite;
  const char* postgres;
};

constexpr std::array<Migration, 1> MIGRATIONS = {{
    {R"sql(
CREATE TABLE users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  email TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE sessions (
  token_digest TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE INDEX sessions_by_user ON sessions(user_id);
CREATE INDEX sessions_by_expiry ON sessions(expires_at);
CREATE TABLE conversations (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  id TEXT NOT NULL,
  title TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  messages TEXT NOT NULL,
  PRIMARY KEY (user_id, id));
CREATE TABLE memories (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  content TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE INDEX memories_by_user ON memories(user_id, created_at);
)sql",
     R"sql(
CREATE TABLE users (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  name TEXT NOT NULL,
  email TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  created_at BIGINT NOT NULL);
CREATE TABLE sessions (
  token_digest TEXT PRIMARY KEY,
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL);
CREATE INDEX sessions_by_user ON sessions(user_id);
CREATE INDEX sessions_by_expiry ON sessions(expires_at);
CREATE TABLE conversations (
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  id TEXT NOT NULL,
  title TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL,
  messages TEXT NOT NULL,
  PRIMARY KEY (user_id, id));
CREATE TABLE memories (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  content TEXT NOT NULL,
  created_at BIGINT NOT NULL);
CREATE INDEX memories_by_user ON memories(user_id, created_at);
)sql"},
}};

// Runs `work` inside a write transaction: committed when it succeeds,
// rolled back otherwise.
template <typename Work>
auto in_transaction(Database& database, Work&& work) -> decltype(work()) {
  // If BEGIN fails there is nothing to roll back, so its error is returned directly.
  if (auto begun = database.begin_write(); !begun)
    return fail(begun.error());
  auto result = work();
  // A failed step rolls back and returns its own error; any error from the rollback is ignored.
  if (!result) {
    (void)database.execute_script("ROLLBACK");
    return result;
  }
  // A failed COMMIT may leave the transaction open, so a rollback is tried before the commit error
  // is returned.
  if (auto committed = database.execute_script("COMMIT"); !committed) {
    (void)database.execute_script("ROLLBACK");
    return fail(committed.error());
  }
  return result;
}

// Creates the version table outside the transaction, where IF NOT EXISTS makes repeats harmless.
// Then, in one write transaction, it reads the version, runs the missing steps and records the new
// version. A new database has no row, counts as 0, runs MIGRATIONS[0] and inserts 1; a database
// already at 1 runs nothing and rewrites 1.
Result<void> migrate(Database& database) {
  const bool postgres = database.dialect() == SqlDialect::Postgres;
  if (auto made = database.execute_script(
          "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
      !made) {
    return made;
  }
  return in_transaction(database, [&]() -> Result<void> {
    // Several instances starting at once on one database take turns.
    if (postgres) {
      // The transaction-scoped advisory lock is released at commit or rollback, so a second
      // instance waits here and then finds the schema current. SQLite needs no such lock, because
      // BEGIN IMMEDIATE already admits one writer at a time.
      if (auto locked = database.query("SELECT pg_advisory_xact_lock(7410021)"); !locked)
        return fail(locked.error());
    }
    auto rows = database.query("SELECT version FROM schema_version");
    if (!rows)
      return fail(rows.error());
    const std::int64_t current = first_integer(*rows).value_or(0);
    // A version above this binary's step count means a later schema, so the server refuses to run
    // on it.
    if (current > static_cast<std::int64_t>(MIGRATIONS.size())) {
      return fail("the database has schema version " + std::to_string(current) +
                  ", newer than this server understands (" + std::to_string(MIGRATIONS.size()) +
                  ")");
    }
    for (std::size_t step = static_cast<std::size_t>(current); step < MIGRATIONS.size(); ++step) {
      const char* script = postgres ? MIGRATIONS[step].postgres : MIGRATIONS[step].sqlite;
      if (auto ran = database.execute_script(script); !ran)
        return fail("migration to version " + std::to_string(step + 1) + ": " + ran.error());
    }
    // The table gets one row on the first migration; later runs update that row.
    if (rows->empty()) {
      if (auto set = database.query("INSERT INTO schema_version (version) VALUES ($1)",
                                    {static_cast<std::int64_t>(MIGRATIONS.size())});
          !set) {
        return fail(set.error());
      }
    } else if (auto set = database.query("UPDATE schema_version SET version = $1",
                                         {static_cast<std::int64_t>(MIGRATIONS.size())});
               !set) {
      return fail(set.error());
    }
    return {};
  });
}

// Reads id, name, email and created_at from columns 0 to 3; every query passed here must select
// them in that order.
User user_from(const SqlRow& row) {
  return User{to_integer(row.at(0)), row.at(1).value_or(""), row.at(2).value_or(""),
              to_integer(row.at(3))};
}

// password_hash is last, so user_from reads the first four columns and one_account reads index 4.
constexpr const char* ACCOUNT_COLUMNS = "id, name, email, created_at, password_hash";

// An empty result means no such account, not an error; only the first row is used.
Result<std::optional<Account>> one_account(Result<std::vector<SqlRow>> rows) {
  if (!rows)
    return fail(rows.error());
  if (rows->empty())
    return std::optional<Account>();
  const SqlRow& row = rows->front();
  return std::optional<Account>(Account{user_from(row), row.at(4).value_or("")});
}

// Keeps only success or failure for statements whose rows are not needed.
Result<void> done(const Result<std::vector<SqlRow>>& rows) {
  if (!rows)
    return fail(rows.error());
  return {};
}

}  // namespace

// The newest version equals the number of migration steps.
int Storage::schema_version() {
  return static_cast<int>(MIGRATIONS.size());
}

Result<std::unique_ptr<Storage>> Storage::open(const std::string& target, int connections) {
  const bool postgres = target.starts_with("postgresql://") || target.starts_with("postgres://");
  auto pool = DatabasePool::open(
      [&] { return postgres ? open_postgres(target) : open_sqlite(target); }, connections);
  if (!pool)
    return fail(pool.error());
  // Migration runs on one pooled connection before the Storage is built, so no method ever runs
  // against an older schema.
  auto migrated = (*pool)->with([](Database& database) { return migrate(database); });
  if (!migrated)
    return fail(migrated.error());
  return std::unique_ptr<Storage>(new Storage(std::move(*pool)));
}

Result<void> Storage::check() {
  return m_pool->with([](Database& database) { return done(database.query("SELECT 1")); });
}

Result<std::optional<User>> Storage::create_account(const std::string& name,
                                                    const std::string& email,
                                                    const std::string& password_hash,
                                                    std::int64_t now) {
  return m_pool->with([&](Database& database) -> Result<std::optional<User>> {
    // When the email is taken, ON CONFLICT DO NOTHING returns no row, which becomes an empty
    // optional rather than an error. The returned User is built from the inputs, not read back.
    auto rows = database.query(
        "INSERT INTO users (name, email, password_hash, created_at) VALUES ($1, $2, $3, $4) "
        "ON CONFLICT (email) DO NOTHING RETURNING id",
        {name, email, password_hash, now});
    if (!rows)
      return fail(rows.error());
    const auto id = first_integer(*rows);
    if (!id)
      return std::optional<User>();
    return std::optional<User>(User{*id, name, email, now});
  });
}

Result<std::optional<Account>> Storage::account_by_email(const std::string& email) {
  return m_pool->with([&](Database& database) {
    return one_account(database.query(
        std::string("SELECT ") + ACCOUNT_COLUMNS + " FROM users WHERE email = $1", {email}));
  });
}

Result<std::optional<Account>> Storage::account_by_id(std::int64_t user_id) {
  return m_pool->with([&](Database& database) {
    return one_account(database.query(
        std::string("SELECT ") + ACCOUNT_COLUMNS + " FROM users WHERE id = $1", {user_id}));
  });
}

Result<void> Storage::rename(std::int64_t user_id, const std::string& name) {
  // Succeeds even when no user has user_id, since the affected row count is not checked.
  return m_pool->with([&](Database& database) {
    return done(database.query("UPDATE users SET name = $2 WHERE id = $1", {user_id, name}));
  });
}

Result<bool> Storage::change_email(std::int64_t user_id, const std::string& email) {
  return m_pool->with([&](Database& database) -> Result<bool> {
    // The NOT EXISTS guard skips the update, so false comes back when another user already has the
    // email; false also comes back when no user has user_id.
    auto rows = database.query(
        "UPDATE users SET email = $2 WHERE id = $1 AND NOT EXISTS "
        "(SELECT 1 FROM users WHERE email = $2 AND id <> $1) RETURNING id",
        {user_id, email});
    if (!rows)
      return fail(rows.error());
    return !rows->empty();
  });
}

Result<void> Storage::change_password_hash(std::int64_t user_id, const std::string& hash) {
  return m_pool->with([&](Database& database) {
    return done(
        database.query("UPDATE users SET password_hash = $2 WHERE id = $1", {user_id, hash}));
  });
}

Result<void> Storage::delete_account(std::int64_t user_id) {
  return m_pool->with([&](Database& database) {
    // All four deletes commit together or not at all, and the users row goes last, after the rows
    // that refer to it.
    return in_transaction(database, [&]() -> Result<void> {
      // Spelled out rather than left to ON DELETE CASCADE, which SQLite
      // applies only on connections that turned foreign keys on.
      for (const char* sql :
           {"DELETE FROM sessions WHERE user_id = $1",
            "DELETE FROM conversations WHERE user_id = $1",
            "DELETE FROM memories WHERE user_id = $1", "DELETE FROM users WHERE id = $1"}) {
        if (auto ran = database.query(sql, {user_id}); !ran)
          return fail(ran.error());
      }
      return {};
    });
  });
}

Result<void> Storage::add_session(const std::string& digest, std::int64_t user_id, std::int64_t now,
                                  std::int64_t expires_at) {
  return m_pool->with([&](Database& database) -> Result<void> {
    // Expired sessions are swept as new ones come in.
    if (auto swept = database.query("DELETE FROM sessions WHERE expires_at <= $1", {now}); !swept)
      return fail(swept.error());
    return done(
        database.query("INSERT INTO sessions (token_digest, user_id, created_at, expires_at) "
                       "VALUES ($1, $2, $3, $4)",
                       {digest, user_id, now, expires_at}));
  });
}

Result<std::optional<User>> Storage::session_user(const std::string& digest, std::int64_t now) {
  return m_pool->with([&](Database& database) -> Result<std::optional<User>> {
    // A session counts only while expires_at is strictly after now; at now equal to expires_at it
    // has ended, in line with the sweep's <=.
    auto rows = database.query(
        "SELECT users.id, users.name, users.email, users.created_at FROM sessions "
        "JOIN users ON users.id = sessions.user_id "
        "WHERE sessions.token_digest = $1 AND sessions.expires_at > $2",
        {digest, now});
    if (!rows)
      return fail(rows.error());
    if (rows->empty())
      return std::optional<User>();
    return std::optional<User>(user_from(rows->front()));
  });
}

Result<void> Storage::end_sessions(std::int64_t user_id, const std::optional<std::string>& keep) {
  return m_pool->with([&](Database& database) {
    // keep names one token digest to spare; without it, every session of the user is deleted.
    if (keep) {
      return done(database.query("DELETE FROM sessions WHERE user_id = $1 AND token_digest <> $2",
                                 {user_id, *keep}));
    }
    return done(database.query("DELETE FROM sessions WHERE user_id = $1", {user_id}));
  });
}

// Each record is inserted or overwritten by (user_id, id) in one transaction, so a failure leaves
// none of the batch applied. Conversations not in records are left alone.
Result<void> Storage::upsert_conversations(std::int64_t user_id,
                                           const std::vector<ConversationRecord>& records) {
  return m_pool->with([&](Database& database) {
    return in_transaction(database, [&]() -> Result<void> {
      for (const ConversationRecord& record : records) {
        auto ran = database.query(
            "INSERT INTO conversations (user_id, id, title, created_at, updated_at, messages) "
            "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (user_id, id) DO UPDATE SET "
            "title = excluded.title, created_at = excluded.created_at, "
            "updated_at = excluded.updated_at, messages = excluded.messages",
            {user_id, record.id, record.title, record.created_at, record.updated_at,
             record.messages_json});
        if (!ran)
          return fail(ran.error());
      }
      return {};
    });
  });
}

Result<std::vector<ConversationRecord>> Storage::conversations(std::int64_t user_id) {
  return m_pool->with([&](Database& database) -> Result<std::vector<ConversationRecord>> {
    // Most recently updated first, with ties ordered by id so the order is stable; a null messages
    // column reads as "[]".
    auto rows = database.query(
        "SELECT id, title, created_at, updated_at, messages FROM conversations "
        "WHERE user_id = $1 ORDER BY updated_at DESC, id",
        {user_id});
    if (!rows)
      return fail(rows.error());
    std::vector<ConversationRecord> records;
    for (const SqlRow& row : *rows) {
      records.push_back({row.at(0).value_or(""), row.at(1).value_or(""), to_integer(row.at(2)),
                         to_integer(row.at(3)), row.at(4).value_or("[]")});
    }
    return records;
  });
}

Result<void> Storage::delete_conversation(std::int64_t user_id, const std::string& id) {
  // Deleting a conversation that does not exist still succeeds.
  return m_pool->with([&](Database& database) {
    return done(
        database.query("DELETE FROM conversations WHERE user_id = $1 AND id = $2", {user_id, id}));
  });
}

Result<std::vector<MemoryRecord>> Storage::memories(std::int64_t user_id, std::int64_t limit) {
  return m_pool->with([&](Database& database) -> Result<std::vector<MemoryRecord>> {
    // limit caps the row count. Newest come first, and id DESC puts later inserts first among
    // memories with the same created_at.
    auto rows = database.query(
        "SELECT id, content, created_at FROM memories WHERE user_id = $1 "
        "ORDER BY created_at DESC, id DESC LIMIT $2",
        {user_id, limit});
    if (!rows)
      return fail(rows.error());
    std::vector<MemoryRecord> records;
    for (const SqlRow& row : *rows)
      records.push_back({to_integer(row.at(0)), row.at(1).value_or(""), to_integer(row.at(2))});
    return records;
  });
}

Result<std::int64_t> Storage::add_memory(std::int64_t user_id, const std::string& content,
                                         std::int64_t now) {
  return m_pool->with([&](Database& database) -> Result<std::int64_t> {
    auto rows = database.query(
        "INSERT INTO memories (user_id, content, created_at) VALUES ($1, $2, $3) RETURNING id",
        {user_id, content, now});
    if (!rows)
      return fail(rows.error());
    // RETURNING yields the new id; if no row came back, the result would be 0.
    return first_integer(*rows).value_or(0);
  });
}

Result<bool> Storage::remove_memory(std::int64_t user_id, std::int64_t memory_id) {
  return m_pool->with([&](Database& database) -> Result<bool> {
    // RETURNING shows whether a row matched: false when the memory does not exist or belongs to
    // another user.
    auto rows = database.query("DELETE FROM memories WHERE user_id = $1 AND id = $2 RETURNING id",
                               {user_id, memory_id});
    if (!rows)
      return fail(rows.error());
    return !rows->empty();
  });
}

}  // namespace kw::server
