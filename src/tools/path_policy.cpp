/*
 * Turns a path the model wrote into one a tool may touch, and opens files so that the system
 * itself refuses to leave a folder. resolve_tool_path trims the raw path, expands "~/", normalizes
 * it without touching the disk and checks it twice: by its components against the folder (as
 * stored or with links resolved), then with every link resolved by real_location. A path in the
 * data folder is refused last. open_beneath splits the path below the folder with components_below
 * and lets openat2 with RESOLVE_BENEATH do the opening. When a link seems to lead out, it retries
 * once with the resolved path; nullopt tells the caller to open some other way.
 */
#include "tools/path_policy.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <deque>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "core/data_dir.h"
#include "core/os_error.h"
#include "core/text.h"

namespace kw {
namespace {

// The system gives up on a path after this many links; so do we.
constexpr int MAX_LINKS_FOLLOWED = 40;

// The components of `path` that carry meaning: empty ones (repeated or
// trailing separators) and "." are dropped, ".." is kept.
std::vector<std::string_view> components_of(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The bound is inclusive so that the text after the last separator is kept. A leading "/" yields
  // an empty part that is dropped, so callers keep track of absoluteness themselves: "/a//b/./c/"
  // gives "a", "b", "c".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos)
      end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".")
      parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

std::string join_components(bool absolute, const std::vector<std::string>& parts) {
  // With no parts, an absolute path comes out as "/" and a relative one as the empty string.
  std::string path = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0)
      path.push_back('/');
    path.append(parts[i]);
  }
  return path;
}

// `base` joined with `rest` as path components: an absolute `rest` replaces
// `base`, an empty one leaves it as it is.
std::string join_path(std::string_view base, std::string_view rest) {
  if (rest.starts_with('/'))
    return std::string(rest);
  if (rest.empty())
    return std::string(base);
  std::string path(base);
  if (!path.empty() && !path.ends_with('/'))
    path.push_back('/');
  path.append(rest);
  return path;
}

// The folder with every link resolved by the system; as stored when that fails.
std::string canonical_form(const std::string& folder) {
  // realpath reads a C string, which would end at the NUL; so such a folder is returned as stored.
  if (folder.find('\0') != std::string::npos)
    return folder;
  // realpath with a null buffer allocates its result with malloc, so the unique_ptr frees it.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(folder.c_str(), nullptr), &::free);
  return resolved ? std::string(resolved.get()) : folder;
}

std::string outside_folder_text(const std::string& path, const std::string& folder) {
  return path + " is outside the selected folder (" + folder + ").";
}

std::string outside_home_text(const std::string& path) {
  return path + " is outside your home folder. Pick a working folder to grant access.";
}

std::string inside_data_dir_text(const std::string& path, std::string_view data_dir) {
  return path + " is inside the application's own data folder (" + std::string(data_dir) +
         "), which tools may not access.";
}

bool lies_within_data_dir(const std::string& path, std::string_view data_dir) {
  // An empty data folder matches nothing. Otherwise any one of the three tests is enough to refuse
  // the path.
  if (data_dir.empty())
    return false;
  const std::string folder(data_dir);
  return lies_within(path, normalize_path(data_dir)) || really_lies_within(path, data_dir) ||
         lies_inside_folder(path, folder);
}

}  // namespace

std::optional<std::string> home_folder() {
  std::string home = home_folder_path();
  if (home.empty())
    return std::nullopt;
  return home;
}

std::string normalize_path(std::string_view path) {
  std::vector<std::string> kept;
  for (const std::string_view part : components_of(path)) {
    // A ".." with nothing left to drop is discarded, so "/x/../../y" gives "/y" and "../a" gives
    // "a". The result can never climb above its start, which is why relative paths are joined to
    // the folder first.
    if (part == "..") {
      if (!kept.empty())
        kept.pop_back();
    } else {
      kept.emplace_back(part);
    }
  }
  return join_components(path.starts_with('/'), kept);
}

bool lies_within(std::string_view path, std::string_view folder) {
  // Components are compared whole, so "/home/ab" does not lie within "/home/a", while a path lies
  // within itself. An absolute path never lies within a relative folder.
  if (path.starts_with('/') != folder.starts_with('/'))
    return false;
  const auto path_parts = components_of(path);
  const auto folder_parts = components_of(folder);
  if (folder_parts.size() > path_parts.size())
    return false;
  for (std::size_t i = 0; i < folder_parts.size(); ++i) {
    if (path_parts[i] != folder_parts[i])
      return false;
  }
  return true;
}

bool really_lies_within(std::string_view path, std::string_view folder) {
  const auto real_folder = real_location(folder);
  const auto real_path = real_location(path);
  // If either side cannot be resolved, the answer is no.
  return real_folder && real_path && lies_within(*real_path, *real_folder);
}

std::optional<std::string> real_location(std::string_view path) {
  std::vector<std::string> resolved;
  // A relative path starts from the process's current folder, as the system would resolve it.
  if (!path.starts_with('/')) {
    std::unique_ptr<char, decltype(&::free)> current(::getcwd(nullptr, 0), &::free);
    if (!current)
      return std::nullopt;
    for (const auto part : components_of(current.get()))
      resolved.emplace_back(part);
  }
  std::deque<std::string> pending;
  for (const auto part : components_of(path))
    pending.emplace_back(part);

  int links_followed = 0;
  // Once a component does not exist, nothing after it can be a link.
  bool missing = false;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == "..") {
      if (!resolved.empty())
        resolved.pop_back();
      continue;
    }
    if (missing) {
      resolved.push_back(std::move(part));
      continue;
    }
    const std::string candidate =
        join_components(true, resolved) + (resolved.empty() ? "" : "/") + part;
    struct stat info {};
    if (part.find('\0') != std::string::npos || ::lstat(candidate.c_str(), &info) != 0) {
      // The system cannot go past this component either.
      missing = true;
      resolved.push_back(std::move(part));
      continue;
    }
    if (!S_ISLNK(info.st_mode)) {
      resolved.push_back(std::move(part));
      continue;
    }
    // This also ends a cycle of links.
    if (++links_followed > MAX_LINKS_FOLLOWED)
      return std::nullopt;
    // readlink writes no terminating NUL; a result that fills the buffer may be cut, so it counts
    // as failure.
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(candidate.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) >= target.size())
      return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    if (target.starts_with('/'))
      resolved.clear();
    const auto target_parts = components_of(target);
    for (auto it = target_parts.rbegin(); it != target_parts.rend(); ++it) {
      pending.emplace_front(*it);
    }
  }
  return join_components(true, resolved);
}

Result<std::string> resolve_tool_path(const std::optional<std::string>& folder,
                                      std::string_view raw, std::string_view data_dir) {
  std::string path(trim_unicode_whitespace(raw));
  // Only "~/" followed by more is expanded; a bare "~" stays a relative name.
  if (path.size() >= 2 && path.starts_with("~/")) {
    const auto home = home_folder();
    if (!home)
      return fail(NO_HOME_TEXT);
    path = join_path(*home, std::string_view(path).substr(2));
  }

  std::string candidate;
  if (folder) {
    candidate = normalize_path(path.starts_with('/') ? path : join_path(*folder, path));
    // The folder may be stored through a link, so a path written in either spelling is accepted.
    const bool allowed =
        lies_within(candidate, canonical_form(*folder)) || lies_within(candidate, *folder);
    // A link inside the folder must not lead out of it.
    if (!allowed || !really_lies_within(candidate, *folder)) {
      return fail(outside_folder_text(candidate, *folder));
    }
  } else {
    // Without a working folder, a relative path has no base and is refused. An absolute one must
    // lie in the home folder both by its components and with its links resolved.
    if (!path.starts_with('/'))
      return fail(NO_FOLDER_TEXT);
    const auto home = home_folder();
    if (!home)
      return fail(NO_HOME_TEXT);
    candidate = normalize_path(path);
    if (!lies_within(candidate, *home) || !really_lies_within(candidate, *home)) {
      return fail(outside_home_text(candidate));
    }
  }
  // This runs after both branches, so the data folder stays closed even when it lies inside the
  // working folder.
  if (lies_within_data_dir(candidate, data_dir)) {
    return fail(inside_data_dir_text(candidate, data_dir));
  }
  return candidate;
}

// Example: folder "/w" and path "/w/a/b" give {"a", "b"}. The folder itself gives an empty list,
// and a path in neither spelling gives nullopt.
std::optional<std::vector<std::string>> components_below(const std::string& folder,
                                                         const std::string& path) {
  // Which spelling of the folder the path continues: as stored, or with its
  // links resolved.
  std::string base = normalize_path(folder);
  if (!lies_within(path, base)) {
    base = canonical_form(folder);
    if (!lies_within(path, base))
      return std::nullopt;
  }
  const std::size_t depth = components_of(base).size();
  const auto parts = components_of(path);
  std::vector<std::string> below;
  for (std::size_t i = depth; i < parts.size(); ++i)
    below.emplace_back(parts[i]);
  return below;
}

namespace {

enum class Opened {
  Done,
  // An absolute link, or a relative one climbing above the folder, was met.
  LeftTheFolder,
  // The system has no beneath-only opening, or may not use it.
  Unsupported,
};

std::pair<Opened, Result<UniqueFd>> open_once_beneath(const std::string& folder,
                                                      const std::string& path, int flags) {
  // Unsupported carries an empty descriptor; open_beneath turns it into nullopt, so that value is
  // never used.
  const auto unsupported = [] {
    return std::pair<Opened, Result<UniqueFd>>(Opened::Unsupported, UniqueFd());
  };
  const auto below = components_below(folder, path);
  if (!below)
    return unsupported();
  // The folder as the path spells it: as stored or with its links resolved.
  const std::string base =
      lies_within(path, normalize_path(folder)) ? folder : canonical_form(folder);
  std::string relative = join_components(false, *below);
  if (relative.empty())
    relative = ".";
  if (base.find('\0') != std::string::npos || relative.find('\0') != std::string::npos)
    return unsupported();

  // An O_PATH handle serves only as the anchor that openat2 must stay beneath.
  UniqueFd top(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid())
    return unsupported();
  open_how how{};
  // The system allows no further flags beside O_PATH.
  const int added = (flags & O_PATH) != 0 ? O_CLOEXEC : O_CLOEXEC | O_NONBLOCK;
  how.flags = static_cast<std::uint64_t>(flags | added);
  // openat2 rejects a nonzero mode unless O_CREAT is among the flags.
  how.mode = (flags & O_CREAT) != 0 ? 0666 : 0;
  // RESOLVE_BENEATH makes the kernel fail with EXDEV on an absolute link or a ".." above the
  // anchor. RESOLVE_NO_MAGICLINKS refuses the /proc kind of link.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  UniqueFd file(
      static_cast<int>(::syscall(SYS_openat2, top.get(), relative.c_str(), &how, sizeof how)));
  if (file.valid())
    return {Opened::Done, std::move(file)};
  const int error = errno;
  if (error == ENOSYS || error == EPERM)
    return unsupported();  // no openat2 here, or a filter forbids it
  if (error == EXDEV)
    return {Opened::LeftTheFolder, fail(LEADS_OUT_TEXT)};
  // Any other error, such as ENOENT, is final: Done is reported together with the error.
  return {Opened::Done, fail(os_error_text(error))};
}

}  // namespace

std::optional<Result<UniqueFd>> open_beneath(const std::string& folder, const std::string& path,
                                             int flags, BeneathOpening opening) {
  // A returned Result, success or error, is final; only nullopt sends the caller to an ordinary
  // open.
  if (opening == BeneathOpening::Unavailable)
    return std::nullopt;
  auto [opened, file] = open_once_beneath(folder, path, flags);
  if (opened == Opened::LeftTheFolder) {
    // Links resolved, the path holds none the system would refuse; a link
    // swapped in since is refused again.
    const auto real = real_location(path);
    // The retry happens only when resolving changed the path and the result still lies within the
    // folder; otherwise the LEADS_OUT_TEXT error stands.
    if (real && *real != path && really_lies_within(*real, folder))
      std::tie(opened, file) = open_once_beneath(folder, *real, flags);
  }
  if (opened == Opened::Unsupported)
    return std::nullopt;
  return std::move(file);
}

}  // namespace kw
