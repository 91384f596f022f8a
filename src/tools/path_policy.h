#pragma once

// The path policy that confines the file and search tools. Paths are UTF-8 byte strings; nothing
// here throws.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/unique_fd.h"
#include "tools/tool_outcome.h"

namespace kw {

inline constexpr const char* NO_HOME_TEXT = "No home directory";
inline constexpr const char* NO_FOLDER_TEXT =
    "No folder selected yet \xE2\x80\x94 pick a working folder first, or give an absolute path.";

// `HOME` when set and not empty, else the account database's home folder for
// the process's user; none when neither gives a non-empty text. Thread-safe.
std::optional<std::string> home_folder();

// Lexical normalisation: drops empty and "." components, lets ".." remove the
// component before it (or vanish at the root), keeps no trailing separator.
// Touches no file system.
std::string normalize_path(std::string_view path);

// True when `path` is `folder` or continues it with further components,
// comparing whole components (so /a/bc does not lie within /a/b). Empty and
// "." components are ignored; an absolute path never lies within a relative
// one or the reverse.
bool lies_within(std::string_view path, std::string_view folder);

// Where `path` really leads: its deepest existing ancestor with every symbolic
// link resolved (a dangling link included: its target is where a write would
// land), followed by the remaining components, lexically normalised. A
// relative path starts from the current folder. None when resolving meets
// more than 40 links, as the system would refuse too.
std::optional<std::string> real_location(std::string_view path);

// Turns a tool's raw path argument into the absolute path the tool may touch,
// or the user-facing refusal. `folder` is the page's working folder as stored;
// without one, absolute paths inside the home folder are allowed. Besides the
// lexical test, the real location of the path (links resolved) must lie
// within the folder's (or home folder's) real location, so a link inside the
// folder cannot lead out of it; and nothing inside `data_dir` (when not
// empty) is ever allowed. Reads the file system (lstat, readlink, realpath)
// but changes nothing. Thread-safe.
Result<std::string> resolve_tool_path(const std::optional<std::string>& folder,
                                      std::string_view raw, std::string_view data_dir);

// The reason given when a path, at the moment it is opened, leads out of the
// working folder (a link swapped in after `resolve_tool_path` checked it).
inline constexpr const char* LEADS_OUT_TEXT = "the path leads out of the working folder";

// True when the real location of `path` (links resolved, as by
// `real_location`) lies within the real location of `folder`. A path whose
// links cannot be followed to the end lies nowhere.
bool really_lies_within(std::string_view path, std::string_view folder);

// The components of `path` below `folder`, which it continues either as
// stored or with the folder's links resolved; empty for the folder itself.
// None when `path` continues neither spelling.
std::optional<std::vector<std::string>> components_below(const std::string& folder,
                                                         const std::string& path);

// Opens `path`, which `resolve_tool_path` allowed within `folder`, so that
// the system itself keeps every step, links included, beneath the folder
// (openat2 with RESOLVE_BENEATH): a link swapped in after the check cannot
// lead out. The system refuses every absolute link on the way, so when one
// is met the opening is tried once more at the path's real location, if
// that lies within the folder. `flags` as for open; O_CLOEXEC is added,
// and O_NONBLOCK too unless O_PATH is given. None when the system
// cannot do this (kernels before 5.6, a filter that forbids the call, or
// `opening` is Unavailable), and the caller opens the path as before; a
// refusal is `LEADS_OUT_TEXT`.
std::optional<Result<UniqueFd>> open_beneath(const std::string& folder, const std::string& path,
                                             int flags,
                                             BeneathOpening opening = BeneathOpening::System);

}  // namespace kw
