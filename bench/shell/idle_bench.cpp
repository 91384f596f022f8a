// What the open, untouched window costs: CPU time of the application and
// every process below it (WebKit's web and network processes), read from
// /proc, while the backdrop video plays, once nobody has touched the window
// for a while, after the window lost focus and after it was hidden. The X
// server's own CPU time is shown beside it but not counted.
//
//   idle_bench [--measure SECONDS] [--idle SECONDS] <application>
//
// The window is driven with xdotool: given the input focus and a pointer
// move to start, then the focus is handed to another window, then the window
// is unmapped. Prints each phase as a share of one core and as a ratio
// against the playing phase.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct ProcStat {
  int ppid = 0;
  long ticks = 0;  // user + system time
};

std::optional<ProcStat> read_stat(const fs::path& dir) {
  std::ifstream stat(dir / "stat");
  std::string line;
  if (!std::getline(stat, line))
    return std::nullopt;
  // "pid (comm) state ppid ..."; comm may hold spaces, so start after ')'.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;)
    fields.push_back(field);
  if (fields.size() < 13)
    return std::nullopt;
  return ProcStat{std::stoi(fields[1]), std::stol(fields[11]) + std::stol(fields[12])};
}

std::map<int, ProcStat> all_processes() {
  std::map<int, ProcStat> processes;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    if (const auto stat = read_stat(entry.path()))
      processes[std::stoi(name)] = *stat;
  }
  return processes;
}

// CPU seconds used so far by `root` and every process below it.
double tree_seconds(int root) {
  const std::map<int, ProcStat> processes = all_processes();
  std::vector<int> tree{root};
  for (std::size_t index = 0; index < tree.size(); ++index) {
    for (const auto& [pid, stat] : processes) {
      if (stat.ppid == tree[index])
        tree.push_back(pid);
    }
  }
  long ticks = 0;
  for (const int pid : tree) {
    if (const auto found = processes.find(pid); found != processes.end())
      ticks += found->second.ticks;
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The X server of $DISPLAY, found by its command line ("Xvfb :N ...").
std::optional<int> x_server_pid() {
  const char* display = std::getenv("DISPLAY");
  if (!display)
    return std::nullopt;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> words;
    std::istringstream split(cmdline);
    for (std::string word; std::getline(split, word, '\0');)
      words.push_back(word);
    if (words.size() >= 2 && fs::path(words[0]).filename() == "Xvfb" && words[1] == display)
      return std::stoi(entry.path().filename());
  }
  return std::nullopt;
}

std::string run_text(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe))
      output += buffer;
    pclose(pipe);
  }
  while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
    output.pop_back();
  return output;
}

void xdotool(const std::string& arguments) {
  if (std::system(("xdotool " + arguments + " >/dev/null 2>&1").c_str()) != 0)
    std::cerr << "xdotool " << arguments << " failed\n";
}

void sleep_seconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

struct Share {
  double app;  // share of one core
  double x_server;
};

Share measure(int app, std::optional<int> x_server, double seconds) {
  const double app_before = tree_seconds(app);
  const double x_before = x_server ? tree_seconds(*x_server) : 0;
  const auto started = Clock::now();
  sleep_seconds(seconds);
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  return {(tree_seconds(app) - app_before) / elapsed,
          x_server ? (tree_seconds(*x_server) - x_before) / elapsed : 0};
}

}  // namespace

int main(int argc, char** argv) {
  double measure_seconds = 30;
  // The window pauses its video after a minute without input; a shorter
  // wait (for trying the benchmark) measures before that happens.
  double idle_seconds = 62;
  if (const char* idle = std::getenv("IDLE_SECONDS"))
    idle_seconds = std::atof(idle);
  std::string program;
  for (int index = 1; index < argc; ++index) {
    const std::string argument = argv[index];
    if (argument == "--measure" && index + 1 < argc)
      measure_seconds = std::atof(argv[++index]);
    else if (argument == "--idle" && index + 1 < argc)
      idle_seconds = std::atof(argv[++index]);
    else
      program = argument;
  }
  if (program.empty()) {
    std::cerr << "usage: idle_bench [--measure SECONDS] [--idle SECONDS] <application>\n";
    return 2;
  }

  const fs::path home = fs::temp_directory_path() / ("kw-idle-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "data");
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0)
    return 1;
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    dup2(ready[1], 3);
    setenv("KESTROVA_READY_FD", "3", 1);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 1);
    dup2(quiet, 2);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ready[1]);
  pollfd wait_for{ready[0], POLLIN, 0};
  char text[16] = {};
  if (poll(&wait_for, 1, 60000) != 1 || read(ready[0], text, sizeof text) <= 0) {
    std::cerr << program << " did not report its page within 60 s\n";
    kill(-child, SIGTERM);
    return 1;
  }
  close(ready[0]);

  const std::optional<int> x_server = x_server_pid();
  const std::string window = run_text("xdotool search --sync --onlyvisible --pid " +
                                      std::to_string(child) + " | head -n1");
  // Another window to hand the focus to, as when the user switches away.
  const pid_t elsewhere = fork();
  if (elsewhere == 0) {
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 1);
    dup2(quiet, 2);
    execlp("xmessage", "xmessage", "-title", "kw-idle-elsewhere", "-geometry", "200x60+0+0",
           "elsewhere", static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string other =
      run_text("xdotool search --sync --onlyvisible --name '^kw-idle-elsewhere$' | head -n1");
  const auto stop_all = [&] {
    kill(-child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    kill(elsewhere, SIGTERM);
    waitpid(elsewhere, &status, 0);
  };
  if (window.empty() || other.empty()) {
    std::cerr << "could not find the windows (application '" << window << "', other '" << other
              << "')\n";
    stop_all();
    return 1;
  }
  const auto wake = [&] {
    xdotool("windowmap --sync " + window);
    xdotool("windowfocus --sync " + window);
    xdotool("mousemove --window " + window + " 400 300");
    xdotool("mousemove --window " + window + " 410 310");
  };

  // Playing: focused, touched, the video loaded and running.
  wake();
  sleep_seconds(8);
  const Share playing = measure(child, x_server, measure_seconds);

  // Idle: nobody has touched the window since `wake`.
  sleep_seconds(std::max(0.0, idle_seconds - 8 - measure_seconds));
  const Share idle = measure(child, x_server, measure_seconds);

  // Unfocused, two seconds after another window took the focus.
  wake();
  sleep_seconds(5);
  xdotool("windowfocus --sync " + other);
  sleep_seconds(2);
  const Share unfocused = measure(child, x_server, measure_seconds);

  // Hidden, two seconds after the window was unmapped.
  wake();
  sleep_seconds(5);
  xdotool("windowunmap --sync " + window);
  sleep_seconds(2);
  const Share hidden = measure(child, x_server, measure_seconds);

  stop_all();
  sleep_seconds(0.5);
  fs::remove_all(home);

  std::printf(
      "CPU over %.0f s, as a share of one core (application and its WebKit processes;"
      " X server apart)\n",
      measure_seconds);
  const auto line = [&](const char* label, const Share& share) {
    std::printf("  %-34s %6.1f %%   %5.3fx playing   X server %5.1f %%\n", label, share.app * 100,
                share.app / playing.app, share.x_server * 100);
  };
  line("video playing (baseline)", playing);
  char idle_label[64];
  std::snprintf(idle_label, sizeof idle_label, "%.0f s without input", idle_seconds);
  line(idle_label, idle);
  line("2 s after losing the focus", unfocused);
  line("2 s after being hidden", hidden);
  return 0;
}
