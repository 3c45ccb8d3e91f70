#include <cmath>
#include <limits>

#include <vtkAlgorithmOutput.h>
#include <vtkImageHistogramStatistics.h>
#include <vtkSmartPointer.h>

#include "intake/intake.h"
#include "intake/series_reader.h"
#include "intake/voxel_histogram.h"

namespace orvex {
namespace {

Intensity_Statistics Filter_Statistics(vtkAlgorithmOutput* image) {
  auto filter = vtkSmartPointer<vtkImageHistogramStatistics>::New();
  filter->SetInputConnection(image);
  filter->Update();
  Intensity_Statistics statistics;
  statistics.maximum = filter->GetMaximum();
  statistics.minimum = filter->GetMinimum();
  statistics.mean = filter->GetMean();
  statistics.deviation = filter->GetStandardDeviation();
  return statistics;
}

}  // namespace

int32_t Truncate_To_Int32(double value) {
  if (std::isnan(value)) return 0;
  constexpr double lowest = std::numeric_limits<int32_t>::min();
  constexpr double highest = std::numeric_limits<int32_t>::max();
  if (value <= lowest) return std::numeric_limits<int32_t>::min();
  if (value >= highest) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

Intensity_Statistics Statistics_Of(vtkAlgorithmOutput* image) {
  // The series reader counts the voxels as it loads them; the statistics
  // filter measures any image it did not count.
  Intensity_Statistics statistics;
  auto* reader = SeriesReader::SafeDownCast(image->GetProducer());
  if (reader == nullptr || image->GetIndex() != 0 ||
      !reader->Loaded_Statistics(&statistics)) {
    statistics = Filter_Statistics(image);
  }
  return statistics;
}

}  // namespace orvex
