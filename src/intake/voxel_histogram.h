// The intensity statistics of an image of 16-bit voxels, from a count of each
// voxel value: what vtkImageHistogramStatistics reports for that image, to the
// bit, without a pass of its own over the voxels.
#ifndef ORVEX_INTAKE_VOXEL_HISTOGRAM_H
#define ORVEX_INTAKE_VOXEL_HISTOGRAM_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvex {

// The four values the read stage reports, as the statistics filter's getters
// return them.
struct Intensity_Statistics {
  double maximum = 0.0;
  double minimum = 0.0;
  double mean = 0.0;
  double deviation = 0.0;  // standard deviation, over n - 1
};

// One count per value of a 16-bit voxel type (VTK_SHORT or
// VTK_UNSIGNED_SHORT), indexed by the voxel's bits. Counting goes to several
// interleaved tables, since a run of near-equal voxels would otherwise make
// every count wait for the one before, and a block of equal voxels (air and
// padding fill much of a CT image) is counted at once.
class Voxel_Histogram {
 public:
  Voxel_Histogram() : tables_(kTables * kValues, 0) {}

  void Count(const uint16_t* voxels, std::size_t count) {
    uint64_t* t = tables_.data();
    std::size_t i = 0;
    for (; i + kBlock <= count; i += kBlock) {
      const uint16_t* block = voxels + i;
      // A block of one value (air, padding) is one addition.
      unsigned differ = 0;
      for (std::size_t k = 0; k < kBlock; ++k) differ |= block[k] ^ block[0];
      if (differ == 0) {
        t[block[0]] += kBlock;
        continue;
      }
      for (std::size_t k = 0; k < kBlock; k += kTables) {
        ++t[block[k]];
        ++t[kValues + block[k + 1]];
        ++t[2 * kValues + block[k + 2]];
        ++t[3 * kValues + block[k + 3]];
      }
    }
    for (; i < count; ++i) ++t[voxels[i]];
  }

  // Adds the counts of `other` to these.
  void Add(const Voxel_Histogram& other);

  // What vtkImageHistogramStatistics, at its default settings, reports for an
  // image of the counted voxels of `scalar_type`. False when nothing was
  // counted or the type is not a 16-bit integer type: the filter decides then.
  bool Statistics(int scalar_type, Intensity_Statistics* statistics) const;

 private:
  static constexpr std::size_t kTables = 4;
  static constexpr std::size_t kBlock = 16;  // a multiple of kTables
  static constexpr std::size_t kValues = std::size_t{1} << 16;
  std::vector<uint64_t> tables_;
};

}  // namespace orvex

#endif  // ORVEX_INTAKE_VOXEL_HISTOGRAM_H
