/*
 * Finds the user's home folder and the per-platform data folder, and tests whether a path falls
 * inside a folder by file identity. lies_inside_folder resolves the deepest existing part of the
 * path with realpath, then walks that real location upward, comparing each step's device and inode
 * with the folder's.
 */
#include "core/data_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "core/app_state.h"

namespace kw {

std::string home_folder_path() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return home;
  }
  // sysconf may answer -1 when the system sets no bound; 16384 bytes is then used as the buffer
  // size.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

std::string resolve_data_dir() {
#ifdef __APPLE__
  const std::string home = home_folder_path();
  if (home.empty())
    return ".";
  return home + "/Library/Application Support/" + APP_ID;
#else
  // A relative XDG_DATA_HOME is ignored, so the data folder never depends on the working
  // directory.
  if (const char* data_home = std::getenv("XDG_DATA_HOME");
      data_home != nullptr && data_home[0] == '/') {
    return std::string(data_home) + "/" + APP_ID;
  }
  const std::string home = home_folder_path();
  if (home.empty())
    return ".";
  return home + "/.local/share/" + APP_ID;
#endif
}

bool lies_inside_folder(const std::string& path, const std::string& folder) {
  if (path.empty() || path.find('\0') != std::string::npos)
    return false;
  if (folder.empty() || folder.find('\0') != std::string::npos)
    return false;
  struct stat wanted {};
  // A folder that cannot be stat'ed, a missing one included, contains nothing.
  if (::stat(folder.c_str(), &wanted) != 0)
    return false;

  std::string existing = path;
  std::unique_ptr<char, decltype(&::free)> real(nullptr, &::free);
  // For "/a/b/new.txt" where only "/a/b" exists, realpath fails once, the path is cut to "/a/b",
  // and that is resolved instead; a relative name with no slash left fails.
  for (;;) {
    real.reset(::realpath(existing.c_str(), nullptr));
    if (real)
      break;
    const auto slash = existing.find_last_of('/');
    if (slash == std::string::npos)
      return false;
    existing = slash == 0 ? "/" : existing.substr(0, slash);
  }
  // Up from the real location to the root, one folder at a time.
  std::string at = real.get();
  for (;;) {
    struct stat info {};
    if (::stat(at.c_str(), &info) == 0 && info.st_dev == wanted.st_dev &&
        info.st_ino == wanted.st_ino) {
      return true;
    }
    if (at == "/")
      return false;
    const auto slash = at.find_last_of('/');
    at = slash == 0 || slash == std::string::npos ? "/" : at.substr(0, slash);
  }
}

}  // namespace kw
