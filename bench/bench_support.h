// What the benchmarks share: runs in fresh processes with their peak memory,
// medians, and the generated phantoms they run on.
#ifndef ORVEX_BENCH_SUPPORT_H
#define ORVEX_BENCH_SUPPORT_H

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "phantom/phantom.h"

namespace orvex::bench {

// Marks the child's peak memory on the descriptor it reports on.
constexpr const char* kPeakTag = "peak_kb ";

// What a child run reports: its first line, as text, and the process's peak
// resident memory: the child's own, as it measured it. (What wait4 reports
// for a child also holds this process's high-water mark, which the child
// had while it was this process's copy before exec: it would hide any
// child's peak below this process's.)
struct Child_Run {
  std::string line;
  long peak_kb = 0;
};

// Runs this program again with `arguments` (the child side reads them) and a
// last argument naming a file descriptor on which it writes one line. Before
// it, the file system is synced, so no run pays for writing out the files of
// the one before; its standard output goes to /dev/null. False when the child
// failed.
inline bool Run_Child(const std::vector<std::string>& arguments, Child_Run* run) {
  ::sync();
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    std::vector<std::string> all = arguments;
    all.push_back(std::to_string(pipe_fds[1]));
    std::vector<char*> argv;
    static char name[] = "bench-child";
    argv.push_back(name);
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  // The child's peak follows its line (see Report_To_Parent).
  const size_t peak = text.rfind(kPeakTag);
  run->line = text.substr(0, peak);
  run->peak_kb = peak == std::string::npos
                     ? usage.ru_maxrss
                     : std::atol(text.c_str() + peak + std::strlen(kPeakTag));
  return true;
}

// The high-water mark of this process's resident memory since its exec, kB.
inline long Own_Peak_Kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The child's side: writes `line` and the child's peak memory to the
// descriptor named by `fd_text`.
inline int Report_To_Parent(const std::string& fd_text, const std::string& line) {
  const int fd = std::atoi(fd_text.c_str());
  const std::string text = line + "\n" + kPeakTag + std::to_string(Own_Peak_Kb()) + "\n";
  return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())
             ? 0
             : 1;
}

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Series {
  std::string name;
  std::string folder;
  std::string shape;
};

// The phantoms both benchmarks use; the large one is the case of the
// targets.
inline phantom::Options Large_Phantom() {
  phantom::Options options;
  options.columns = 512;
  options.rows = 512;
  options.slices = 400;
  options.pixel_spacing = 0.4;
  options.slice_spacing = 0.5;
  return options;
}

// Generated once into `data`/`name`; a folder without its completion mark is
// made again.
inline bool Ensure_Phantom(const std::string& data, const std::string& name,
                           const phantom::Options& options, Series* series) {
  namespace fs = std::filesystem;
  const std::string folder = data + "/" + name;
  char shape[96];
  std::snprintf(shape, sizeof shape, "%dx%dx%d, %g mm pixels, %g mm slices",
                options.columns, options.rows, options.slices,
                options.pixel_spacing, options.slice_spacing);
  *series = {name, folder, shape};
  if (fs::exists(folder + "/.complete")) return true;
  std::printf("Generating the %s phantom (%s) in %s ...\n", name.c_str(), shape,
              folder.c_str());
  std::fflush(stdout);
  std::error_code ec;
  fs::remove_all(folder, ec);
  std::string error;
  if (!phantom::Write_Phantom(options, folder, &error)) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return false;
  }
  std::ofstream(folder + "/.complete") << shape << '\n';
  return true;
}

}  // namespace orvex::bench

#endif  // ORVEX_BENCH_SUPPORT_H
