#pragma once

// Helpers shared by the tool tests: a working folder under a temporary root
// whose path has no links in it, and environment variables set for one test.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"
#include "tools/tool_outcome.h"

namespace kw::test {

// Sets (or, given nothing, unsets) an environment variable until destroyed.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, std::optional<std::string> value) : m_name(name) {
    if (const char* old = ::getenv(name))
      m_old = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (m_old) {
      ::setenv(m_name, m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

// A temporary root holding home/me (the home folder for the test, with HOME
// pointing at it), home/me/work (the working folder) and an application data
// folder of its own.
class ToolFixture {
 public:
  ToolFixture()
      : m_root_path(std::filesystem::canonical(m_root.path()).string()),
        m_home_env("HOME", m_root_path + "/home/me") {
    std::filesystem::create_directories(work());
    std::filesystem::create_directories(data_dir());
  }

  const std::string& root() const { return m_root_path; }
  std::string home() const { return m_root_path + "/home/me"; }
  std::string work() const { return home() + "/work"; }
  std::string data_dir() const { return home() + "/.local/share/com.kestrova.work"; }
  std::string at(std::string_view relative) const { return work() + "/" + std::string(relative); }

  ToolContext context() const { return ToolContext{work(), data_dir(), {}, COMMAND_TIME_LIMIT}; }
  ToolContext context_without_folder() const {
    return ToolContext{std::nullopt, data_dir(), {}, COMMAND_TIME_LIMIT};
  }

 private:
  TempDir m_root;
  std::string m_root_path;
  ScopedEnvironment m_home_env;
};

}  // namespace kw::test
