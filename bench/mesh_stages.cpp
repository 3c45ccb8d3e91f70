// orvex-mesh-bench: the clean-up stages on the surface of a series, one at a
// time, with their figures, beside the toolkit pipelines S and Q. For
// choosing methods and checking budgets; run by hand, never by ctest.
//
//   orvex-mesh-bench DICOM_DIR ISO [--reference]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <meshoptimizer.h>
#include <vtkWindowedSincPolyDataFilter.h>

#include "mesh/decimate.h"
#include "mesh/topology.h"
#include "mesh/distance.h"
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
  const orvex::Topology topology = orvex::Build_Topology(mesh);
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
    if (g < int32_t(h)) continue;
    double a[3], b[3];
    normal(int32_t(h / 3), a);
    normal(g / 3, b);
    const double d = std::clamp(a[0] * b[0] + a[1] * b[1] + a[2] * b[2], -1.0, 1.0);
    sum += std::acos(d) * 180 / M_PI;
    ++count;
  }
  return count ? sum / count : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: orvex-mesh-bench DICOM_DIR ISO [--reference]\n", stderr);
    return 2;
  }
  const std::string folder = argv[1];
  const double iso = std::atof(argv[2]);
  const bool reference = argc > 3 && std::string(argv[3]) == "--reference";

  Clock::time_point start = Clock::now();
  const auto image = orvex::reference::Load_Series(folder);
  std::printf("load %.2f s\n", Since(start));
  start = Clock::now();
  const auto poly = orvex::reference::Padded_Surface(image, iso + 0.5);
  std::printf("padded extraction %.2f s\n", Since(start));
  start = Clock::now();
  orvex::Mesh mesh = orvex::Mesh_From_Poly_Data(poly, true);
  std::printf("to mesh (welded) %.2f s\n", Since(start));

  start = Clock::now();
  const orvex::Mesh_Measures raw = orvex::Measure(mesh);
  std::printf("measure %.3f s\n", Since(start));
  Print("extracted", raw);

  orvex::Mesh islands = mesh;
  start = Clock::now();
  const int64_t removed = orvex::Remove_Islands(islands, true, 0);
  std::printf("keep largest %.3f s: %lld removed\n", Since(start), (long long)removed);
  Print("largest", orvex::Measure(islands));

  for (double factor : {0.3, 0.5, 0.7}) {
    orvex::Mesh smooth = islands;
    start = Clock::now();
    const int64_t restored = orvex::Smooth(smooth, factor);
    const double seconds = Since(start);
    const orvex::Mesh_Measures before = orvex::Measure(islands);
    const orvex::Mesh_Measures after = orvex::Measure(smooth);
    const orvex::Surface_Distance moved = orvex::Measure_Distance(smooth, islands);
    std::printf(
        "smooth %.1f: %.3f s, volume change %+.3f%%, restored %lld, fold %.1f -> %.1f deg, "
        "distance max %.3f mean %.3f mm\n",
        factor, seconds, 100 * (after.volume_mm3 / before.volume_mm3 - 1),
        (long long)restored, Mean_Fold_Degrees(islands), Mean_Fold_Degrees(smooth),
        moved.max_mm, moved.mean_mm);
    Print("smoothed", after);
  }

  {
    auto filter = vtkSmartPointer<vtkWindowedSincPolyDataFilter>::New();
    filter->SetInputData(orvex::Poly_Data_From_Mesh(islands));
    filter->SetNumberOfIterations(20);
    filter->SetPassBand(0.01);
    filter->NormalizeCoordinatesOn();
    filter->NonManifoldSmoothingOn();
    start = Clock::now();
    filter->Update();
    const double seconds = Since(start);
    const orvex::Mesh smooth = orvex::Mesh_From_Poly_Data(filter->GetOutput(), false);
    const orvex::Mesh_Measures after = orvex::Measure(smooth);
    const orvex::Surface_Distance moved = orvex::Measure_Distance(smooth, islands);
    std::printf(
        "toolkit windowed sinc 0.01: %.3f s, volume change %+.3f%%, fold %.1f deg, "
        "distance max %.3f mean %.3f mm\n",
        seconds, 100 * (after.volume_mm3 / orvex::Measure(islands).volume_mm3 - 1),
        Mean_Fold_Degrees(smooth), moved.max_mm, moved.mean_mm);
    Print("toolkit smoothed", after);
  }

  orvex::Mesh smooth = islands;
  orvex::Smooth(smooth, 0.5);
  {
    std::vector<unsigned int> out(smooth.triangles.size());
    start = Clock::now();
    float error = 0;
    const size_t n = meshopt_simplify(
        out.data(), reinterpret_cast<const unsigned int*>(smooth.triangles.data()),
        smooth.triangles.size(), smooth.points.data(), smooth.Vertex_Count(),
        12, smooth.triangles.size() / 10, 1e-2f, 0, &error);
    const double seconds = Since(start);
    orvex::Mesh simple;
    simple.points = smooth.points;
    simple.triangles.assign(out.begin(), out.begin() + n);
    std::vector<char> keep(simple.Triangle_Count(), 1);
    orvex::Keep_Triangles(simple, keep);
    start = Clock::now();
    const orvex::Surface_Distance d = orvex::Measure_Distance(simple, islands);
    std::printf("meshopt 0.1: %.3f s, its error %.4f (relative), distance %.3f s: max %.3f mean %.3f mm\n",
                seconds, error, Since(start), d.max_mm, d.mean_mm);
    Print("meshopt", orvex::Measure(simple));
  }
  for (double ratio : {0.1, 0.03}) {
    orvex::Mesh simple = smooth;
    orvex::Decimate_Limits limits;
    limits.target_triangles = static_cast<int64_t>(ratio * simple.Triangle_Count());
    start = Clock::now();
    orvex::Decimate(simple, limits);
    const double seconds = Since(start);
    start = Clock::now();
    const orvex::Surface_Distance d = orvex::Measure_Distance(simple, islands);
    const double distance_seconds = Since(start);
    const orvex::Surface_Distance ds = orvex::Measure_Distance(simple, smooth);
    std::printf("decimate %.2f: %.3f s, distance %.3f s: max %.3f mean %.3f mm "
                "(to the smoothed surface: max %.3f mean %.3f)\n",
                ratio, seconds, distance_seconds, d.max_mm, d.mean_mm, ds.max_mm,
                ds.mean_mm);
    Print("decimated", orvex::Measure(simple));
  }
  (void)reference;
  return 0;
}
