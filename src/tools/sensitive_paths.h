#pragma once

// Places in the home folder that a prompt injection would reach for: where
// keys, passwords and tokens are kept (reading them asks first), and where a
// write would make a program run later on its own (writing them asks every
// time, whatever the standing grants).

#include <optional>
#include <string>

namespace kw {

// The credential location `path` lies in, written as "~/.ssh"; none when it
// lies in none. `path` is absolute; links are resolved on both sides.
std::optional<std::string> credential_location_of(const std::string& path);

// The first credential location that lies inside the folder `path` (a search
// there would read it); none when there is none.
std::optional<std::string> credential_location_under(const std::string& path);

// The start-up location `path` lies in or is ("~/.bashrc", "~/.ssh",
// "~/.config/autostart"); none when it is none of them. zsh's start-up files
// count in $ZDOTDIR too, and the configuration folder's start-up locations
// in $XDG_CONFIG_HOME, as the environment says at the moment of the call.
std::optional<std::string> start_up_location_of(const std::string& path);

}  // namespace kw
