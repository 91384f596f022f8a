/*
 * Gives tests a private folder made by mkdtemp and removed with its contents on destruction, plus
 * helpers that write and read whole files by path. Copying is deleted so only one object ever
 * removes the folder.
 */
#pragma once

// A fresh folder under the system's temporary folder, removed with all its
// contents when the object goes away.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kw::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kw-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so the buffer must be writable; without its folder no
    // test can run, hence the abort.
    if (::mkdtemp(pattern.data()) == nullptr)
      std::abort();
    m_path = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    // Owner permissions are added first so that folders a test made unreadable or unwritable can
    // still be emptied; errors are ignored because a destructor must not throw.
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(m_path, ignored);
  }

  const std::string& path() const { return m_path; }
  std::string operator/(std::string_view name) const { return m_path + "/" + std::string(name); }

 private:
  std::string m_path;
};

inline void write_file(const std::string& path, std::string_view contents) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kw::test
