#include <cmath>
#include <limits>

#include <vtkImageHistogramStatistics.h>
#include <vtkSmartPointer.h>

#include "control/surface_modeler.h"
#include "intake/intake.h"

namespace orvex {
namespace {

// Truncates toward zero. A value that is not a number or lies outside the
// 32-bit range has no defined conversion in C++, so it is pinned instead.
int32_t Truncate_To_Int32(double value) {
  if (std::isnan(value)) return 0;
  constexpr double lowest = std::numeric_limits<int32_t>::min();
  constexpr double highest = std::numeric_limits<int32_t>::max();
  if (value <= lowest) return std::numeric_limits<int32_t>::min();
  if (value >= highest) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

}  // namespace

Intensity_Statistics Statistics_Of(vtkAlgorithmOutput* image) {
  auto statistics = vtkSmartPointer<vtkImageHistogramStatistics>::New();
  statistics->SetInputConnection(image);
  statistics->Update();
  Intensity_Statistics result;
  result.max = Truncate_To_Int32(statistics->GetMaximum());
  result.min = Truncate_To_Int32(statistics->GetMinimum());
  result.avg = statistics->GetMean();
  result.sd = statistics->GetStandardDeviation();
  return result;
}

void Measure_Statistics(SurfaceModeler& modeler, vtkAlgorithmOutput* image) {
  const Intensity_Statistics statistics = Statistics_Of(image);
  modeler.source_Max = statistics.max;
  modeler.source_Min = statistics.min;
  modeler.source_Avg = statistics.avg;
  modeler.source_StdDev = statistics.sd;

  const std::string max_text = std::to_string(modeler.source_Max);
  const std::string min_text = std::to_string(modeler.source_Min);
  const std::string avg_text = Number_Text(modeler.source_Avg);
  const std::string sd_text = Number_Text(modeler.source_StdDev);
  Console_Line("source_Max: " + max_text);
  Console_Line("source_Min: " + min_text);
  Console_Line("source_Avg: " + avg_text);
  Console_Line("source_StdDev: " + sd_text);
  modeler.Write_Log("source_Max = " + max_text);
  modeler.Write_Log("source_Min = " + min_text);
  modeler.Write_Log("source_Avg = " + avg_text);
  modeler.Write_Log("source_StdDev = " + sd_text);
}

}  // namespace orvex
