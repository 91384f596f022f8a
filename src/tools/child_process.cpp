#include "tools/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <utility>

#include "core/os_error.h"

extern char** environ;

namespace kw {
namespace {

constexpr std::size_t READ_CHUNK = 1 << 17;
// A larger pipe lets a fast writer hand over more per wake-up.
constexpr int PIPE_CAPACITY = 1 << 20;
// How long to let discarded output gather in a pipe that was far from full.
// Short enough that a writer filling the whole pipe in that time is rare.
constexpr std::chrono::microseconds DISCARD_PAUSE{250};
// Without pidfd support the exit is noticed by looking this often.
constexpr std::chrono::milliseconds EXIT_POLL_INTERVAL{20};

UniqueFd open_exit_notice(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0)
    return UniqueFd(static_cast<int>(fd));
#endif
  return UniqueFd();
}

// posix_spawn's attribute and file-action objects, destroyed on every path out.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Result<Pipe> make_pipe() {
  int ends[2];
  // Close-on-exec, so a child started by another thread at the same moment
  // cannot inherit an end and keep the pipe open.
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return fail(os_error_text(errno));
  Pipe pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
  ::fcntl(pipe.read_end.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(pipe.read_end.get(), F_SETPIPE_SZ, PIPE_CAPACITY);  // best effort
  return pipe;
}

// Reads what the pipe holds into `text`, or moves it unread into `sink` (the
// null device) when nobody wants it any more. At the end of the stream the
// pipe is closed and `text` finished.
Result<void> drain_pipe(UniqueFd& pipe, OutputReceiver* text, int sink, std::string& buffer) {
  const bool wanted = text != nullptr && !text->settled();
  ssize_t got;
  do {
    if (!wanted && sink >= 0) {
      got = ::splice(pipe.get(), nullptr, sink, nullptr, PIPE_CAPACITY,
                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (got < 0 && errno == EINVAL)
        got = ::read(pipe.get(), buffer.data(), buffer.size());
      // Waking for every small write of a fast writer costs both sides more
      // than the data does; let the pipe fill a while before the next look.
      if (got > 0 && got < PIPE_CAPACITY / 2)
        std::this_thread::sleep_for(DISCARD_PAUSE);
    } else {
      got = ::read(pipe.get(), buffer.data(), buffer.size());
      if (got > 0 && wanted)
        text->append(std::string_view(buffer.data(), got));
    }
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno == EAGAIN)
      return {};
    return fail(os_error_text(errno));
  }
  if (got == 0) {
    pipe.reset();
    if (text != nullptr)
      text->finish();
  }
  return {};
}

}  // namespace

Result<ChildProcess> ChildProcess::start(const ChildOptions& options) {
  if (options.arguments.empty())
    return fail(os_error_text(EINVAL));
  for (const std::string& argument : options.arguments) {
    if (argument.find('\0') != std::string::npos)
      return fail(os_error_text(EINVAL));
  }
  auto output = make_pipe();
  if (!output)
    return fail(std::move(output.error()));
  auto errors = make_pipe();
  if (!errors)
    return fail(std::move(errors.error()));

  SpawnSetup setup;
  if (options.input_descriptor >= 0) {
    ::posix_spawn_file_actions_adddup2(&setup.actions, options.input_descriptor, STDIN_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(&setup.actions, output->write_end.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&setup.actions, errors->write_end.get(), STDERR_FILENO);
  if (options.working_folder_descriptor >= 0) {
    ::posix_spawn_file_actions_addfchdir_np(&setup.actions, options.working_folder_descriptor);
  } else if (options.working_folder) {
    ::posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_folder->c_str());
  }
  // Libraries open descriptors without close-on-exec (libcurl's sockets
  // among them); a child must not get the live service connection.
  ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  // The application may block or ignore signals (SIGPIPE above all); a shell
  // command must not inherit that.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.group == ProcessGroup::Own) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(&setup.attributes, 0);
  }
  ::posix_spawnattr_setsigmask(&setup.attributes, &none);
  ::posix_spawnattr_setsigdefault(&setup.attributes, &all);
  ::posix_spawnattr_setflags(&setup.attributes, flags);

  std::vector<char*> argv;
  for (const std::string& argument : options.arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int status =
      options.lookup == ProgramLookup::SearchPath
          ? ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ)
          : ::posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
  if (status != 0)
    return fail(os_error_text(status));
  return ChildProcess(pid, options.group, std::move(output->read_end), std::move(errors->read_end));
}

ChildProcess::ChildProcess(pid_t pid, ProcessGroup group, UniqueFd output, UniqueFd errors)
    : m_pid(pid),
      m_group(group),
      m_output(std::move(output)),
      m_errors(std::move(errors)),
      m_exit_notice(open_exit_notice(pid)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_group(other.m_group),
      m_reaped(std::exchange(other.m_reaped, true)),
      m_status(other.m_status),
      m_output(std::move(other.m_output)),
      m_errors(std::move(other.m_errors)),
      m_exit_notice(std::move(other.m_exit_notice)) {}

ChildProcess::~ChildProcess() {
  m_output.reset();
  m_errors.reset();
  if (m_pid <= 0 || m_reaped)
    return;
  ::kill(m_pid, SIGKILL);
  int status = 0;
  while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void ChildProcess::kill(KillScope scope) {
  if (m_pid <= 0)
    return;
  if (scope == KillScope::Group && m_group == ProcessGroup::Own) {
    // The group outlives its leader while members remain, so this also
    // reaches what a reaped shell left running.
    ::kill(-m_pid, SIGKILL);
  } else if (!m_reaped) {
    // Unreaped, the number cannot have passed to another process.
    ::kill(m_pid, SIGKILL);
  }
}

void ChildProcess::try_reap() {
  if (m_reaped)
    return;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(m_pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == m_pid) {
    m_reaped = true;
    m_status = status;
    m_exit_notice.reset();
  }
}

int ChildProcess::exit_code() const {
  return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
}

Result<ChildEnding> ChildProcess::collect(
    OutputReceiver* output, OutputReceiver* errors,
    std::optional<std::chrono::steady_clock::time_point> deadline, std::stop_token stop) {
  const UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid())
    return fail(os_error_text(errno));
  const std::stop_callback on_stop(stop, [&wake] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wake.get(), &one, sizeof one);
  });
  // Output nobody will look at is moved into the null device without
  // passing through this process.
  const UniqueFd sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  std::string buffer(READ_CHUNK, '\0');

  for (;;) {
    try_reap();
    if (!m_output.valid() && !m_errors.valid() && m_reaped)
      return ChildEnding::Finished;
    if (stop.stop_requested())
      return ChildEnding::Stopped;

    int timeout_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return ChildEnding::TimedOut;
      timeout_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
    }
    pollfd watched[4];
    nfds_t count = 0;
    const auto watch = [&](int fd) -> pollfd* {
      if (fd < 0)
        return nullptr;
      watched[count] = pollfd{fd, POLLIN, 0};
      return &watched[count++];
    };
    const pollfd* output_ready = watch(m_output.get());
    const pollfd* errors_ready = watch(m_errors.get());
    if (!m_reaped) {
      if (m_exit_notice.valid()) {
        watch(m_exit_notice.get());
      } else if (timeout_ms < 0 || timeout_ms > EXIT_POLL_INTERVAL.count()) {
        timeout_ms = static_cast<int>(EXIT_POLL_INTERVAL.count());
      }
    }
    watch(wake.get());

    if (::poll(watched, count, timeout_ms) < 0) {
      if (errno == EINTR)
        continue;
      return fail(os_error_text(errno));
    }
    if (output_ready != nullptr && output_ready->revents != 0) {
      if (auto drained = drain_pipe(m_output, output, sink.get(), buffer); !drained)
        return fail(drained.error());
    }
    if (errors_ready != nullptr && errors_ready->revents != 0) {
      if (auto drained = drain_pipe(m_errors, errors, sink.get(), buffer); !drained)
        return fail(drained.error());
    }
  }
}

}  // namespace kw
