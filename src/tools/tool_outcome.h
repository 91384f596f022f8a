#pragma once

// The result of every tool call and what a call receives besides its
// arguments.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace kw {

// The longest a shell command or a search may run, together with its outputs.
inline constexpr std::chrono::seconds COMMAND_TIME_LIMIT{180};

// A tool's only way to report: success and failure texts are both read by
// the model; nothing is thrown.
struct ToolOutcome {
  bool is_error = false;
  std::string text;

  static ToolOutcome success(std::string text) { return {false, std::move(text)}; }
  static ToolOutcome failure(std::string text) { return {true, std::move(text)}; }

  bool operator==(const ToolOutcome&) const = default;
};

// A change of one file that write_file or edit_file has worked out and is
// about to make: what the file holds now and what it will hold.
struct FileChange {
  enum class Before {
    // There is no file at the path: the tool creates one.
    Absent,
    // `before` holds the file's whole content.
    Read,
    // The file is larger than EDIT_BYTE_LIMIT; `before` is empty.
    TooLarge,
    // The file exists but cannot be read (no permission, not a regular
    // file); `before` is empty.
    Unreadable,
  };
  // Where the path policy resolved the tool's path to.
  std::string path;
  Before state = Before::Absent;
  std::string before;
  std::string after;
};

struct ToolContext {
  // The working folder of the page the conversation runs on, as stored.
  std::optional<std::string> folder;
  // The application's own data folder (session token, settings). No
  // path-confined tool may reach inside it. Empty only where no application
  // data exists, as in benchmarks.
  std::string data_dir;
  // Requested when the call is abandoned (the application quits): a running
  // command is killed, with everything it started, and the call returns.
  std::stop_token stop;
  // How long run_command and search_files may run. Always
  // COMMAND_TIME_LIMIT in the product; tests shorten it.
  std::chrono::seconds command_time_limit = COMMAND_TIME_LIMIT;
  // Called by write_file and edit_file with the change they are about to
  // make, right before they write and after everything that could refuse
  // the call has been checked; the write goes ahead whatever it does. Unset
  // where nothing keeps changes, as in most tests.
  std::function<void(const FileChange&)> before_change = {};
};

}  // namespace kw
