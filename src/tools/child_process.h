#pragma once

// A child process whose standard output and standard error come back through
// pipes, read to their end while the process runs. The object owns the
// process: destroying it before the process has been reaped kills the process
// and reaps it, so no call leaves a child behind by accident.

#include <sys/types.h>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"
#include "tools/bounded_output.h"

namespace kw {

enum class ProgramLookup {
  // The first argument is the program's path, used as it is.
  AsGiven,
  // The first argument is looked up through the `PATH` of the environment.
  SearchPath,
};

enum class ProcessGroup {
  // The child stays in the application's process group.
  Shared,
  // The child leads a group of its own, so it can be killed together with
  // everything it starts.
  Own,
};

struct ChildOptions {
  // The program first, then its arguments. None may hold a NUL byte.
  std::vector<std::string> arguments;
  ProgramLookup lookup = ProgramLookup::AsGiven;
  // The child's current folder; the application's own when none.
  std::optional<std::string> working_folder;
  // An open folder to be the child's current folder instead of
  // `working_folder`, when not -1. Must stay open until `start` returns.
  int working_folder_descriptor = -1;
  // An open file to be the child's standard input instead of the null
  // device, when not -1. Must stay open until `start` returns.
  int input_descriptor = -1;
  ProcessGroup group = ProcessGroup::Shared;
};

// How waiting for a child ended.
enum class ChildEnding {
  // The process exited and both outputs reached their end.
  Finished,
  // The deadline passed first; the child still runs or its outputs are open.
  TimedOut,
  // Stop was requested first.
  Stopped,
};

enum class KillScope {
  Process,
  // The process and every process still in its group (only for ProcessGroup::Own).
  Group,
};

class ChildProcess {
 public:
  // Starts the program with the application's environment, standard input
  // from the null device (or `input_descriptor`), both outputs into pipes and no other descriptor
  // open; every signal starts with its default action and none is blocked. The error is the
  // system's description, as `os_error_text` gives it.
  static Result<ChildProcess> start(const ChildOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  // Reads both outputs into `output` and `errors` (either may be null: those
  // bytes are dropped) until the process has exited and both pipes have
  // reached their end, the deadline passes or stop is requested. Output that
  // can no longer change what its receiver reports is drained without being
  // kept. The error is `os_error_text` of a failed wait or read. Blocks the
  // calling thread; call it at most once.
  Result<ChildEnding> collect(OutputReceiver* output, OutputReceiver* errors,
                              std::optional<std::chrono::steady_clock::time_point> deadline,
                              std::stop_token stop);

  // The exit status (0 to 255) when the process exited, -1 when a signal
  // ended it. Only after `collect` gave Finished.
  int exit_code() const;

  // Sends the kill signal. Harmless when the process has already ended.
  void kill(KillScope scope);

  pid_t pid() const { return m_pid; }

 private:
  ChildProcess(pid_t pid, ProcessGroup group, UniqueFd output, UniqueFd errors);
  // Reaps the process if it has exited; never blocks.
  void try_reap();

  pid_t m_pid = -1;
  ProcessGroup m_group = ProcessGroup::Shared;
  bool m_reaped = false;
  int m_status = 0;
  UniqueFd m_output;
  UniqueFd m_errors;
  // Readable when the process exits; invalid where the system has no pidfd.
  UniqueFd m_exit_notice;
};

}  // namespace kw
