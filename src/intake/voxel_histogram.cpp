#include "intake/voxel_histogram.h"

#include <cmath>

#include <vtkType.h>

// Compiled without fused multiply-add (see CMakeLists.txt): the sums below
// must round exactly as the filter's do.

namespace orvex {

void Voxel_Histogram::Add(const Voxel_Histogram& other) {
  for (std::size_t i = 0; i < tables_.size(); ++i) tables_[i] += other.tables_[i];
}

// The filter first bins the image (vtkImageHistogram with automatic binning)
// and then reads its statistics off the bins; both steps are retraced here.
bool Voxel_Histogram::Statistics(int scalar_type,
                                 Intensity_Statistics* statistics) const {
  if (scalar_type != VTK_SHORT && scalar_type != VTK_UNSIGNED_SHORT) return false;
  // Value v of the type has its count at index v - lowest (bits reinterpreted).
  const int lowest = scalar_type == VTK_SHORT ? -32768 : 0;
  const auto count_of = [&](int value) {
    const std::size_t bits = static_cast<uint16_t>(value);
    uint64_t sum = 0;
    for (std::size_t t = 0; t < kTables; ++t) sum += tables_[t * kValues + bits];
    return sum;
  };
  int first = 0, last = -1;  // smallest and largest value present
  for (int value = lowest; value < lowest + static_cast<int>(kValues); ++value) {
    if (count_of(value) == 0) continue;
    if (last < first) first = value;
    last = value;
  }
  if (last < first) return false;

  // Binning: the image's scalar range widened to take in 0; for 16-bit types
  // the range never exceeds the 65536 bins allowed, so bins are 1 wide and
  // start at the range's low end, and there are at least 256 of them.
  double range[2] = {static_cast<double>(first), static_cast<double>(last)};
  if (range[0] > 0) range[0] = 0;
  if (range[1] < 0) range[1] = 0;
  unsigned long bin_max_id = static_cast<unsigned long>(range[1] - range[0]);
  if (bin_max_id < 255) bin_max_id = 255;
  const double bin_origin = range[0];
  const double bin_spacing = 1.0;
  const int origin = static_cast<int>(range[0]);
  const vtkIdType nx = static_cast<vtkIdType>(bin_max_id + 1);

  // vtkImageHistogramStatistics::RequestData, for the four values reported.
  vtkIdType total = 0;
  for (int value = first; value <= last; ++value) {
    total += static_cast<vtkIdType>(count_of(value));
  }
  vtkIdType sum = 0;
  vtkIdType min_val = -1;
  vtkIdType max_val = 0;
  double mom1 = 0;
  double mom2 = 0;
  const auto bin_count = [&](int ix) {
    const int value = origin + ix;
    return value < first || value > last
               ? vtkIdType{0}
               : static_cast<vtkIdType>(count_of(value));
  };
  for (int ix = 0; ix < nx; ++ix) {
    const vtkIdType c = bin_count(ix);
    sum += c;
    const double dc = static_cast<double>(c);
    mom1 += dc * ix;
    mom2 += dc * ix * ix;
    min_val = (sum > 0 ? min_val : ix);
    max_val = (c == 0 ? max_val : ix);
  }
  if (min_val < max_val) min_val++;

  statistics->minimum = min_val * bin_spacing + bin_origin;
  statistics->maximum = max_val * bin_spacing + bin_origin;
  statistics->mean = 0.0;
  statistics->deviation = 0.0;
  if (total > 0) statistics->mean = mom1 / total * bin_spacing + bin_origin;
  if (total > 1) {
    const double term2 = mom1 * mom1 / total;
    if ((mom2 - term2) > 1e-10 * mom2) {
      statistics->deviation = std::sqrt((mom2 - term2) / (total - 1)) * bin_spacing;
    } else {
      // The filter's second pass, which adds to the first sum of squares
      // rather than starting afresh; kept, since its values are the reference.
      const double xmean = mom1 / total;
      for (int ix = 0; ix < nx; ++ix) {
        const double ixd = xmean - ix;
        mom2 += ixd * ixd * bin_count(ix);
      }
      statistics->deviation = std::sqrt(mom2 / (total - 1)) * bin_spacing;
    }
  }
  return true;
}

}  // namespace orvex
