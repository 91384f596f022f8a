// Cold start and idle memory of the application against the bare WebKitGTK
// floor program, run alternately under the same display.
//
//   startup_bench [--runs N] [--idle SECONDS] <application> <floor program>
//
// Cold start: from just before the process is started until the page's
// DOMContentLoaded has reached the program (it writes "ready" to the file
// descriptor named by KESTROVA_READY_FD). Idle memory: after that and a quiet
// pause, the resident set (RSS) and proportional set (PSS) of the program and
// every process below it (WebKit's web and network processes), summed.
// Each run gets a fresh HOME and XDG_DATA_HOME. Prints medians and ratios.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

struct Sample {
  double start_seconds;
  double rss_mib;
  double pss_mib;
};

std::map<int, int> parents() {
  std::map<int, int> parent_of;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line))
      continue;
    // "pid (comm) state ppid ..."; comm may hold spaces, so start after ')'.
    const auto close = line.rfind(')');
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    parent_of[std::stoi(name)] = ppid;
  }
  return parent_of;
}

std::vector<int> tree_of(int root) {
  const std::map<int, int> parent_of = parents();
  std::vector<int> tree{root};
  for (std::size_t index = 0; index < tree.size(); ++index) {
    for (const auto& [pid, ppid] : parent_of) {
      if (ppid == tree[index])
        tree.push_back(pid);
    }
  }
  return tree;
}

// The value in KiB of `key` in a /proc file of "Key:   123 kB" lines.
long kib_of(const fs::path& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0)
      return std::atol(line.c_str() + key.size() + 1);
  }
  return 0;
}

std::optional<Sample> run_once(const std::string& program, double idle_seconds) {
  const fs::path home = fs::temp_directory_path() / ("kw-bench-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "data");
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0)
    return std::nullopt;

  const auto started = Clock::now();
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
  const bool got_ready = poll(&wait_for, 1, 60000) == 1 && read(ready[0], text, sizeof text) > 0;
  const auto reported = Clock::now();
  close(ready[0]);

  std::optional<Sample> sample;
  if (got_ready) {
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
    long rss = 0;
    long pss = 0;
    for (const int pid : tree_of(child)) {
      const fs::path proc = "/proc/" + std::to_string(pid);
      rss += kib_of(proc / "status", "VmRSS");
      pss += kib_of(proc / "smaps_rollup", "Pss");
    }
    sample = Sample{std::chrono::duration<double>(reported - started).count(), rss / 1024.0,
                    pss / 1024.0};
  }
  kill(-child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  // WebKit's helper processes leave when their parent has gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  fs::remove_all(home);
  return sample;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct Summary {
  double start_seconds;
  double rss_mib;
  double pss_mib;
};

Summary summarise(const std::vector<Sample>& samples) {
  std::vector<double> start, rss, pss;
  for (const Sample& sample : samples) {
    start.push_back(sample.start_seconds);
    rss.push_back(sample.rss_mib);
    pss.push_back(sample.pss_mib);
  }
  return {median(start), median(rss), median(pss)};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  double idle_seconds = 3;
  std::vector<std::string> programs;
  for (int index = 1; index < argc; ++index) {
    const std::string argument = argv[index];
    if (argument == "--runs" && index + 1 < argc) {
      runs = std::atoi(argv[++index]);
    } else if (argument == "--idle" && index + 1 < argc) {
      idle_seconds = std::atof(argv[++index]);
    } else {
      programs.push_back(argument);
    }
  }
  if (programs.size() != 2 || runs < 1) {
    std::cerr << "usage: startup_bench [--runs N] [--idle SECONDS] <application> <floor program>\n";
    return 2;
  }
  // One untimed start of each first, so neither pays for a cold disk cache alone.
  run_once(programs[0], 0);
  run_once(programs[1], 0);

  std::vector<Sample> app_samples, floor_samples;
  for (int run = 0; run < runs; ++run) {
    for (int which = 0; which < 2; ++which) {
      const std::optional<Sample> sample = run_once(programs[which], idle_seconds);
      if (!sample) {
        std::cerr << programs[which] << " did not report its page within 60 s\n";
        return 1;
      }
      (which == 0 ? app_samples : floor_samples).push_back(*sample);
      std::printf("run %d %-6s start %.3f s  RSS %.0f MiB  PSS %.0f MiB\n", run + 1,
                  which == 0 ? "app" : "floor", sample->start_seconds, sample->rss_mib,
                  sample->pss_mib);
      std::fflush(stdout);
    }
  }
  const Summary app = summarise(app_samples);
  const Summary floor = summarise(floor_samples);
  std::printf("\nmedian of %d runs    application   bare WebKitGTK   ratio\n", runs);
  std::printf("cold start           %8.3f s     %8.3f s      %.2f×\n", app.start_seconds,
              floor.start_seconds, app.start_seconds / floor.start_seconds);
  std::printf("idle RSS             %8.0f MiB   %8.0f MiB    %.2f×\n", app.rss_mib, floor.rss_mib,
              app.rss_mib / floor.rss_mib);
  std::printf("idle PSS             %8.0f MiB   %8.0f MiB    %.2f×\n", app.pss_mib, floor.pss_mib,
              app.pss_mib / floor.pss_mib);
  return 0;
}
