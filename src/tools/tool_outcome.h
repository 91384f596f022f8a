#pragma once

// The result of every tool call and what a call receives besides its
// arguments.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace kw {

// The longest a shell command or a search may run, together with its outputs.
inline constexpr std::chrono::seconds COMMAND_TIME_LIMIT{180};

// Whether a confined file tool may use the system's beneath-only opening
// (openat2 with RESOLVE_BENEATH). Tests choose Unavailable to take the way a
// kernel without it goes.
enum class BeneathOpening {
  System,
  Unavailable,
};

// A tool's only way to report: success and failure texts are both read by
// the model; nothing is thrown.
struct ToolOutcome {
  bool is_error = false;
  std::string text;

  static ToolOutcome success(std::string text) { return {false, std::move(text)}; }
  static ToolOutcome failure(std::string text) { return {true, std::move(text)}; }

  bool operator==(const ToolOutcome&) const = default;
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
  // Always System in the product.
  BeneathOpening beneath = BeneathOpening::System;
};

}  // namespace kw
