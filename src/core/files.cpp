#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/os_error.h"
#include "core/unique_fd.h"
#include "core/uuid.h"

namespace kw {
namespace {

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::string parent_folder(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<std::string> to_system_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(NUL_IN_PATH_TEXT);
  return std::string(path);
}

Result<std::string> read_whole_file(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(os_error_text(errno));
  std::string contents;
  struct stat info {};
  if (::fstat(file.get(), &info) == 0 && info.st_size > 0) {
    contents.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (got == 0) break;
    contents.append(buffer, static_cast<std::size_t>(got));
  }
  return contents;
}

Result<void> create_folders(const std::string& path) {
  if (path.empty()) return fail(os_error_text(ENOENT));
  std::string prefix;
  std::size_t position = 0;
  while (position != std::string::npos) {
    const std::size_t slash = path.find('/', position + 1);
    prefix = path.substr(0, slash);
    position = slash;
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), 0777) == 0 || errno == EEXIST) continue;
    return fail(os_error_text(errno));
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(info.st_mode)) return fail(os_error_text(ENOTDIR));
  return {};
}

Result<void> replace_file_atomically(const std::string& path, std::string_view contents,
                                     mode_t mode) {
  const std::string folder = parent_folder(path);
  const std::string temporary = folder + "/." + path.substr(path.find_last_of('/') + 1) +
                                "." + new_uuid_v4().substr(0, 8) + ".tmp";
  UniqueFd file(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (file.get() < 0) return fail(os_error_text(errno));

  const auto abandon = [&](int code) {
    ::unlink(temporary.c_str());
    return fail(os_error_text(code));
  };
  if (auto written = write_all(file.get(), contents); !written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (::fsync(file.get()) != 0) return abandon(errno);
  if (file.close() != 0) return abandon(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon(errno);

  // Make the rename itself durable; a failure here no longer risks the data.
  UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) ::fsync(directory.get());
  return {};
}

}  // namespace kw
