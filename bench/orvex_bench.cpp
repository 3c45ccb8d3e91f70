// orvex-bench: times the Orvex call (A) against the plain reference pipeline
// (B) and against itself on one core (A1), on generated phantoms, their
// JPEG 2000 and JPEG-LS lossless copies and, when given, a real series; and
// measures the machine's floor for each case.
//
// Every run is a fresh process, so each one's peak resident memory is its own
// and no run inherits another's heap; before each, the file system is synced
// so no run pays for writing out the files of the one before. After one
// warm-up run of each, the rounds alternate A A1 B so that all see the same
// machine. A's stage times come from the library's stage observer; B's from
// the reference pipeline. The floor (F) is what no call can beat: reading the
// files from the page cache, the extraction alone on all cores, and writing a
// file of the model's size.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <vtkImageData.h>
#include <vtkObject.h>
#include <vtkPolyData.h>
#include <vtkSMPThreadLocal.h>
#include <vtkSMPTools.h>
#include <vtkSmartPointer.h>
#include <vtkStringArray.h>

#include "bench_support.h"
#include "control/quiet_dependencies.h"
#include "control/stage_observer.h"
#include "intake/intake.h"
#include "intake/series_reader.h"
#include "orvex.h"
#include "phantom/phantom.h"
#include "reference/reference_pipeline.h"
#include "surface/iso_surface.h"

namespace {

namespace fs = std::filesystem;
using orvex::bench::Ensure_Phantom;
using orvex::bench::Median;
using orvex::bench::Series;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- child side

std::array<Clock::time_point, orvex::kStageCount> stage_ends;

void Record_Stage(orvex::Stage stage) {
  stage_ends[static_cast<int>(stage)] = Clock::now();
}

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

int64_t Stl_Triangles(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char count[4] = {};
  in.seekg(80);
  if (!in.read(reinterpret_cast<char*>(count), 4)) return 0;
  return int64_t{count[0]} | int64_t{count[1]} << 8 | int64_t{count[2]} << 16 |
         int64_t{count[3]} << 24;
}

// The files of a series folder, in name order.
std::vector<std::string> Series_Files(const std::string& folder) {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name[0] != '.') files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The floor of one case: the files read from the page cache on all cores,
// the extraction alone on all cores (on the image loaded beforehand, not
// timed), and a file of the model's size written. Three stage times.
std::vector<double> Floor(const std::string& folder, int iso, const std::string& out) {
  const std::vector<std::string> files = Series_Files(folder);
  Clock::time_point start = Clock::now();
  vtkSMPThreadLocal<std::vector<char>> buffers;
  vtkSMPTools::For(0, static_cast<vtkIdType>(files.size()), 1,
                   [&](vtkIdType begin, vtkIdType end) {
    std::vector<char>& buffer = buffers.Local();
    buffer.resize(std::size_t{1} << 20);
    for (vtkIdType i = begin; i < end; ++i) {
      const int fd = ::open(files[static_cast<std::size_t>(i)].c_str(), O_RDONLY);
      if (fd < 0) continue;
      while (::read(fd, buffer.data(), buffer.size()) > 0) {
      }
      ::close(fd);
    }
  });
  const double read = Seconds(start, Clock::now());

  vtkObject::GlobalWarningDisplayOff();
  auto names = vtkSmartPointer<vtkStringArray>::New();
  for (const std::string& file : files) names->InsertNextValue(file);
  auto reader = vtkSmartPointer<orvex::SeriesReader>::New();
  reader->SetFileNames(names);
  reader->Update();
  auto extraction = vtkSmartPointer<orvex::IsoSurface>::New();
  extraction->SetInputConnection(reader->GetOutputPort());
  extraction->SetValue(iso);
  start = Clock::now();
  extraction->Update();
  const double extract = Seconds(start, Clock::now());

  fs::create_directories(out);
  const std::string path = out + "/floor.stl";
  const int64_t bytes = 84 + 50 * extraction->GetOutput()->GetNumberOfCells();
  std::vector<char> block(std::size_t{1} << 20, 0);
  start = Clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  for (int64_t left = bytes; fd >= 0 && left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<int64_t>(left, block.size()));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) break;
    left -= static_cast<int64_t>(n);
  }
  if (fd >= 0) ::close(fd);
  const double write = Seconds(start, Clock::now());
  fs::remove(path);
  return {read, extract, write};
}

// Keeps this process on the first processor it may use. One SMP thread
// alone is not one core: GDCM's JPEG 2000 codec decodes each frame on
// threads of its own.
void Pin_To_One_Core() {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::sched_setaffinity(0, sizeof one, &one);
    return;
  }
}

// One run; its result goes to `fd` as one line: wall time, triangles, stage
// times. A1 is A pinned to one core, on one SMP thread; F is the floor, its
// wall time the sum of its stages. The libraries' warnings are off in every
// run, as in the call, so that B's do not bury the figures.
int Child(const std::string& which, const std::string& folder, int iso,
          const std::string& out, const std::string& fd) {
  std::ostringstream line;
  orvex::Quiet_Dependencies();
  if (which == "A" || which == "A1") {
    if (which == "A1") {
      Pin_To_One_Core();
      vtkSMPTools::Initialize(1);
    }
    orvex::Set_Stage_Observer(&Record_Stage);
    const Clock::time_point start = Clock::now();
    Orvex(folder, out, "model", false, iso, nullptr);
    const Clock::time_point end = Clock::now();
    line << Seconds(start, end) << ' ' << Stl_Triangles(out + "/model.stl");
    Clock::time_point mark = start;
    for (const Clock::time_point& stage_end : stage_ends) {
      line << ' ' << Seconds(mark, stage_end);
      mark = stage_end;
    }
  } else if (which == "F") {
    const std::vector<double> stages = Floor(folder, iso, out);
    double sum = 0;
    for (double seconds : stages) sum += seconds;
    line << sum << " 0";
    for (double seconds : stages) line << ' ' << seconds;
  } else {
    fs::create_directories(out);
    const Clock::time_point start = Clock::now();
    const orvex::reference::Result result =
        orvex::reference::Run(folder, iso, out + "/model.stl");
    const Clock::time_point end = Clock::now();
    line << Seconds(start, end) << ' ' << result.triangles;
    for (double seconds : result.seconds) line << ' ' << seconds;
  }
  return orvex::bench::Report_To_Parent(fd, line.str());
}

// --------------------------------------------------------------- parent side

struct Run {
  double wall = 0;
  int64_t triangles = 0;
  std::vector<double> stages;
  long peak_kb = 0;
};

bool Spawn(const std::string& which, const std::string& folder, int iso,
           const std::string& out, Run* run) {
  orvex::bench::Child_Run child;
  if (!orvex::bench::Run_Child(
          {"--child", which, folder, std::to_string(iso), out}, &child)) {
    return false;
  }
  std::istringstream in(child.line);
  in >> run->wall >> run->triangles;
  for (double seconds; in >> seconds;) run->stages.push_back(seconds);
  run->peak_kb = child.peak_kb;
  return true;
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

bool Same_File(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  return std::equal(std::istreambuf_iterator<char>(fa),
                    std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(fb),
                    std::istreambuf_iterator<char>());
}

// Runs `args` (a program on PATH and its arguments) as a child process.
pid_t Start(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  return ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0
             ? pid
             : -1;
}

bool Finished_Well(pid_t pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// A lossless compressed copy of `plain`, made once with GDCM's gdcmconv
// (`option` is its flag for the encoding), two files at a time. False when
// gdcmconv is missing or fails: the case is then left out.
bool Ensure_Compressed(const Series& plain, const std::string& suffix,
                       const std::string& option, const std::string& encoding,
                       Series* series) {
  const std::string folder = plain.folder + "-" + suffix;
  *series = {plain.name + "-" + suffix, folder, plain.shape + ", " + encoding};
  if (fs::exists(folder + "/.complete")) return true;
  std::printf("Making the %s copy of the %s phantom in %s ...\n", encoding.c_str(),
              plain.name.c_str(), folder.c_str());
  std::fflush(stdout);
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  const std::vector<std::string> files = Series_Files(plain.folder);
  std::vector<pid_t> running;
  bool ok = true;
  for (const std::string& file : files) {
    if (running.size() == 2) {
      ok = Finished_Well(running.front()) && ok;
      running.erase(running.begin());
    }
    const std::string target = folder + "/" + fs::path(file).filename().string();
    running.push_back(Start({"gdcmconv", "--quiet", option, file, target}));
    ok = running.back() > 0 && ok;
    if (!ok) break;
  }
  for (pid_t pid : running) ok = Finished_Well(pid) && ok;
  if (!ok) {
    std::printf("No %s copy (gdcmconv, from libgdcm-tools, missing or failing): "
                "left out\n", encoding.c_str());
    fs::remove_all(folder, ec);
    return false;
  }
  std::ofstream(folder + "/.complete") << encoding << '\n';
  return true;
}

struct Case {
  Series series;
  int iso;
  double time_target;    // highest A/B wall-time ratio allowed, 0 for none
  double thread_target;  // highest A/A1 wall-time ratio allowed, 0 for none
  double memory_target;  // highest A/B peak-memory ratio allowed
  std::string same_as;   // the label of the case whose model A must repeat
};

struct Outcome {
  std::string label;
  double ratio, time_target;
  double thread_ratio, thread_target;
  double memory_ratio, memory_target;
  bool identical;
  std::string same_as;
  bool same_model;
  std::string model;  // A's model file
};

const char* const kStagesA[] = {"listing", "load", "statistics", "extraction",
                                "turns", "STL write"};
const char* const kStagesFloor[] = {"read", "extraction", "write"};

std::string Stage_Line(const std::vector<Run>& runs, int count,
                       const char* (*name)(int)) {
  std::string line;
  for (int s = 0; s < count; ++s) {
    std::vector<double> values;
    for (const Run& run : runs) {
      if (static_cast<int>(run.stages.size()) > s) values.push_back(run.stages[s]);
    }
    line += std::string(s ? "  " : "") + name(s) + " " + Fixed(Median(values), 3);
  }
  return line;
}

const char* Name_A(int s) { return kStagesA[s]; }
const char* Name_B(int s) { return orvex::reference::Stage_Name(s); }
const char* Name_Floor(int s) { return kStagesFloor[s]; }

std::string Label(const Case& c) {
  return c.series.name + " iso " + std::to_string(c.iso);
}

// The strict structure walk that every file passes before the parsers, timed
// in this process over the series' files (warm in the page cache, as for the
// call) and on all cores, as the call's folder scan runs it: its share of
// A's call, whose target is under 3%.
void Print_Walk_Cost(const std::string& folder, double a_wall) {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // As the scan: dot-names are passed over.
    if (entry.path().filename().string()[0] != '.') {
      files.push_back(entry.path().string());
    }
  }
  std::vector<double> times;
  size_t refused = 0;
  for (int round = 0; round < 5; ++round) {
    const Clock::time_point start = Clock::now();
    vtkSMPThreadLocal<size_t> refusals(0);
    vtkSMPTools::For(0, files.size(), 1, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        refusals.Local() += !orvex::Check_Structure(files[i]).well_formed;
      }
    });
    refused = 0;
    for (size_t r : refusals) refused += r;
    times.push_back(Seconds(start, Clock::now()));
  }
  const double share = Median(times) / a_wall;
  std::printf("  structure walk      %s s over %zu files, %zu refused; %s%% of A"
              " (target < 3%%: %s)\n",
              Fixed(Median(times), 4).c_str(), files.size(), refused,
              Fixed(100 * share, 2).c_str(), share < 0.03 ? "met" : "NOT met");
}

bool Bench_Case(const Case& c, const std::string& scratch, int rounds,
                Outcome* outcome) {
  const std::string label = Label(c);
  std::printf("\n== %s (%s)\n", label.c_str(), c.series.shape.c_str());
  std::fflush(stdout);
  const std::string runs = scratch + "/" + c.series.name + "-" + std::to_string(c.iso);
  const std::string out_a = runs + "/A";
  const std::string out_b = runs + "/B";
  std::vector<Run> a_runs, a1_runs, b_runs, floor_runs;
  for (int round = 0; round <= rounds; ++round) {  // round 0 warms up
    Run a, a1, b, floor;
    if (!Spawn("A", c.series.folder, c.iso, out_a, &a) ||
        !Spawn("A1", c.series.folder, c.iso, runs + "/A1", &a1) ||
        !Spawn("B", c.series.folder, c.iso, out_b, &b) ||
        !Spawn("F", c.series.folder, c.iso, runs + "/F", &floor)) {
      std::fprintf(stderr, "orvex-bench: a run failed\n");
      return false;
    }
    std::printf("  %s  A %s s  A1 %s s  B %s s  floor %s s\n",
                round == 0 ? "warm-up" : ("round " + std::to_string(round)).c_str(),
                Fixed(a.wall, 3).c_str(), Fixed(a1.wall, 3).c_str(),
                Fixed(b.wall, 3).c_str(), Fixed(floor.wall, 3).c_str());
    std::fflush(stdout);
    if (round == 0) continue;
    a_runs.push_back(a);
    a1_runs.push_back(a1);
    b_runs.push_back(b);
    floor_runs.push_back(floor);
  }
  const auto walls = [](const std::vector<Run>& runs) {
    std::vector<double> values;
    for (const Run& run : runs) values.push_back(run.wall);
    return values;
  };
  const auto peak = [](const std::vector<Run>& runs) {
    long kb = 0;
    for (const Run& run : runs) kb = std::max(kb, run.peak_kb);
    return kb;
  };
  const double a_wall = Median(walls(a_runs));
  const double a1_wall = Median(walls(a1_runs));
  const double b_wall = Median(walls(b_runs));
  const double floor_wall = Median(walls(floor_runs));
  const long a_peak = peak(a_runs);
  const long b_peak = peak(b_runs);
  const bool identical = Same_File(out_a + "/model.stl", out_b + "/model.stl");

  std::printf("  wall time (median)  A %s s   B %s s   A/B %s\n",
              Fixed(a_wall, 3).c_str(), Fixed(b_wall, 3).c_str(),
              Fixed(a_wall / b_wall, 3).c_str());
  std::printf("  one core            A1 %s s   A/A1 %s\n", Fixed(a1_wall, 3).c_str(),
              Fixed(a_wall / a1_wall, 3).c_str());
  std::printf("  floor               %s s   A/floor %s   (%s)\n",
              Fixed(floor_wall, 3).c_str(), Fixed(a_wall / floor_wall, 3).c_str(),
              Stage_Line(floor_runs, 3, Name_Floor).c_str());
  std::printf("  A stages (median s) %s\n",
              Stage_Line(a_runs, orvex::kStageCount, Name_A).c_str());
  std::printf("  B stages (median s) %s\n",
              Stage_Line(b_runs, orvex::reference::kStageCount, Name_B).c_str());
  std::printf("  triangles           A %lld   B %lld\n",
              static_cast<long long>(a_runs.back().triangles),
              static_cast<long long>(b_runs.back().triangles));
  std::printf("  peak resident       A %s MiB   A1 %s MiB   B %s MiB   A/B %s\n",
              Fixed(a_peak / 1024.0, 1).c_str(), Fixed(peak(a1_runs) / 1024.0, 1).c_str(),
              Fixed(b_peak / 1024.0, 1).c_str(),
              Fixed(static_cast<double>(a_peak) / b_peak, 3).c_str());
  std::printf("  STL files           %s\n",
              identical ? "byte-identical" : "DIFFERENT");
  Print_Walk_Cost(c.series.folder, a_wall);
  *outcome = {label,
              a_wall / b_wall,
              c.time_target,
              a_wall / a1_wall,
              c.thread_target,
              static_cast<double>(a_peak) / b_peak,
              c.memory_target,
              identical,
              c.same_as,
              true,
              out_a + "/model.stl"};
  return true;
}

std::string Verdict(double ratio, double target) {
  return Fixed(ratio, 3) + " (target <= " + Fixed(target, 2) + ": " +
         (ratio <= target ? "met" : "NOT met") + ")";
}

const char kUsage[] =
    "Usage: orvex-bench [--data DIR] [--rounds N] [--sample SERIES_DIR]\n"
    "\n"
    "Times the Orvex call (A) against the plain reference pipeline (B) and\n"
    "against itself pinned to one core (A1), and measures the floor.\n"
    "  --data DIR     where the phantoms and their compressed copies are made\n"
    "                 once and kept, and where the runs write (default\n"
    "                 bench-data)\n"
    "  --rounds N     timed rounds after the warm-up (default 3, at least 3)\n"
    "  --sample DIR   also a real series, at iso 300\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "--child") == 0) {
    return Child(argv[2], argv[3], std::atoi(argv[4]), argv[5], argv[6]);
  }
  std::string data = "bench-data";
  std::string sample;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--data" && i + 1 < argc) {
      data = argv[++i];
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(3, std::atoi(argv[++i]));
    } else if (arg == "--sample" && i + 1 < argc) {
      sample = argv[++i];
    } else {
      std::fputs(kUsage, arg == "--help" ? stdout : stderr);
      return arg == "--help" ? 0 : 2;
    }
  }

  const orvex::phantom::Options large = orvex::bench::Large_Phantom();
  orvex::phantom::Options medium;
  medium.columns = medium.rows = 256;
  medium.slices = 150;
  medium.pixel_spacing = 0.8;
  medium.slice_spacing = 1.0;
  Series large_series, medium_series;
  if (!Ensure_Phantom(data, "large", large, &large_series) ||
      !Ensure_Phantom(data, "medium", medium, &medium_series)) {
    return 1;
  }

  // The plain cases, then the compressed copies of each phantom, which must
  // give the plain series' model.
  std::vector<Case> cases = {{large_series, 300, 0.2, 0, 0.5, ""},
                             {large_series, 1500, 0.6, 0, 1.1, ""},
                             {medium_series, 300, 0, 0, 1.1, ""},
                             {medium_series, 1500, 0, 0, 1.1, ""}};
  const struct {
    const char* suffix;
    const char* option;
    const char* encoding;
    double large_thread_target;
  } encodings[] = {{"j2k", "--j2k", "JPEG 2000 lossless", 0.55},
                   {"jls", "--jpegls", "JPEG-LS lossless", 0}};
  for (const auto& encoding : encodings) {
    for (const Series* plain : {&large_series, &medium_series}) {
      Series copy;
      if (!Ensure_Compressed(*plain, encoding.suffix, encoding.option,
                             encoding.encoding, &copy)) {
        continue;
      }
      const bool is_large = plain == &large_series;
      cases.push_back({copy, 300, 0, is_large ? encoding.large_thread_target : 0,
                       1.1, plain->name + " iso 300"});
    }
  }
  if (!sample.empty()) {
    if (fs::is_directory(sample)) {
      cases.push_back({{"sample", sample, "real series"}, 300, 0, 0, 1.1, ""});
    } else {
      std::printf("No real series at %s: left out\n", sample.c_str());
    }
  }

  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("Orvex benchmark: A = the Orvex call, A1 = the call pinned to one core, "
              "B = the plain reference pipeline,\n"
              "floor = reading the files from the page cache + the extraction "
              "alone + writing a file of the model's size\n");
  std::printf("VTK SMP backend %s, %d threads; %ld cores online; load average %.2f\n",
              vtkSMPTools::GetBackend(), vtkSMPTools::GetEstimatedNumberOfThreads(),
              ::sysconf(_SC_NPROCESSORS_ONLN), load[0]);
  std::printf("Each run is its own process; %d rounds A A1 B floor after one warm-up.\n",
              rounds);

  const std::string scratch = data + "/runs";
  fs::create_directories(scratch);
  std::vector<Outcome> outcomes;
  for (const Case& c : cases) {
    Outcome outcome;
    if (!Bench_Case(c, scratch, rounds, &outcome)) return 1;
    outcomes.push_back(outcome);
  }
  for (Outcome& o : outcomes) {
    if (o.same_as.empty()) continue;
    const auto plain = std::find_if(outcomes.begin(), outcomes.end(),
                                    [&](const Outcome& p) { return p.label == o.same_as; });
    o.same_model = plain != outcomes.end() && Same_File(o.model, plain->model);
  }

  std::printf("\n== Targets\n");
  bool all_met = true;
  for (const Outcome& o : outcomes) {
    const bool time_met = o.time_target == 0 || o.ratio <= o.time_target;
    const bool thread_met = o.thread_target == 0 || o.thread_ratio <= o.thread_target;
    const bool memory_met = o.memory_ratio <= o.memory_target;
    all_met = all_met && time_met && thread_met && memory_met && o.identical &&
              o.same_model;
    std::string line = "A/B time " + (o.time_target > 0 ? Verdict(o.ratio, o.time_target)
                                                        : Fixed(o.ratio, 3));
    line += "; A/A1 time " + (o.thread_target > 0
                                  ? Verdict(o.thread_ratio, o.thread_target)
                                  : Fixed(o.thread_ratio, 3));
    line += "; memory A/B " + Verdict(o.memory_ratio, o.memory_target);
    line += std::string("; STL ") + (o.identical ? "identical" : "DIFFERENT");
    if (!o.same_as.empty()) {
      line += std::string(", ") + (o.same_model ? "same" : "NOT the same") +
              " as " + o.same_as;
    }
    std::printf("  %-20s %s\n", o.label.c_str(), line.c_str());
  }
  std::printf("%s\n", all_met ? "All targets met." : "Some targets NOT met.");
  return all_met ? 0 : 1;
}
