// orvex-labels-bench: every structure of a label map as models, two ways, in
// fresh processes, interleaved: A, the library writing all structures as one
// 3MF with smoothing 0.5; V, the per-structure export of the plain toolkit
// (for each label: a mask, one voxel of padding, discrete flying edges,
// windowed-sinc smoothing, one binary STL). On the shared 31-structure
// segmentation when it is there, and on a generated label map of 100
// structures in 512x512x300 (touching ones, hollow ones, ones running off
// the volume's faces), made once into DATA. Prints the median wall times,
// their ratio, the peak memory of each, and how closely each way's
// structures enclose their voxels' volume before smoothing. Run by hand
// (scripts/run-bench), never by ctest.
//
//   orvex-labels-bench --data DIR [--shared FILE] [--rounds N]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <nifti2_io.h>
#include <vtkMassProperties.h>
#include <vtkNew.h>
#include <vtkSTLReader.h>

#include "bench_support.h"
#include "orvex/convert.h"
#include "reference/label_export.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvex::bench::Median;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The generated map: 100 ellipsoids on a jittered 5 x 5 x 4 lattice, each
// large enough to press into its neighbours (a later one takes the voxels
// they share, so they touch without a gap), every seventh hollow, the outer
// ones running off the volume's faces. 0.8 x 0.8 x 1.5 mm voxels.
bool Write_Generated_Map(const std::string& path) {
  const int nx = 512, ny = 512, nz = 300;
  const int64_t dims[8] = {3, nx, ny, nz, 1, 1, 1, 1};
  nifti_image* image = nifti_make_new_nim(dims, NIFTI_TYPE_UINT8, 1);
  if (image == nullptr) return false;
  auto* voxels = static_cast<uint8_t*>(image->data);
  std::mt19937 random(100);
  std::uniform_real_distribution<double> jitter(-0.15, 0.15), size(0.55, 0.75);
  int label = 0;
  for (int gz = 0; gz < 4; ++gz) {
    for (int gy = 0; gy < 5; ++gy) {
      for (int gx = 0; gx < 5; ++gx) {
        ++label;
        const double step[3] = {nx / 5.0, ny / 5.0, nz / 4.0};
        const double centre[3] = {(gx + 0.5 + jitter(random)) * step[0],
                                  (gy + 0.5 + jitter(random)) * step[1],
                                  (gz + 0.5 + jitter(random)) * step[2]};
        const double radius[3] = {size(random) * step[0], size(random) * step[1],
                                  size(random) * step[2]};
        const bool hollow = label % 7 == 0;
        int low[3], high[3];
        for (int a = 0; a < 3; ++a) {
          low[a] = std::max(0, int(centre[a] - radius[a]));
          high[a] = std::min(int(dims[a + 1]) - 1, int(centre[a] + radius[a]) + 1);
        }
        for (int z = low[2]; z <= high[2]; ++z) {
          for (int y = low[1]; y <= high[1]; ++y) {
            for (int x = low[0]; x <= high[0]; ++x) {
              const double dx = (x - centre[0]) / radius[0], dy = (y - centre[1]) / radius[1],
                           dz = (z - centre[2]) / radius[2];
              const double r2 = dx * dx + dy * dy + dz * dz;
              if (r2 > 1 || (hollow && r2 < 0.45)) continue;
              voxels[size_t(x) + size_t(nx) * (size_t(y) + size_t(ny) * size_t(z))] =
                  uint8_t(label);
            }
          }
        }
      }
    }
  }
  image->sform_code = 1;
  const double frame[3][4] = {{-0.8, 0, 0, 200}, {0, -0.8, 0, 200}, {0, 0, 1.5, -200}};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) image->sto_xyz.m[r][c] = frame[r][c];
  }
  image->sto_xyz.m[3][3] = 1;
  const std::string temporary = path + ".part.nii.gz";
  nifti_set_filenames(image, temporary.c_str(), 0, 1);
  nifti_image_write(image);
  nifti_image_free(image);
  std::error_code ec;
  fs::rename(temporary, path, ec);
  return !ec;
}

// ---------------------------------------------------------------- child side

int Child(const std::string& way, const std::string& map, const std::string& out,
          const std::string& fd) {
  std::error_code ec;
  fs::remove_all(out, ec);
  fs::create_directories(out);
  const Clock::time_point start = Clock::now();
  std::string line;
  if (way == "A" || way == "A0") {
    orvex_convert_options options;
    orvex_convert_options_init(&options);
    options.smooth = way == "A" ? 0.5 : 0;
    orvex_report report;
    orvex_report_init(&report);
    const std::string model = out + "/organs.3mf";
    if (orvex_convert(map.c_str(), model.c_str(), &options, &report) != ORVEX_OK) {
      std::fprintf(stderr, "bench: %s\n", report.message);
      return 1;
    }
    const double seconds = Since(start);
    // Per structure: voxels, enclosed volume, voxels' volume; then totals.
    line = std::to_string(seconds) + " " + std::to_string(report.triangles) + " " +
           std::to_string(orvex_structure_count(report.structures)) + " " +
           (report.closed ? "closed" : "open");
    for (size_t i = 0; i < orvex_structure_count(report.structures); ++i) {
      const orvex_structure& s = *orvex_structure_at(report.structures, i);
      line += " " + std::to_string(s.value) + ":" + std::to_string(s.voxels) + ":" +
              std::to_string(s.volume_mm3) + ":" + std::to_string(s.voxel_volume_mm3);
    }
    orvex_report_free(&report);
  } else {
    const int written = orvex::reference::Export_Per_Structure(map, out, way == "V");
    if (written < 0) return 1;
    line = std::to_string(Since(start)) + " 0 " + std::to_string(written) + " -";
  }
  return orvex::bench::Report_To_Parent(fd, line);
}

// --------------------------------------------------------------- parent side

struct Run {
  double seconds = 0;
  long peak_kb = 0;
  std::string rest;
};

bool Run_Way(const std::string& way, const std::string& map, const std::string& out,
             Run* run) {
  orvex::bench::Child_Run child;
  if (!orvex::bench::Run_Child({"--child", way, map, out}, &child)) return false;
  run->seconds = std::atof(child.line.c_str());
  run->peak_kb = child.peak_kb;
  run->rest = child.line.substr(child.line.find(' ') + 1);
  return true;
}

void Bench_Case(const std::string& name, const std::string& map, const std::string& data,
                int rounds) {
  std::printf("\n%s (%s)\n", name.c_str(), map.c_str());
  std::fflush(stdout);
  const std::string out = data + "/labels-out";
  Run warm;
  Run_Way("A", map, out + "-A", &warm);  // the file in the page cache
  std::vector<double> a_times, v_times;
  long a_peak = 0, v_peak = 0;
  std::string a_rest, v_rest;
  for (int round = 0; round < rounds; ++round) {
    Run a, v;
    if (!Run_Way("A", map, out + "-A", &a) || !Run_Way("V", map, out + "-V", &v)) {
      std::printf("  a run failed\n");
      return;
    }
    a_times.push_back(a.seconds);
    v_times.push_back(v.seconds);
    a_peak = std::max(a_peak, a.peak_kb);
    v_peak = std::max(v_peak, v.peak_kb);
    a_rest = a.rest;
    v_rest = v.rest;
    std::printf("  round %d: A %.3f s %ld MiB, V %.3f s %ld MiB\n", round + 1, a.seconds,
                a.peak_kb / 1024, v.seconds, v.peak_kb / 1024);
    std::fflush(stdout);
  }
  const double a = Median(a_times), v = Median(v_times);
  char triangles[32] = "", count[32] = "", closed[16] = "";
  std::sscanf(a_rest.c_str(), "%31s %31s %15s", triangles, count, closed);
  std::printf("  A (one 3MF, smoothing 0.5): %.3f s, peak %ld MiB, %s structures, %s "
              "triangles, %s\n",
              a, a_peak / 1024, count, triangles, closed);
  char files[32] = "";
  std::sscanf(v_rest.c_str(), "%*s %31s", files);
  std::printf("  V (per-structure export):   %.3f s, peak %ld MiB, %s files\n", v,
              v_peak / 1024, files);
  std::printf("  A/V time %.3f (target 0.25), peak A/V %.3f (target 1)\n", a / v,
              double(a_peak) / double(v_peak));
  // Volumes before smoothing: A's, and the toolkit's export's without its
  // smoothing (vtkMassProperties of each STL file), against the voxels'.
  Run unsmoothed, unsmoothed_v;
  if (!Run_Way("A0", map, out + "-A0", &unsmoothed) ||
      !Run_Way("V0", map, out + "-V0", &unsmoothed_v)) {
    return;
  }
  struct Volume_Row {
    long long value, voxels;
    double volume, expected;
  };
  std::vector<Volume_Row> rows;
  std::string rest = unsmoothed.rest;
  size_t at = 0;
  for (int skip = 0; skip < 3; ++skip) at = rest.find(' ', at) + 1;
  while (at != 0 && at < rest.size()) {
    Volume_Row row{};
    if (std::sscanf(rest.c_str() + at, "%lld:%lld:%lf:%lf", &row.value, &row.voxels,
                    &row.volume, &row.expected) != 4) {
      break;
    }
    rows.push_back(row);
    const size_t next = rest.find(' ', at);
    at = next == std::string::npos ? 0 : next + 1;
  }
  for (const bool toolkit : {false, true}) {
    double worst[3] = {0, 0, 0};  // >= 10,000 voxels, 1,000 to 10,000, fewer
    int count[3] = {0, 0, 0};
    for (const Volume_Row& row : rows) {
      double volume = row.volume;
      if (toolkit) {
        const std::string file = out + "-V0/label-" + std::to_string(row.value) + ".stl";
        vtkNew<vtkSTLReader> reader;
        reader->SetFileName(file.c_str());
        vtkNew<vtkMassProperties> mass;
        mass->SetInputConnection(reader->GetOutputPort());
        mass->Update();
        volume = mass->GetVolume();
      }
      const int band = row.voxels >= 10000 ? 0 : row.voxels >= 1000 ? 1 : 2;
      worst[band] = std::max(worst[band], std::abs(volume / row.expected - 1));
      ++count[band];
    }
    std::printf("  %s volume against its voxels' before smoothing: worst %.3f%% of %d "
                "structures of >= 10,000 voxels (target 2%%), %.3f%% of %d of 1,000 to "
                "10,000 (target 5%%), %.3f%% of %d smaller\n",
                toolkit ? "V's" : "A's", 100 * worst[0], count[0], 100 * worst[1], count[1],
                100 * worst[2], count[2]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--child") {
    if (argc != 6) return 2;
    return Child(argv[2], argv[3], argv[4], argv[5]);
  }
  std::string data, shared;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--data") data = argv[i + 1];
    else if (flag == "--shared") shared = argv[i + 1];
    else if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  if (data.empty()) {
    std::fprintf(stderr, "usage: orvex-labels-bench --data DIR [--shared FILE] [--rounds N]\n");
    return 2;
  }
  fs::create_directories(data);
  if (!shared.empty() && fs::exists(shared)) {
    Bench_Case("shared 31-structure segmentation, 512x512x20", shared, data, rounds);
  }
  const std::string generated = data + "/labels-100.nii.gz";
  if (!fs::exists(generated)) {
    std::printf("Generating a label map of 100 structures (512x512x300) in %s ...\n",
                generated.c_str());
    std::fflush(stdout);
    if (!Write_Generated_Map(generated)) {
      std::fprintf(stderr, "bench: cannot write %s\n", generated.c_str());
      return 1;
    }
  }
  Bench_Case("generated 100-structure label map, 512x512x300", generated, data, rounds);
  return 0;
}
