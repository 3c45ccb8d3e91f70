// Fuzzes the whole conversion through the C interface: the first bytes of
// the input pick an option set (what to extract, frame, format, closing,
// islands, print preparation, smoothing, decimation, error bound, allowing
// self-intersections, series), the rest, when there is any, becomes one
// slice file among good phantom slices. Whatever the options, the call must
// refuse or convert; it must never crash.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

#include "harness.h"
#include "orvex/convert.h"

namespace {

std::string folder;
std::string target;
std::string output_folder;

// Values that options go wrong on, and ordinary ones.
constexpr double kValues[] = {
    0.0, -0.0, 1.0, 0.5, 0.1, 1e-9, -1.0, 300.0, -300.0, 620.0, 2000.0,
    3071.0, -1024.0, 65535.0, 1e308, -1e308,
    std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(),
    std::numeric_limits<double>::quiet_NaN(),
    std::numeric_limits<double>::denorm_min()};
constexpr const char* kPresets[] = {"bone", "skin", "fat", "enamel", "", "bone ",
                                    "BONE", "muscle"};
constexpr const char* kSeries[] = {nullptr, "", "1", "2", "-1", "0001",
                                   "99999999999999999999", "1.2.3"};
constexpr const char* kNames[] = {"m.stl", "m.obj", "m.ply", "m.3mf", "m.STL",
                                  "m", "m.vrml", "sub/m.stl"};
// Walls and drain holes, good and bad.
constexpr double kWalls[] = {0.0, 0.0, 2.0, 8.0, 40.0, -1.0,
                             std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity()};
constexpr int32_t kHoles[] = {0, 1, 3, ORVEX_MAX_DRAIN_HOLES + 1};

class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  double Value() {
    const uint8_t b = Byte();
    if (b < 2 * std::size(kValues)) return kValues[b % std::size(kValues)];
    double raw = 0;  // any bit pattern
    for (size_t i = 0; i < sizeof raw; ++i) {
      reinterpret_cast<uint8_t*>(&raw)[i] = Byte();
    }
    return raw;
  }
  template <typename T, size_t N>
  T Pick(const T (&table)[N]) { return table[Byte() % N]; }
  const uint8_t* Rest() const { return data_ + at_; }
  size_t Left() const { return size_ - std::min(at_, size_); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

int Stop_Sometimes(double fraction, const char*, void* data) {
  return fraction >= *static_cast<double*>(data) ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string scratch = orvex::fuzz::Scratch_Copy_Of_Series();
  folder = scratch + "/series";
  output_folder = scratch + "/out";
  std::filesystem::create_directory(output_folder);
  target = orvex::fuzz::Probed_Slice(folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  orvex_convert_options options;
  orvex_convert_options_init(&options);
  options.extract = static_cast<int32_t>(in.Byte() % 7) - 1;
  options.iso = in.Value();
  options.range[0] = in.Value();
  options.range[1] = in.Value();
  options.preset = in.Pick(kPresets);
  options.series = in.Pick(kSeries);
  options.frame = static_cast<int32_t>(in.Byte() % 4) - 1;
  options.format = static_cast<int32_t>(in.Byte() % 7) - 1;
  // The byte's second bit: a model that passes through itself written
  // anyway (the corpus's bytes keep their meaning).
  const uint8_t ascii = in.Byte();
  options.ascii = ascii & 1;
  options.allow_self_intersections = (ascii >> 1) & 1;
  options.close = in.Byte() % 3;
  // The islands byte's high bits choose the print preparation, so that the
  // inputs made before it still split into options and slice as they did.
  const uint8_t keep = in.Byte();
  options.keep = static_cast<int32_t>(keep % 4) - 1;
  options.fill_cavities = (keep >> 2) & 1;
  options.hollow_mm = kWalls[(keep >> 3) & 7];
  options.drain_holes = kHoles[keep >> 6];
  options.min_volume_mm3 = in.Value();
  options.smooth = in.Value();
  options.decimate = in.Value();
  options.max_error_mm = in.Value();
  double stop_at = 2.0;
  if (in.Byte() % 4 == 0) {
    stop_at = in.Byte() / 255.0;
    options.progress = &Stop_Sometimes;
    options.progress_data = &stop_at;
  }
  const std::string output = output_folder + "/" + in.Pick(kNames);

  // The rest of the input, if any, replaces one good slice; the slice is
  // put back otherwise, so inputs stay independent of each other.
  if (in.Left() > 0) {
    orvex::fuzz::Write_Input(target, in.Rest(), in.Left());
  } else {
    std::filesystem::copy_file(ORVEX_FUZZ_DIR "/series/slice0003.dcm", target,
                               std::filesystem::copy_options::overwrite_existing);
  }

  orvex_report report;
  orvex_report_init(&report);
  const orvex_status status =
      orvex_convert(folder.c_str(), output.c_str(), &options, &report);
  // A written model must be where the report says, and a failure must say
  // why.
  if (status == ORVEX_OK && !std::filesystem::exists(output)) std::abort();
  if (status != ORVEX_OK && report.message[0] == '\0') std::abort();
  char json[4096];
  orvex_report_json(&report, json, sizeof json);
  std::error_code ignored;
  std::filesystem::remove(output, ignored);
  return 0;
}
