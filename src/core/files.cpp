/*
 * Wraps POSIX file and folder calls so that each failure comes back as a Result text. Opens go
 * through open_without_waiting, which adds O_NONBLOCK and O_CLOEXEC and clears the non-blocking
 * flag right after; keep_regular_file then checks the kind of file. read_up_to and write_all loop
 * over short transfers and EINTR, and replace_file_atomically combines writing with a temporary
 * file, fsync and rename.
 */
#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/os_error.h"
#include "core/uuid.h"

namespace kw {
namespace {

struct CloseFolder {
  // Used as the unique_ptr deleter so that every return path of read_folder closes the stream.
  void operator()(DIR* folder) const { ::closedir(folder); }
};

std::string parent_folder(const std::string& path) {
  // "a/b" gives "a", "/b" gives "/" and a bare name gives ".", matching the folder the temporary
  // file name is built in.
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos)
    return ".";
  if (slash == 0)
    return "/";
  return path.substr(0, slash);
}

// Opens with O_NONBLOCK so that a named pipe never holds `open`, then turns
// blocking back on for the reads and writes that follow.
Result<UniqueFd> open_without_waiting(const std::string& path, int flags, mode_t mode) {
  if (auto checked = check_no_nul_byte(path); !checked)
    return fail(std::move(checked.error()));
  UniqueFd file(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode));
  if (!file.valid())
    return fail(os_error_text(errno));
  // Setting the flags to just O_APPEND, when the caller passed it, drops O_NONBLOCK while keeping
  // append mode.
  if (::fcntl(file.get(), F_SETFL, flags & O_APPEND) != 0)
    return fail(os_error_text(errno));
  return file;
}

}  // namespace

Result<void> check_no_nul_byte(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return fail(NUL_IN_PATH_TEXT);
  return {};
}

Result<UniqueFd> open_for_reading(const std::string& path) {
  return open_without_waiting(path, O_RDONLY, 0);
}

Result<UniqueFd> keep_regular_file(UniqueFd file) {
  struct stat info {};
  if (::fstat(file.get(), &info) != 0)
    return fail(os_error_text(errno));
  if (S_ISDIR(info.st_mode))
    return fail(os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode))
    return fail(NOT_A_REGULAR_FILE_TEXT);
  if (::fcntl(file.get(), F_SETFL, 0) != 0)
    return fail(os_error_text(errno));
  return file;
}

Result<UniqueFd> open_regular_file(const std::string& path) {
  auto file = open_for_reading(path);
  if (!file) {
    // A socket cannot even be opened; say why rather than how.
    struct stat info {};
    // Only consulted after the open failed; any other failure keeps the open's own error.
    if (::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
      return fail(NOT_A_REGULAR_FILE_TEXT);
    }
    return file;
  }
  return keep_regular_file(std::move(*file));
}

Result<UniqueFd> open_for_writing(const std::string& path, mode_t mode) {
  return open_without_waiting(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

Result<std::string> read_up_to(int file, std::size_t limit) {
  std::string bytes;
  struct stat info {};
  // The reported size only sizes the reservation; the loop still reads until end of file, so a
  // file that grows or reports 0 is read in full.
  if (::fstat(file, &info) == 0 && info.st_size > 0) {
    bytes.reserve(std::min(limit, static_cast<std::size_t>(info.st_size)));
  }
  char buffer[65536];
  while (bytes.size() < limit) {
    // Each read asks for at most the remaining allowance, so with a limit of 400001 the string
    // never exceeds 400001 bytes.
    const ssize_t got = ::read(file, buffer, std::min(sizeof buffer, limit - bytes.size()));
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return fail(os_error_text(errno));
    }
    if (got == 0)
      break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

Result<void> write_all(int file, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(file, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return fail(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<std::string> read_whole_file(const std::string& path) {
  return open_for_reading(path).and_then(
      [](const UniqueFd& file) { return read_up_to(file.get()); });
}

const std::optional<FolderItem::Details>& FolderItem::details() const {
  if (!m_looked_up) {
    m_looked_up = true;
    struct stat info {};
    // The descriptor and name are those of the entry being visited; the name points into readdir's
    // buffer, so a FolderItem is only usable inside the visit call.
    if (::fstatat(m_folder, m_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
      m_details = Details{S_ISDIR(info.st_mode), static_cast<std::uint64_t>(info.st_size)};
    }
  }
  return m_details;
}

tl::expected<void, FolderError> read_folder(
    const std::string& path, const std::function<FolderReading(const FolderItem&)>& visit) {
  if (auto checked = check_no_nul_byte(path); !checked) {
    return tl::unexpected(FolderError{FolderError::Step::Open, std::move(checked.error())});
  }
  std::unique_ptr<DIR, CloseFolder> folder(::opendir(path.c_str()));
  if (!folder)
    return tl::unexpected(FolderError{FolderError::Step::Open, os_error_text(errno)});
  for (;;) {
    // readdir returns null both at the end and on error; clearing errno first is the only way to
    // tell the two apart.
    errno = 0;
    const dirent* entry = ::readdir(folder.get());
    if (entry == nullptr) {
      if (errno != 0) {
        return tl::unexpected(FolderError{FolderError::Step::Read, os_error_text(errno)});
      }
      return {};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    // d_name is passed rather than the string_view so that FolderItem keeps a NUL-terminated name
    // for fstatat.
    if (visit(FolderItem(::dirfd(folder.get()), entry->d_name)) == FolderReading::Stop)
      return {};
  }
}

Result<void> create_folders(const std::string& path) {
  if (path.empty())
    return fail(os_error_text(ENOENT));
  if (auto checked = check_no_nul_byte(path); !checked)
    return checked;
  std::string prefix;
  std::size_t position = 0;
  while (position != std::string::npos) {
    // Searching from position + 1 skips a leading slash: "/a/b" builds "/a" then "/a/b", and "a/b"
    // builds "a" then "a/b".
    const std::size_t slash = path.find('/', position + 1);
    prefix = path.substr(0, slash);
    position = slash;
    if (prefix.empty() || prefix == "/")
      continue;
    // EEXIST is accepted for any existing kind of file; the final stat below is what rejects a
    // non-folder at the full path.
    if (::mkdir(prefix.c_str(), 0777) == 0 || errno == EEXIST)
      continue;
    return fail(os_error_text(errno));
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return fail(os_error_text(errno));
  if (!S_ISDIR(info.st_mode))
    return fail(os_error_text(ENOTDIR));
  return {};
}

Result<void> replace_file_atomically(const std::string& path, std::string_view contents,
                                     mode_t mode) {
  if (auto checked = check_no_nul_byte(path); !checked)
    return checked;
  const std::string folder = parent_folder(path);
  // The temporary name is hidden, keeps the target's name and adds the first eight characters of a
  // random UUID; O_EXCL makes a clash fail rather than reuse an existing file.
  const std::string temporary = folder + "/." + path.substr(path.find_last_of('/') + 1) + "." +
                                new_uuid_v4().substr(0, 8) + ".tmp";
  UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (file.get() < 0)
    return fail(os_error_text(errno));

  const auto abandon = [&](int code) {
    ::unlink(temporary.c_str());
    return fail(os_error_text(code));
  };
  if (auto written = write_all(file.get(), contents); !written) {
    ::unlink(temporary.c_str());
    return written;
  }
  // Flushing before the rename means the rename never exposes a file whose bytes are not yet on
  // disk.
  if (::fsync(file.get()) != 0)
    return abandon(errno);
  if (file.close() != 0)
    return abandon(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    return abandon(errno);

  // Make the rename itself durable; a failure here no longer risks the data.
  UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0)
    ::fsync(directory.get());
  return {};
}

}  // namespace kw
