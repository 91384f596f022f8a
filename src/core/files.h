#pragma once

// The one place that opens, reads and writes files and lists folders. Callers
// keep only their own filter, sort and limit; every failure is a value
// holding `os_error_text` of the failing step (or `NUL_IN_PATH_TEXT`).

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/unique_fd.h"

namespace kw {

// Succeeds when `path` can be handed to the operating system at all, that is
// when it holds no NUL byte; the error is `NUL_IN_PATH_TEXT`.
Result<void> check_no_nul_byte(std::string_view path);

// Opens a file for reading without waiting: a named pipe with no writer would
// otherwise hold the calling thread in `open` for ever (and shutting down
// would then wait on that thread). Reads block as usual afterwards; a pipe
// with no writer reads as empty.
Result<UniqueFd> open_for_reading(const std::string& path);

// The reason given for a named pipe, device or socket where only a regular
// file will do.
inline constexpr const char* NOT_A_REGULAR_FILE_TEXT =
    "not a regular file (a named pipe, device or socket), which cannot be read";

// Opens a regular file for reading, without waiting as `open_for_reading`
// does. A folder fails with the system's is-a-directory error, any other
// kind of file with `NOT_A_REGULAR_FILE_TEXT`: reading a pipe or a device
// could wait for ever or never end.
Result<UniqueFd> open_regular_file(const std::string& path);

// `file` (opened without waiting, as above) when it is a regular file, made
// blocking again; the errors are those of `open_regular_file`.
Result<UniqueFd> keep_regular_file(UniqueFd file);

// Opens `path` for writing, creating it with `mode` reduced by the
// file-creation mask and emptying it. A named pipe without a reader fails at
// once instead of waiting.
Result<UniqueFd> open_for_writing(const std::string& path, mode_t mode = 0666);

inline constexpr std::size_t NO_LIMIT = std::numeric_limits<std::size_t>::max();

// Reads until the end of the file or until `limit` bytes are read, whichever
// comes first. Reading one byte past a caller's own limit tells whether the
// file goes on.
Result<std::string> read_up_to(int file, std::size_t limit = NO_LIMIT);

// Writes every byte, resuming after short writes and interruptions.
Result<void> write_all(int file, std::string_view bytes);

// Reads the whole file.
Result<std::string> read_whole_file(const std::string& path);

// One entry of a folder as the system delivers it.
class FolderItem {
 public:
  FolderItem(int folder, const char* name) : m_folder(folder), m_name(name) {}

  // The name's bytes as stored: not necessarily UTF-8.
  std::string_view name() const { return m_name; }

  // The entry's own details, a symbolic link not followed; read on first
  // use, so entries a caller skips by name cost no system call. Nothing when
  // they cannot be read.
  struct Details {
    bool is_folder = false;
    std::uint64_t size = 0;
  };
  const std::optional<Details>& details() const;

 private:
  int m_folder;
  const char* m_name;
  mutable bool m_looked_up = false;
  mutable std::optional<Details> m_details;
};

enum class FolderReading {
  Continue,
  Stop,
};

struct FolderError {
  enum class Step {
    // The folder could not be opened (missing, a file, no permission).
    Open,
    // Reading the next entry failed.
    Read,
  };
  Step step;
  std::string text;
};

// Calls `visit` with every entry except "." and "..", in the order the system
// delivers them, until it answers `Stop` or the entries run out.
tl::expected<void, FolderError> read_folder(
    const std::string& path, const std::function<FolderReading(const FolderItem&)>& visit);

// Creates `path` and its missing parents with permission bits 0777 reduced by
// the file-creation mask; an existing folder is fine.
Result<void> create_folders(const std::string& path);

// Replaces the file at `path` with `contents` so that it holds either the old
// or the new contents even if the process dies or the disk fills up: the bytes
// go to a temporary file in the same folder, which is flushed to disk and then
// renamed over `path`. A new file gets `mode` reduced by the file-creation
// mask; so does a replaced one, whatever its old bits. On failure the
// temporary file is removed and the error is `os_error_text` of the failing step.
Result<void> replace_file_atomically(const std::string& path, std::string_view contents,
                                     mode_t mode = 0666);

}  // namespace kw
