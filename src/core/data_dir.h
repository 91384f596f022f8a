#pragma once

#include <string>

namespace kw {

// Where the application keeps its files: on Linux `$XDG_DATA_HOME/<app id>`,
// or `~/.local/share/<app id>` when that variable is unset or not absolute; on
// macOS `~/Library/Application Support/<app id>`. "." when no home folder can
// be found. Reads the environment; call it once at start-up.
std::string resolve_data_dir();

// The user's home folder: `HOME` when set and not empty, else the account
// database's entry for the current user; empty when neither gives one.
std::string home_folder_path();

// True when `path`, every link followed, is `folder` or lies inside it. The
// folders are compared by device and inode number, not by name, so another
// spelling of the same folder (other letter case on a case-insensitive file
// system, another Unicode form, a link) is caught too. A path that does not
// exist counts by its deepest existing ancestor.
bool lies_inside_folder(const std::string& path, const std::string& folder);

}  // namespace kw
