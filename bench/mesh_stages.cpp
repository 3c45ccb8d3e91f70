// orvex-mesh-bench: the clean-up stages on the surface of a series, one at a
// time, with their figures, beside the toolkit pipelines S and Q. For
// choosing methods and checking budgets; run by hand, never by ctest.
//
//   orvex-mesh-bench DICOM_DIR ISO [--compare] [--no-toolkit]
//
// --compare adds the toolkit's windowed-sinc smoothing and meshoptimizer's
// simplifier on the same surface; --no-toolkit leaves S and Q out.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <meshoptimizer.h>
#include <vtkWindowedSincPolyDataFilter.h>

#include "mesh/clean.h"
#include "mesh/decimate.h"
#include "mesh/topology.h"
#include "mesh/distance.h"
#include "mesh/intersections.h"
#include "mesh/measure.h"
#include "mesh/poly_data.h"
#include "mesh/smooth.h"
#include "mesh/solids.h"
#include "reference/cleanup_pipeline.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// An empty `reason` is what marks a surface as a closed 2-manifold; any other text in it is
// printed as it stands, at the end of the row.
void Print(const char* name, const orvex::Mesh_Measures& m) {
  std::printf(
      "  %-22s triangles %9lld  boundary %6lld  non-manifold edges %5lld "
      "vertices %5lld  zero-area %4lld  components %5lld  volume %12.1f mm3  %s\n",
      name, (long long)m.triangles, (long long)m.boundary_edges,
      (long long)m.nonmanifold_edges, (long long)m.nonmanifold_vertices,
      (long long)m.zero_area_triangles, (long long)m.components, m.volume_mm3,
      m.reason.empty() ? "closed 2-manifold" : m.reason.c_str());
}

// Mean angle between the normals of neighbouring triangles, in degrees: a
// stair-stepped surface has many right angles, a smooth one few.
double Mean_Fold_Degrees(const orvex::Mesh& mesh) {
  // Half-edges 3t to 3t+2 belong to triangle t, and `partner` gives for each the half-edge on the
  // other side of the same edge.
  const orvex::Topology topology = orvex::Build_Topology(mesh);
  // Unit normal of triangle t, from the cross product of two of its sides. A zero-area triangle is
  // divided by 1 instead of its length 0 and keeps a zero normal, so each pair it belongs to
  // enters the mean as acos(0), 90 degrees, rather than as NaN.
  const auto normal = [&](int32_t t, double n[3]) {
    const int32_t* c = &mesh.triangles[3 * size_t(t)];
    const float* a = &mesh.points[3 * size_t(c[0])];
    const float* b = &mesh.points[3 * size_t(c[1])];
    const float* d = &mesh.points[3 * size_t(c[2])];
    const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double v[3] = {d[0] - a[0], d[1] - a[1], d[2] - a[2]};
    n[0] = u[1] * v[2] - u[2] * v[1];
    n[1] = u[2] * v[0] - u[0] * v[2];
    n[2] = u[0] * v[1] - u[1] * v[0];
    const double l = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (int k = 0; k < 3; ++k) n[k] /= l > 0 ? l : 1;
  };
  double sum = 0;
  int64_t count = 0;
  for (size_t h = 0; h < topology.partner.size(); ++h) {
    const int32_t g = topology.partner[h];
    // Counts each pair once, from its lower half-edge: with 4 and 9 as partners, h = 4 is taken
    // and h = 9 passed over. A negative partner is skipped by the same test, so it never reaches
    // the lookup below.
    if (g < int32_t(h)) continue;
    double a[3], b[3];
    normal(int32_t(h / 3), a);
    normal(g / 3, b);
    // Rounding can push the dot product of two unit vectors just past 1, where acos gives NaN and
    // would spoil the whole sum.
    const double d = std::clamp(a[0] * b[0] + a[1] * b[1] + a[2] * b[2], -1.0, 1.0);
    sum += std::acos(d) * 180 / M_PI;
    ++count;
  }
  // With no pair counted the mean is given as 0, which then does not mean a flat surface.
  return count ? sum / count : 0;
}

}  // namespace

// Processor time of the whole process, all threads together, so only differences between two calls
// are useful. Where work runs in parallel the figure can exceed the wall time beside it.
double Cpu_Seconds() { return double(std::clock()) / CLOCKS_PER_SEC; }

// Intersecting triangle pairs of `mesh`, and how long the check took.
void Print_Intersections(const char* name, const orvex::Mesh& mesh) {
  // Built before the clocks start, so the printed time covers the intersection check alone.
  const orvex::Topology topology = orvex::Build_Topology(mesh);
  const Clock::time_point start = Clock::now();
  const double cpu = Cpu_Seconds();
  const size_t pairs = orvex::Find_Intersections(mesh, topology).size();
  std::printf("  %-22s intersecting pairs %7zu  (check %.3f s wall, %.3f s cpu on %zu triangles)\n",
              name, pairs, Since(start), Cpu_Seconds() - cpu, mesh.Triangle_Count());
}

// The caller chooses the reference surface: the largest solid for the `--compare` rows, each
// pipeline's own unsimplified surface for S and Q.
void Print_Distance(const char* name, const orvex::Surface_Distance& d) {
  std::printf("  %-22s distance to its unsimplified surface: max %.3f mm, mean %.4f mm\n",
              name, d.max_mm, d.mean_mm);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: orvex-mesh-bench DICOM_DIR ISO [--compare] [--no-toolkit]\n", stderr);
    return 2;
  }
  const std::string folder = argv[1];
  const double iso = std::atof(argv[2]);
  bool compare = false, toolkit = true;
  for (int i = 3; i < argc; ++i) {
    // Both flags accumulate over the arguments, so the options may come in either order; an
    // unknown argument changes nothing.
    compare |= std::string(argv[i]) == "--compare";
    toolkit &= std::string(argv[i]) != "--no-toolkit";
  }

  Clock::time_point start = Clock::now();
  const auto image = orvex::reference::Load_Series(folder);
  std::printf("load %.2f s\n", Since(start));
  start = Clock::now();
  // Integer voxels: a value half-way between two never equals a sample.
  const auto poly = orvex::reference::Padded_Surface(image, iso + 0.5);
  std::printf("padded extraction %.2f s\n", Since(start));
  orvex::Mesh mesh = orvex::Mesh_From_Poly_Data(poly, true);

  start = Clock::now();
  double cpu = Cpu_Seconds();
  const orvex::Mesh_Measures raw = orvex::Measure(mesh);
  std::printf("measure: %.3f s wall, %.3f s cpu\n", Since(start), Cpu_Seconds() - cpu);
  Print("extracted", raw);

  // A's clean-up: --keep largest --smooth 0.5 --decimate 0.1.
  {
    // The clean-up changes its argument, so it works on a copy; `mesh` must stay as extracted for
    // the separate stages below.
    orvex::Mesh model = mesh;
    orvex::Clean_Options options;
    options.keep_largest = true;
    options.smooth = 0.5;
    options.decimate = 0.1;
    std::vector<double> cpu_at;
    cpu = Cpu_Seconds();
    start = Clock::now();
    const orvex::Clean_Result result = orvex::Clean_Mesh(model, options, [&](double, const char*) {
      cpu_at.push_back(Cpu_Seconds());
      return true;
    });
    const double wall = Since(start);
    std::printf("clean-up (keep largest, smooth 0.5, decimate 0.1): %.3f s wall, %.3f s cpu\n",
                wall, Cpu_Seconds() - cpu);
    // Progress calls: each stage's start, the end of the decimation, the end.
    const char* names[] = {"islands", "smoothing", "decimation", "error"};
    // Stage i runs from call `bounds[i]` to call `bounds[i + 1]`. With six calls the indices are
    // 0, 1, 2, 3 and 5, so the error stage spans calls 3 to 5. A further stage needs a new entry
    // both here and in `names`.
    const size_t bounds[] = {0, 1, 2, 3, cpu_at.size() - 1};
    for (int i = 0; i < orvex::kCleanStageCount; ++i) {
      std::printf("  %-10s %.3f s wall, %.3f s cpu\n", names[i], result.seconds[i],
                  cpu_at.size() >= 6 ? cpu_at[bounds[i + 1]] - cpu_at[bounds[i]] : 0.0);
    }
    std::printf("  removed %lld, triangles before %lld, volume change %+.4f%%, "
                "max error %.3f mm, mean error %.4f mm\n",
                (long long)result.components_removed, (long long)result.triangles_before,
                result.volume_change_percent, result.max_error_mm, result.mean_error_mm);
    Print("A model", result.measures);
    // `Clean_Mesh` leaves only the final model, so the first two stages are repeated here,
    // untimed, to get the surfaces in between. Their settings must match `options` above, or the
    // rows no longer describe the same clean-up.
    orvex::Mesh islands = mesh;
    orvex::Remove_Islands(islands, true, 0);
    orvex::Mesh smooth = islands;
    orvex::Smooth(smooth, 0.5);
    std::printf("  fold angle: extracted %.2f deg, smoothed %.2f deg, model %.2f deg\n",
                Mean_Fold_Degrees(islands), Mean_Fold_Degrees(smooth), Mean_Fold_Degrees(model));
    Print_Intersections("largest solid", islands);
    Print_Intersections("smoothed", smooth);
    Print_Intersections("A model", model);
    if (compare) {
      // The same smoothing by the toolkit, and meshoptimizer's simplifier.
      auto filter = vtkSmartPointer<vtkWindowedSincPolyDataFilter>::New();
      filter->SetInputData(orvex::Poly_Data_From_Mesh(islands));
      filter->SetNumberOfIterations(20);
      filter->SetPassBand(0.01);
      filter->NormalizeCoordinatesOn();
      filter->NonManifoldSmoothingOn();
      start = Clock::now();
      filter->Update();
      const double seconds = Since(start);
      // This mesh hides the `toolkit` flag until the end of the block; the loop over S and Q reads
      // the flag again.
      const orvex::Mesh toolkit = orvex::Mesh_From_Poly_Data(filter->GetOutput(), false);
      const orvex::Mesh_Measures after = orvex::Measure(toolkit);
      std::printf("toolkit windowed sinc 0.01: %.3f s, volume change %+.3f%%, fold %.2f deg\n",
                  seconds, 100 * (after.volume_mm3 / orvex::Measure(islands).volume_mm3 - 1),
                  Mean_Fold_Degrees(toolkit));
      Print_Distance("toolkit smoothed", orvex::Measure_Distance(toolkit, islands));
      // The simplifier needs room for as many indices as it is given, not just for the target
      // count.
      std::vector<unsigned int> out(smooth.triangles.size());
      start = Clock::now();
      // The stride of 12 bytes is three packed floats. The target counts indices, not triangles:
      // 300000 indices (100000 triangles) aim at 30000 (10000 triangles), the same tenth as A's.
      // The error limit 1e-2 is relative to the mesh's extent and can stop the work earlier, so
      // `n` may stay above the target.
      const size_t n = meshopt_simplify(
          out.data(), reinterpret_cast<const unsigned int*>(smooth.triangles.data()),
          smooth.triangles.size(), smooth.points.data(), smooth.Vertex_Count(), 12,
          smooth.triangles.size() / 10, 1e-2f, 0, nullptr);
      const double meshopt_seconds = Since(start);
      orvex::Mesh simple;
      // Only indices are rewritten, so the points come over whole, including those that no
      // remaining triangle uses.
      simple.points = smooth.points;
      simple.triangles.assign(out.begin(), out.begin() + n);
      orvex::Keep_Triangles(simple, std::vector<char>(simple.Triangle_Count(), 1));
      std::printf("meshoptimizer to 0.1: %.3f s\n", meshopt_seconds);
      Print("meshoptimizer", orvex::Measure(simple));
      // Measured against the largest solid before smoothing, so the figure includes the shift from
      // smoothing as well as from simplifying.
      Print_Distance("meshoptimizer", orvex::Measure_Distance(simple, islands));
    }
  }

  // S and Q, measured the same way.
  for (auto decimator : {orvex::reference::Decimator::kPro, orvex::reference::Decimator::kQuadric}) {
    if (!toolkit) break;
    const char* name = decimator == orvex::reference::Decimator::kPro ? "S" : "Q";
    start = Clock::now();
    // Starts from the image, not from the extracted mesh, so this total is not directly comparable
    // with the clean-up time printed for A.
    const orvex::reference::Cleanup_Result r =
        orvex::reference::Run_Cleanup(image, iso + 0.5, decimator, "");
    std::printf("%s: %.2f s (", name, Since(start));
    for (int i = 0; i < orvex::reference::kCleanupStageCount; ++i) {
      std::printf("%s%s %.2f", i ? ", " : "", orvex::reference::Cleanup_Stage_Name(i), r.seconds[i]);
    }
    std::printf(")\n");
    const orvex::Mesh model = orvex::Mesh_From_Poly_Data(r.model, true);
    // Each pipeline is compared with its own surface from before decimation, so differences
    // between S and Q in earlier stages do not enter the distance.
    const orvex::Mesh unsimplified = orvex::Mesh_From_Poly_Data(r.unsimplified, true);
    Print(name, orvex::Measure(model));
    Print_Distance(name, orvex::Measure_Distance(model, unsimplified));
    Print_Intersections(name, model);
  }
  return 0;
}
