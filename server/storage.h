#pragma once

// Accounts, sessions, conversation history and memories, on SQLite or
// PostgreSQL through `Database`. Every call blocks on the database: run them
// on the storage threads, never on the I/O threads. Thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "server/database.h"

namespace kw::server {

struct User {
  std::int64_t id = 0;
  std::string name;
  std::string email;
  std::int64_t created_at = 0;  // ms since 1970
};

struct Account {
  User user;
  std::string password_hash;
};

struct ConversationRecord {
  std::string id;
  std::string title;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::string messages_json;  // the canonical JSON text of the message list
};

struct MemoryRecord {
  std::int64_t id = 0;
  std::string content;
  std::int64_t created_at = 0;
};

class Storage {
 public:
  // Opens the pool and brings the schema up to date. `target` is a
  // postgresql:// (or postgres://) URL, or the path of a SQLite file.
  static Result<std::unique_ptr<Storage>> open(const std::string& target, int connections);

  // The schema version this program writes.
  static int schema_version();

  // A round trip to the database, for health checks.
  Result<void> check();

  // None when the e-mail address is taken.
  Result<std::optional<User>> create_account(const std::string& name, const std::string& email,
                                             const std::string& password_hash, std::int64_t now);
  Result<std::optional<Account>> account_by_email(const std::string& email);
  Result<std::optional<Account>> account_by_id(std::int64_t user_id);
  Result<void> rename(std::int64_t user_id, const std::string& name);
  // False when another account has that address.
  Result<bool> change_email(std::int64_t user_id, const std::string& email);
  Result<void> change_password_hash(std::int64_t user_id, const std::string& hash);
  // Removes the account with its sessions, conversations and memories.
  Result<void> delete_account(std::int64_t user_id);

  Result<void> add_session(const std::string& digest, std::int64_t user_id, std::int64_t now,
                           std::int64_t expires_at);
  // The user of an unexpired session; none for an unknown or expired one.
  Result<std::optional<User>> session_user(const std::string& digest, std::int64_t now);
  // Ends every session of the user, except `keep` when given.
  Result<void> end_sessions(std::int64_t user_id, const std::optional<std::string>& keep = {});

  // Inserts or replaces each record by id, within the user's own records
  // only; all or nothing.
  Result<void> upsert_conversations(std::int64_t user_id,
                                    const std::vector<ConversationRecord>& records);
  // Newest `updated_at` first.
  Result<std::vector<ConversationRecord>> conversations(std::int64_t user_id);
  Result<void> delete_conversation(std::int64_t user_id, const std::string& id);

  // Newest first, at most `limit`.
  Result<std::vector<MemoryRecord>> memories(std::int64_t user_id, std::int64_t limit);
  Result<std::int64_t> add_memory(std::int64_t user_id, const std::string& content,
                                  std::int64_t now);
  // False when the user has no memory with that id.
  Result<bool> remove_memory(std::int64_t user_id, std::int64_t memory_id);

 private:
  explicit Storage(std::unique_ptr<DatabasePool> pool) : m_pool(std::move(pool)) {}
  std::unique_ptr<DatabasePool> m_pool;
};

}  // namespace kw::server
