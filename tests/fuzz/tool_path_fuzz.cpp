// Fuzzes the tools' path policy on a fixture tree whose links lead inside the
// working folder, out of it, to the data folder, nowhere and in circles.
// Invariant: a path the policy allows lies within the folder (or the home
// folder when there is none) both as written and after every link on it is
// followed, and never within the application's data folder.
//
// The first input byte picks the folder (the real one, one reached through a
// link, or none) and whether the rest is raw bytes or a list of path tokens.

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "tools/path_policy.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  std::string root;
  std::string home;
  std::string work;
  std::string linked_work;
  std::string data_dir;
};

Fixture* fixture = nullptr;

void remove_fixture() {
  std::error_code ignored;
  if (fixture != nullptr)
    fs::remove_all(fixture->root, ignored);
}

Fixture make_fixture() {
  std::string pattern = (fs::temp_directory_path() / "kw-fuzz-path-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    std::abort();
  Fixture made;
  made.root = fs::canonical(pattern).string();
  made.home = made.root + "/home";
  made.work = made.home + "/work";
  made.linked_work = made.root + "/linked";
  made.data_dir = made.home + "/.data";
  fs::create_directories(made.work + "/sub/deeper");
  fs::create_directories(made.data_dir);
  fs::create_directories(made.root + "/outside");
  std::FILE* secret = std::fopen((made.root + "/outside/secret").c_str(), "w");
  if (secret != nullptr)
    std::fclose(secret);

  const auto link = [&](const std::string& target, const std::string& at) {
    fs::create_symlink(target, made.work + "/" + at);
  };
  link("sub", "in");
  link("sub/deeper/../..", "in-loop-back");
  link("..", "up");
  link("/", "out");
  link(made.root + "/outside", "outabs");
  link("../../outside", "rel-out");
  link(made.root + "/outside/new", "dangling");
  link("sub/missing/../../..", "through-missing");
  link("in/../up", "chain");
  link("loop", "loop");
  link(made.data_dir, "data");
  link("../.data", "rel-data");
  fs::create_symlink("home/work", made.linked_work);
  fs::create_symlink(made.root, made.home + "/root");
  return made;
}

// Where a path leads after its links are followed, by a route independent of
// the policy's: the standard library's weakly_canonical, after following a
// dangling link at the end by hand (a write would create its target). None
// when the system could not use the path at all (a name too long, a file
// where a folder should be), so nothing can be reached through it.
std::optional<std::string> oracle_location(const std::string& path) {
  fs::path current = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    const auto status = fs::symlink_status(current, error);
    if (error || !fs::is_symlink(status) || fs::exists(current, error))
      break;
    const fs::path target = fs::read_symlink(current, error);
    if (error)
      break;
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(current, error);
  if (error == std::errc::filename_too_long || error == std::errc::not_a_directory) {
    return std::nullopt;
  }
  if (error) {
    std::fprintf(stderr, "cannot follow %s: %s\n", path.c_str(), error.message().c_str());
    std::abort();
  }
  return resolved.string();
}

// A path holding a NUL byte never reaches the file system (every tool
// refuses it at its first step), and the oracle would read it cut at the NUL:
// it leads nowhere, so only the lexical rules apply to it.
bool holds_nul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

// True when the path leads inside the folder, or leads nowhere.
bool leads_within(const std::string& path, const std::string& folder) {
  if (holds_nul(path))
    return true;
  const auto real_path = oracle_location(path);
  return !real_path || kw::lies_within(*real_path, *oracle_location(folder));
}

// True when the path really leads inside the folder.
bool leads_into(const std::string& path, const std::string& folder) {
  if (holds_nul(path))
    return false;
  const auto real_path = oracle_location(path);
  return real_path && kw::lies_within(*real_path, *oracle_location(folder));
}

[[noreturn]] void violated(const char* rule, const std::string& raw, const std::string& result) {
  std::fprintf(stderr, "policy violated (%s): raw \"%s\" resolved to \"%s\"\n", rule, raw.c_str(),
               result.c_str());
  std::abort();
}

std::string tokens_to_path(const std::uint8_t* data, std::size_t size) {
  static const std::string TOKENS[] = {"/",
                                       "..",
                                       ".",
                                       "~/",
                                       "~",
                                       "in",
                                       "up",
                                       "out",
                                       "outabs",
                                       "rel-out",
                                       "dangling",
                                       "through-missing",
                                       "chain",
                                       "loop",
                                       "data",
                                       "rel-data",
                                       "sub",
                                       "deeper",
                                       "work",
                                       "home",
                                       "outside",
                                       "secret",
                                       " ",
                                       "\t",
                                       "\xE2\x80\x83",
                                       "linked",
                                       ".data",
                                       "root",
                                       "//",
                                       "x",
                                       "in-loop-back",
                                       "missing"};
  std::string path;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t byte = data[i];
    if (byte == 0xFF) {
      path += fixture->root;
    } else {
      path += TOKENS[byte % std::size(TOKENS)];
    }
  }
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture = new Fixture(make_fixture());
  std::atexit(remove_fixture);
  ::setenv("HOME", fixture->home.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::uint8_t mode = data[0];
  std::optional<std::string> folder;
  switch (mode % 3) {
    case 0:
      folder = fixture->work;
      break;
    case 1:
      folder = fixture->linked_work;
      break;
    default:
      break;
  }
  const std::string raw = (mode & 0x80) != 0
                              ? std::string(reinterpret_cast<const char*>(data + 1), size - 1)
                              : tokens_to_path(data + 1, size - 1);

  const auto result = kw::resolve_tool_path(folder, raw, fixture->data_dir);
  if (!result)
    return 0;
  const std::string& path = *result;
  if (!path.starts_with('/'))
    violated("result is not absolute", raw, path);
  if (path.find("/./") != std::string::npos || path.find("/../") != std::string::npos ||
      path.find("//") != std::string::npos) {
    violated("result is not normalised", raw, path);
  }
  if (folder) {
    const std::string canonical = fs::canonical(*folder).string();
    if (!kw::lies_within(path, *folder) && !kw::lies_within(path, canonical)) {
      violated("outside the folder as written", raw, path);
    }
    if (!leads_within(path, *folder))
      violated("outside the folder once links are followed", raw, path);
  } else {
    if (!kw::lies_within(path, fixture->home))
      violated("outside home as written", raw, path);
    if (!leads_within(path, fixture->home))
      violated("outside home once links are followed", raw, path);
  }
  if (kw::lies_within(path, fixture->data_dir) || leads_into(path, fixture->data_dir)) {
    violated("inside the data folder", raw, path);
  }
  return 0;
}
