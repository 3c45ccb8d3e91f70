#include "intake/series_list.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>

namespace orvex {
namespace {

// A step off the median by more than this share of it counts as uneven; the
// same tolerance the model's placement uses.
constexpr double kSpacingTolerance = 0.01;
constexpr double kPi = 3.14159265358979323846;

bool Parse_Number(const std::string& text, int* value) {
  const char* begin = text.c_str();
  while (*begin == ' ') ++begin;
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(begin, &end, 10);
  while (end != nullptr && *end == ' ') ++end;
  if (end == begin || *end != '\0' || errno != 0 || parsed < INT_MIN ||
      parsed > INT_MAX) {
    return false;
  }
  *value = static_cast<int>(parsed);
  return true;
}

// The slices' steps along their normal, their tilt and their evenness, from
// the positions in the headers.
void Measure_Geometry(const std::vector<Folder_Entry>& scan,
                      Series_Summary& series) {
  const Slice_Fields& f = *series.first;
  series.spacing[0] = f.pixel_spacing[1];
  series.spacing[1] = f.pixel_spacing[0];
  if (!f.has_orientation) return;
  const double* r = f.orientation;
  const double* c = f.orientation + 3;
  double n[3] = {r[1] * c[2] - r[2] * c[1], r[2] * c[0] - r[0] * c[2],
                 r[0] * c[1] - r[1] * c[0]};
  const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  if (length == 0) return;
  for (double& x : n) x /= length;

  struct Place {
    double along;
    const double* position;
  };
  std::vector<Place> places;
  for (std::size_t m : series.members) {
    const Slice_Fields& g = scan[m].header.fields;
    if (!g.has_position) return;
    const double* p = g.position;
    places.push_back({n[0] * p[0] + n[1] * p[1] + n[2] * p[2], p});
  }
  if (places.size() < 2) return;
  std::sort(places.begin(), places.end(),
            [](const Place& a, const Place& b) { return a.along < b.along; });
  std::vector<double> steps;
  for (std::size_t i = 1; i < places.size(); ++i) {
    steps.push_back(places[i].along - places[i - 1].along);
  }
  std::vector<double> sorted = steps;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2,
                   sorted.end());
  const double median = sorted[sorted.size() / 2];
  series.spacing[2] = median;
  series.uneven = std::any_of(steps.begin(), steps.end(), [&](double s) {
    return std::fabs(s - median) > kSpacingTolerance * median;
  });

  const double* first = places.front().position;
  const double* last = places.back().position;
  const double advance[3] = {last[0] - first[0], last[1] - first[1],
                             last[2] - first[2]};
  const double reach = std::sqrt(advance[0] * advance[0] +
                                 advance[1] * advance[1] +
                                 advance[2] * advance[2]);
  if (reach > 0) {
    // The size of the angle from the normal to the advance, and its sign
    // from the turn about the row direction (right hand), which is a gantry's
    // tilt; the size counts whatever the axis.
    const double along = n[0] * advance[0] + n[1] * advance[1] + n[2] * advance[2];
    const double turn[3] = {n[1] * advance[2] - n[2] * advance[1],
                            n[2] * advance[0] - n[0] * advance[2],
                            n[0] * advance[1] - n[1] * advance[0]};
    const double about_row = turn[0] * r[0] + turn[1] * r[1] + turn[2] * r[2];
    series.tilt_degrees =
        std::acos(std::min(1.0, std::fabs(along) / reach)) * 180.0 / kPi;
    if (about_row < 0) series.tilt_degrees = -series.tilt_degrees;
  }
}

}  // namespace

std::vector<Series_Summary> Summarize_Series(
    const std::vector<Folder_Entry>& scan) {
  std::vector<Series_Summary> list;
  std::map<std::string, std::size_t> by_uid;
  for (std::size_t i = 0; i < scan.size(); ++i) {
    if (scan[i].kind != Entry_Kind::kSlice) continue;
    const Header_Check& header = scan[i].header;
    const auto [at, added] = by_uid.try_emplace(header.series_uid, list.size());
    if (added) {
      list.emplace_back();
      list.back().uid = header.series_uid;
      list.back().first = &header.fields;
    }
    Series_Summary& series = list[at->second];
    series.members.push_back(i);
    series.slices += header.fields.frames;
  }
  const std::string chosen = Default_Series_Uid(scan);
  for (Series_Summary& series : list) {
    const Slice_Fields& f = *series.first;
    series.has_number = Parse_Number(f.series_number, &series.number);
    series.hounsfield = f.modality == "CT" && f.rescaled &&
                        (f.rescale_type.empty() || f.rescale_type == "HU");
    series.is_default = series.uid == chosen;
    Measure_Geometry(scan, series);
  }
  return list;
}

}  // namespace orvex
