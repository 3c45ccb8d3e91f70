// orvex-clean-bench: a clean, closed, light model from a series, three ways,
// in fresh processes, interleaved: A, the library's conversion (closed,
// largest component, smoothing 0.5, a tenth of the triangles kept); S, what
// a user of the toolkit's usual clean-up gets (padding, flying edges,
// largest region, windowed-sinc smoothing, DecimatePro); Q, the same with
// quadric decimation. Prints wall times, peak memory, and what each model
// is: triangles, defects, components, volume, its measured distance to its
// own unsimplified surface, and its pairs of triangles that pass through
// each other (with the time the check took). Run by hand
// (scripts/run-bench), never by ctest.
//
//   orvex-clean-bench --data DIR [--sample SERIES] [--rounds N] [--iso VALUE]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <vtkPolyData.h>
#include <vtkSTLReader.h>
#include <vtkSmartPointer.h>

#include "bench_support.h"
#include "mesh/distance.h"
#include "mesh/intersections.h"
#include "mesh/measure.h"
#include "mesh/poly_data.h"
#include "orvex/convert.h"
#include "reference/cleanup_pipeline.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvex::bench::Median;

// The position in this array indexes the times, peaks and figures in Bench_Case, where 0 is taken
// to be A, 1 S and 2 Q. The names are also the child's argument and the stem of its model file.
const char* const kWays[] = {"A", "S", "Q"};
constexpr int kWayCount = 3;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// With `cleaned` false, smoothing and decimation keep their initial settings while the iso value
// and the largest-component choice stay the same. That gives the surface A's model is measured
// against.
orvex_convert_options Options_A(double iso, bool cleaned) {
  orvex_convert_options options;
  orvex_convert_options_init(&options);
  options.extract = ORVEX_EXTRACT_ISO;
  options.iso = iso;
  options.keep = ORVEX_KEEP_LARGEST;
  if (cleaned) {
    options.smooth = 0.5;
    options.decimate = 0.1;
  }
  return options;
}

// ---------------------------------------------------------------- child side

int Child(const std::string& way, const std::string& folder, double iso,
          const std::string& out, const std::string& fd) {
  const std::string model = out + "/" + way + ".stl";
  // The clock starts before the series is loaded, so each way's time covers reading, processing
  // and writing the file.
  const Clock::time_point start = Clock::now();
  if (way == "A") {
    const orvex_convert_options options = Options_A(iso, true);
    if (orvex_convert(folder.c_str(), model.c_str(), &options, nullptr) != ORVEX_OK) {
      return 1;
    }
  } else {
    // S and Q differ only in the decimator; loading is part of their time just as it is part of
    // A's.
    const auto image = orvex::reference::Load_Series(folder);
    orvex::reference::Run_Cleanup(
        image, iso,
        way == "S" ? orvex::reference::Decimator::kPro
                   : orvex::reference::Decimator::kQuadric,
        model);
  }
  // The time is taken while the arguments are evaluated, before the report is written, so
  // reporting does not count.
  return orvex::bench::Report_To_Parent(fd, std::to_string(Since(start)));
}

// --------------------------------------------------------------- parent side

orvex::Mesh Read_Model(const std::string& path) {
  vtkNew<vtkSTLReader> reader;
  reader->SetFileName(path.c_str());
  reader->Update();
  // STL stores three separate corners for each triangle. Corners at the same place have to be
  // joined before edges can be counted as shared, boundary or non-manifold.
  return orvex::Mesh_From_Poly_Data(reader->GetOutput(), /*weld=*/true);
}

// Inserts commas from the right, so positions further left stay valid: 1234567 becomes 1234,567
// and then 1,234,567. The sign is added last, so -123456 gives -123,456 with no comma after the
// minus.
std::string Thousands(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) {
    digits.insert(static_cast<size_t>(i), ",");
  }
  return (n < 0 ? "-" : "") + digits;
}

const char* Verdict(bool met) { return met ? "met" : "NOT met"; }

// Measured fills everything but `distance`, which needs a reference surface and is set later by
// Bench_Case.
struct Figures {
  orvex::Mesh_Measures measures;
  orvex::Surface_Distance distance;
  // Pairs of triangles that pass through each other, and how long finding
  // them took (on all cores).
  int64_t pairs = 0;
  double check_seconds = 0;
};

Figures Measured(const orvex::Mesh& model) {
  Figures f;
  f.measures = orvex::Measure(model);
  // Started after the other measures, so the seconds cover the intersection search alone.
  const Clock::time_point start = Clock::now();
  f.pairs = static_cast<int64_t>(orvex::Find_Intersections(model).size());
  f.check_seconds = Since(start);
  return f;
}

// An empty reason in the measures stands for a closed 2-manifold; otherwise the reason itself is
// printed. The distance must have been filled in before this call.
void Print_Model(const char* way, const Figures& f) {
  const orvex::Mesh_Measures& m = f.measures;
  std::printf("  %s  triangles %9s  boundary %5lld  non-manifold %5lld  "
              "components %5lld  volume %12s mm3  distance max %.3f mean %.3f mm"
              "  intersecting pairs %6lld (check %.3f s)  %s\n",
              way, Thousands(m.triangles).c_str(),
              static_cast<long long>(m.boundary_edges),
              static_cast<long long>(m.nonmanifold_edges),
              static_cast<long long>(m.components),
              Thousands(std::llround(m.volume_mm3)).c_str(), f.distance.max_mm,
              f.distance.mean_mm, static_cast<long long>(f.pairs), f.check_seconds,
              m.reason.empty() ? "closed 2-manifold" : m.reason.c_str());
}

// Returns false when a child run or A's unsimplified surface fails, which ends the benchmark. A
// missed target only clears `all_met`, which is never set back to true, so one miss in any case
// decides the final verdict. `rounds` must be at least 1 for the medians to hold a measurement.
bool Bench_Case(const orvex::bench::Series& series, double iso,
                const std::string& scratch, int rounds, bool* all_met) {
  std::printf("\n== %s iso %g (%s)\n", series.name.c_str(), iso,
              series.shape.c_str());
  std::fflush(stdout);
  fs::create_directories(scratch);
  std::vector<double> walls[kWayCount];
  std::vector<double> peaks[kWayCount];
  // With 3 rounds the loop passes four times and starts 12 children, of which 9 are counted.
  for (int round = 0; round <= rounds; ++round) {  // round 0 warms up
    // Running the three ways in turn within a round spreads slow drifts of the machine over all of
    // them, where running one way's rounds together would not.
    for (int w = 0; w < kWayCount; ++w) {
      orvex::bench::Child_Run run;
      // Run_Child appends the descriptor as a last argument, which brings the child's argument
      // count to the 7 that main tests for.
      if (!orvex::bench::Run_Child({"--child", kWays[w], series.folder,
                                    std::to_string(iso), scratch},
                                   &run)) {
        std::fprintf(stderr, "orvex-clean-bench: run %s failed\n", kWays[w]);
        return false;
      }
      // Skipped only after the run, so the warm-up still loads the files and can fail the case.
      if (round == 0) continue;
      walls[w].push_back(std::atof(run.line.c_str()));
      // The peak is in kB; dividing by 1024 gives MiB.
      peaks[w].push_back(run.peak_kb / 1024.0);
    }
  }
  double wall[kWayCount], peak[kWayCount];
  for (int w = 0; w < kWayCount; ++w) {
    wall[w] = Median(walls[w]);
    peak[w] = Median(peaks[w]);
  }
  // Ratios of medians, where lower is better for A: 2 s against 12 s gives 0.167, which meets the
  // 0.2 target.
  const double a_s = wall[0] / wall[1], a_q = wall[0] / wall[2];
  std::printf("  wall (median of %d)   A %.2f s   S %.2f s   Q %.2f s   "
              "A/S %.3f (target <= 0.2: %s)   A/Q %.3f (target <= 0.5: %s)\n",
              rounds, wall[0], wall[1], wall[2], a_s, Verdict(a_s <= 0.2), a_q,
              Verdict(a_q <= 0.5));
  std::printf("  peak memory          A %.0f MiB   S %.0f MiB   Q %.0f MiB   "
              "A/S %.2f (target <= 1: %s)\n",
              peak[0], peak[1], peak[2], peak[0] / peak[1],
              Verdict(peak[0] <= peak[1]));

  // What each model is, measured here on the files, untimed. Each is
  // compared with its own unsimplified surface: A's, the closed surface with
  // its largest component; S's and Q's, the padded surface's largest region.
  Figures figures[kWayCount];
  for (int w = 0; w < kWayCount; ++w) {
    // Every round overwrites the same three files, so these are the models of the last round.
    figures[w] = Measured(Read_Model(scratch + "/" + kWays[w] + ".stl"));
  }
  {
    // A's reference is computed again in this process, without smoothing and decimation, as the
    // child leaves only the finished model.
    const orvex_convert_options options = Options_A(iso, false);
    orvex_mesh raw{};
    if (orvex_surface(series.folder.c_str(), &options, &raw, nullptr) != ORVEX_OK) {
      return false;
    }
    orvex::Mesh unsimplified;
    // The arrays are flat, with three entries per vertex and per triangle, so 10 vertices take 30
    // coordinates. Both are copied here, because the raw mesh is freed before the distance is
    // measured.
    unsimplified.points.assign(raw.vertices, raw.vertices + 3 * raw.vertex_count);
    unsimplified.triangles.assign(raw.triangles, raw.triangles + 3 * raw.triangle_count);
    orvex_free_mesh(&raw);
    figures[0].distance = orvex::Measure_Distance(
        Read_Model(scratch + "/A.stl"), unsimplified);
  }
  const auto image = orvex::reference::Load_Series(series.folder);
  // One run serves both S and Q: they share every stage before decimation, so the choice of
  // decimator does not affect the unsimplified surface. The empty path keeps it from writing a
  // model.
  const orvex::reference::Cleanup_Result toolkit = orvex::reference::Run_Cleanup(
      image, iso, orvex::reference::Decimator::kPro, "");
  const orvex::Mesh toolkit_unsimplified =
      orvex::Mesh_From_Poly_Data(toolkit.unsimplified, /*weld=*/true);
  // Starts at 1 because A was already measured against its own surface.
  for (int w = 1; w < kWayCount; ++w) {
    figures[w].distance = orvex::Measure_Distance(
        Read_Model(scratch + "/" + kWays[w] + ".stl"), toolkit_unsimplified);
  }
  for (int w = 0; w < kWayCount; ++w) Print_Model(kWays[w], figures[w]);

  const double* spacing = image->GetSpacing();
  // The longest distance across one voxel, used as a limit for A's error: spacings of 0.4, 0.4 and
  // 0.5 mm give the root of 0.57, about 0.755 mm.
  const double diagonal = std::sqrt(spacing[0] * spacing[0] +
                                    spacing[1] * spacing[1] +
                                    spacing[2] * spacing[2]);
  const double a_max = figures[0].distance.max_mm;
  const bool closed = figures[0].measures.reason.empty();
  const bool apart = figures[0].pairs == 0;
  std::printf("  A's max distance %.3f mm: <= S's %.3f (%s), <= a voxel "
              "diagonal %.3f (%s); A closed 2-manifold: %s; A free of "
              "intersections: %s\n",
              a_max, figures[1].distance.max_mm,
              Verdict(a_max <= figures[1].distance.max_mm), diagonal,
              Verdict(a_max <= diagonal), closed ? "yes" : "NO", apart ? "yes" : "NO");
  *all_met = *all_met && a_s <= 0.2 && a_q <= 0.5 && peak[0] <= peak[1] &&
             a_max <= figures[1].distance.max_mm && a_max <= diagonal && closed && apart;
  return true;
}

}  // namespace

// Serves both as the parent and, when started again by Run_Child, as the child. Exits with 2 on
// bad usage and 1 when a phantom or a case fails; missed targets are only printed and still exit
// with 0.
int main(int argc, char** argv) {
  // Tested before the options are parsed, which would reject --child. The seven arguments are the
  // program, the flag, the way, the folder, the iso value, the output folder and the descriptor.
  if (argc == 7 && std::string(argv[1]) == "--child") {
    return Child(argv[2], argv[3], std::atof(argv[4]), argv[5], argv[6]);
  }
  std::string data = "out/bench", sample;
  int rounds = 3;
  double iso = 300;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // Each option takes a value, so one in last place has none, and a lone --help ends here too.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "orvex-clean-bench: %s needs a value\n", option.c_str());
      return 2;
    }
    // Steps onto the value, and the loop's own increment then moves to the next option. For
    // --rounds, 0 or text that is no number is raised to 1.
    const std::string value = argv[++i];
    if (option == "--data") data = value;
    else if (option == "--sample") sample = value;
    else if (option == "--rounds") rounds = std::max(1, std::atoi(value.c_str()));
    else if (option == "--iso") iso = std::atof(value.c_str());
    else {
      std::fprintf(stderr, "usage: orvex-clean-bench --data DIR [--sample SERIES] "
                           "[--rounds N] [--iso VALUE]\n");
      return 2;
    }
  }
  std::printf("Clean-up benchmark: A = orvex convert --iso %g --keep largest "
              "--smooth 0.5 --decimate 0.1 (closed), S = toolkit with "
              "DecimatePro, Q = toolkit with quadric decimation\n", iso);
  std::vector<orvex::bench::Series> cases(1);
  if (!orvex::bench::Ensure_Phantom(data, "large", orvex::bench::Large_Phantom(),
                                    &cases[0])) {
    return 1;
  }
  // A real series is used where it lies, and its path also stands in for the shape text in the
  // heading.
  if (!sample.empty()) cases.push_back({"real series", sample, sample});
  bool all_met = true;
  for (const orvex::bench::Series& series : cases) {
    // The cases share one scratch folder, so a later case overwrites the earlier one's models;
    // each case finishes measuring its own before it returns.
    if (!Bench_Case(series, iso, data + "/clean-runs", rounds, &all_met)) return 1;
  }
  std::printf("\nClean-up targets: %s\n", all_met ? "all met" : "NOT all met");
  return 0;
}
