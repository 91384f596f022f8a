#include "core/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/app_state.h"

namespace kw {

std::string home_folder_path() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return home;
  }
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
  if (home.empty()) return ".";
  return home + "/Library/Application Support/" + APP_ID;
#else
  if (const char* data_home = std::getenv("XDG_DATA_HOME");
      data_home != nullptr && data_home[0] == '/') {
    return std::string(data_home) + "/" + APP_ID;
  }
  const std::string home = home_folder_path();
  if (home.empty()) return ".";
  return home + "/.local/share/" + APP_ID;
#endif
}

}  // namespace kw
