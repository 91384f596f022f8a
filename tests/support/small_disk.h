#pragma once

// A 64 KiB file system mounted at a folder, unmounted when the test ends;
// mounting needs the right to mount, so without it tests skip.

#include <sys/mount.h>

#include <filesystem>
#include <string>

namespace kw::test {

class SmallDisk {
 public:
  explicit SmallDisk(std::string path) : m_path(std::move(path)) {
    std::filesystem::create_directories(m_path);
    m_mounted = ::mount("tmpfs", m_path.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~SmallDisk() {
    if (m_mounted)
      ::umount2(m_path.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return m_mounted; }

 private:
  std::string m_path;
  bool m_mounted = false;
};

}  // namespace kw::test
