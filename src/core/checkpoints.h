#pragma once

// The previous content of every file write_file and edit_file change, kept
// so that the change can be taken back. Checkpoints live in the data folder,
// under checkpoints/, one folder per conversation and one file per tool
// call, both named by the SHA-256 of their ids: the ids arrive from outside
// and never become a path. Each record also holds the SHA-256 of what the
// tool wrote, and undoing restores a file only while it still holds exactly
// that. Thread-safe: one lock serialises every operation.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kw {

inline constexpr const char* CHECKPOINTS_FOLDER = "checkpoints";
// The records together stay below this; the oldest go first.
inline constexpr std::uint64_t CHECKPOINT_SPACE_LIMIT = 200ull * 1024 * 1024;

// The hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

class Checkpoints {
 public:
  explicit Checkpoints(std::string data_dir, std::uint64_t space_limit = CHECKPOINT_SPACE_LIMIT);

  // Records, before the tool call `call_id` of `conversation_id` writes
  // `after` to `path`, what the file holds now (`before`; nothing when there
  // is no file). The record is on disk, flushed, when this returns: a crash
  // during the write that follows loses nothing. Then prunes the oldest
  // records until all fit in the space limit. Folders get permission bits
  // 0700, records 0600.
  Result<void> keep(const std::string& conversation_id, const std::string& call_id,
                    const std::string& path, const std::optional<std::string>& before,
                    std::string_view after);

  // Takes back the changes of `call_ids`, newest first, all or nothing. Every
  // file is checked before any is touched: each must hold exactly what its
  // call wrote (after the newer calls of the list are taken back); otherwise
  // the error names the file and nothing changes. A restore that fails midway
  // puts back what was already restored. A file the call created is removed.
  // On success the records are gone.
  Result<void> undo(const std::vector<std::string>& call_ids);

  // Keeps the records only of the conversations in `listed` (the ids of the
  // saved conversation list). A conversation that a list once held and no
  // longer holds was deleted: its records go. One that no list has held yet
  // may be too new to be saved, so its records go only after a day without
  // change.
  void keep_only_listed(const std::set<std::string>& listed);

 private:
  std::string folder() const;
  void prune();

  std::mutex m_lock;
  std::string m_data_dir;
  std::uint64_t m_space_limit;
};

}  // namespace kw
