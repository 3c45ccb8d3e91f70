// orvex-render-bench: what a preview costs beside the conversion it shows.
// Converts the large phantom (as `orvex convert` does by default: the bone
// preset, closed) in fresh processes, then renders its model in this one:
// one 512 x 512 view, the four views of `--preview` side by side with their
// caption, the 3MF thumbnail, and the PNG encoding of the preview; medians
// of the rounds. Also checks that one thread and every thread give the same
// pixels. Run by hand (scripts/run-bench), never by ctest.
//
//   orvex-render-bench --data DIR [--rounds N] [--sample SERIES]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <vtkSMPTools.h>

#include "bench_support.h"
#include "orvex/convert.h"
#include "render/png.h"
#include "render/preview.h"
#include "render/thumbnail.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvex::bench::Median;
namespace render = orvex::render;

// Seconds as a double from a monotonic clock, so a change of the system time during a round cannot
// skew a result.
double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs in the child process that Bench_Case starts through Run_Child. The clock covers just the
// orvex_convert call, so process start-up stays out of the figure. The seconds go back through
// `fd` as text with six decimals, which the parent reads with atof.
int Child(const std::string& folder, const std::string& model, const std::string& fd) {
  orvex_convert_options options;
  orvex_convert_options_init(&options);
  const Clock::time_point start = Clock::now();
  if (orvex_convert(folder.c_str(), model.c_str(), &options, nullptr) != ORVEX_OK) {
    return 1;
  }
  return orvex::bench::Report_To_Parent(fd, std::to_string(Since(start)));
}

// Runs `work` `rounds` times on this thread and returns the median seconds. `rounds` must be at
// least 1 for Median to have a value; main clamps it.
template <typename Work>
double Timed(int rounds, Work&& work) {
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    const Clock::time_point start = Clock::now();
    work();
    times.push_back(Since(start));
  }
  return Median(times);
}

// Returns false when a conversion or the surface extraction fails, or when the thread counts
// disagree on the pixels. A missed speed target is only printed and does not change the result.
bool Bench_Case(const orvex::bench::Series& series, const std::string& scratch,
                int rounds, int thread_count) {
  std::printf("\n== %s (%s)\n", series.name.c_str(), series.shape.c_str());
  const std::string model = scratch + "/" + series.name + ".stl";
  std::vector<double> conversions;
  // Runs one child more than `rounds`: with 5 rounds six conversions run and five times are kept.
  for (int r = 0; r <= rounds; ++r) {
    orvex::bench::Child_Run run;
    if (!orvex::bench::Run_Child({"--child", series.folder, model}, &run)) {
      std::fprintf(stderr, "bench: the conversion of %s failed\n", series.folder.c_str());
      return false;
    }
    if (r > 0) conversions.push_back(std::atof(run.line.c_str()));  // r 0 warms up
  }
  const double conversion = Median(conversions);

  // Extracts the surface again in this process, untimed and with the same default options as the
  // child, so the renders show the model whose conversion was measured.
  orvex_convert_options options;
  orvex_convert_options_init(&options);
  orvex_mesh mesh{};
  orvex_report report;
  orvex_report_init(&report);
  if (orvex_surface(series.folder.c_str(), &options, &mesh, &report) != ORVEX_OK) {
    std::fprintf(stderr, "bench: %s\n", report.message);
    return false;
  }
  render::Part part;
  part.points = mesh.vertices;
  part.vertex_count = mesh.vertex_count;
  part.triangles = mesh.triangles;
  part.triangle_count = mesh.triangle_count;
  // A closed surface counts as closed here only if its volume is positive as well.
  part.closed = report.closed != 0 && report.volume_mm3 > 0;
  const std::vector<render::Part> parts = {part};

  render::Preview_Options one;
  // One unlabelled oblique view, the cheapest case and the one held against the target.
  one.views = {render::View::kOblique};
  one.labels = false;
  render::Preview_Options four;
  four.caption = {"series " + std::string(report.series_uid), "bone preset",
                  std::to_string(report.triangles) + " triangles"};
  render::Picture picture;
  // Both lambdas overwrite `picture`, so the four-view render has to come second: the encoding
  // timed below takes what is left there.
  const double single = Timed(rounds, [&] { picture = render::Render_Preview(parts, one); });
  const double all = Timed(rounds, [&] { picture = render::Render_Preview(parts, four); });
  std::vector<uint8_t> png;
  std::string error;
  const double encode = Timed(rounds, [&] { render::Encode_Png(picture, &png, &error); });
  const double thumbnail = Timed(rounds, [&] { png = render::Thumbnail_Png(parts); });

  // `parts` holds its own copy of the part, so clearing the flag here affects only `open`, whose
  // render draws back faces too.
  part.closed = false;
  const std::vector<render::Part> open = {part};
  const double all_faces = Timed(rounds, [&] { render::Render_Preview(open, one); });

  const render::Picture threads = render::Render_Preview(parts, four);
  render::Picture alone;
  // The one-thread limit holds only inside the lambda; the render above ran without it.
  vtkSMPTools::LocalScope(vtkSMPTools::Config{1}, [&] {
    alone = render::Render_Preview(parts, four);
  });
  const bool same = alone.rgb == threads.rgb;

  std::printf("  model: %lld triangles, %lld vertices\n",
              static_cast<long long>(mesh.triangle_count),
              static_cast<long long>(mesh.vertex_count));
  std::printf("  conversion (orvex convert, default options): %.3f s\n", conversion);
  // With a conversion of 2.0 s and a view of 0.15 s this prints 0.075 and "met", since 0.15 is
  // below 0.2.
  std::printf("  one 512x512 view:           %.3f s  (%.3f of the conversion; target 0.1: %s)\n",
              single, single / conversion, single <= 0.1 * conversion ? "met" : "NOT met");
  std::printf("  one view, back faces drawn: %.3f s\n", all_faces);
  std::printf("  four 512x512 views + caption: %.3f s  (%.3f of the conversion)\n", all,
              all / conversion);
  std::printf("  PNG of the four views (%dx%d): %.3f s, %zu bytes\n", threads.width,
              threads.height, encode, png.size());
  std::printf("  3MF thumbnail (render + PNG): %.3f s\n", thumbnail);
  std::printf("  one thread and %d threads give the same pixels: %s\n",
              thread_count, same ? "yes" : "NO");
  // For a person to look at.
  const std::string picture_path = scratch + "/" + series.name + "-preview.png";
  // If encoding or writing fails, only the path line is left out; the result of the case stands.
  if (render::Encode_Png(threads, &png, &error) &&
      render::Write_File_Whole(png, picture_path, &error)) {
    std::printf("  the preview: %s\n", picture_path.c_str());
  }
  // Comes after the last render because the parts were set from the mesh's arrays.
  orvex_free_mesh(&mesh);
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before the option loop, which would answer `--child` with the usage text. The fifth
  // argument is the descriptor Child reports to.
  if (argc == 5 && std::string(argv[1]) == "--child") return Child(argv[2], argv[3], argv[4]);
  std::string data = "out/bench", sample;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--data" && i + 1 < argc) {
      data = argv[++i];
    } else if (arg == "--rounds" && i + 1 < argc) {
      // Zero, negative or non-numeric text becomes 1.
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--sample" && i + 1 < argc) {
      sample = argv[++i];
    } else {
      // Also reached when an option is last and lacks its value.
      std::fprintf(arg == "--help" ? stdout : stderr,
                   "usage: orvex-render-bench --data DIR [--rounds N] [--sample SERIES]\n");
      return arg == "--help" ? 0 : 2;
    }
  }
  orvex::bench::Series large;
  if (!orvex::bench::Ensure_Phantom(data, "large", orvex::bench::Large_Phantom(), &large)) {
    return 1;
  }
  std::vector<orvex::bench::Series> cases = {large};
  if (!sample.empty() && fs::is_directory(sample)) {
    cases.push_back({"sample", sample, "real series"});
  }
  // The zeros stand if getloadavg fails.
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  // Read before any local scope: the toolkit reports the last scope's count
  // after it ends, though it runs on all its threads again.
  const int threads = vtkSMPTools::GetEstimatedNumberOfThreads();
  std::printf("Orvex render benchmark: %d threads, load average %.2f; medians of %d rounds\n",
              threads, load[0], rounds);
  const std::string scratch = data + "/runs";
  fs::create_directories(scratch);
  bool ok = true;
  for (const orvex::bench::Series& series : cases) {
    // Bench_Case is the left operand, so later cases still run after one has failed.
    ok = Bench_Case(series, scratch, rounds, threads) && ok;
  }
  return ok ? 0 : 1;
}
