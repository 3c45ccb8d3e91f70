#include "intake/series_list.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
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
// the positions in the headers. Images that share a place (a series no
// attribute separates) make no step.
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
  for (std::size_t m : series.members()) {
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
    const double step = places[i].along - places[i - 1].along;
    if (step > kSamePlaceMm) steps.push_back(step);
  }
  if (steps.empty()) return;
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

std::string Decimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// Why the members of `series` are no volume a conversion would model; empty
// when nothing keeps them from being one.
std::vector<std::string> Not_Volume(const std::vector<Folder_Entry>& scan,
                                    const Series_Summary& series) {
  std::vector<std::string> why;
  std::vector<std::string> sizes;
  std::vector<const double*> orientations;
  std::size_t colour = 0, rescaled = 0;
  const std::size_t files = series.members().size();
  for (std::size_t m : series.members()) {
    const Slice_Fields& f = scan[m].header.fields;
    const std::string size = std::to_string(f.columns) + "x" + std::to_string(f.rows);
    if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()) {
      sizes.push_back(size);
    }
    if (f.has_orientation &&
        std::none_of(orientations.begin(), orientations.end(), [&](const double* o) {
          return std::equal(o, o + 6, f.orientation, [](double a, double b) {
            return std::fabs(a - b) <= 1e-3;
          });
        })) {
      orientations.push_back(f.orientation);
    }
    colour += f.samples != 1;
    rescaled += f.rescaled;
  }
  if (sizes.size() > 1) {
    std::string text = "images of " + std::to_string(sizes.size()) + " sizes (";
    for (const std::string& size : sizes) {
      text += (&size == &sizes.front() ? "" : ", ") + size;
    }
    why.push_back(text + ")");
  }
  if (colour > 0) {
    why.push_back(colour == files ? std::string("colour images")
                                  : "colour images (" + std::to_string(colour) +
                                        " of " + std::to_string(files) + " files)");
  }
  if (rescaled > 0 && rescaled < files) {
    why.push_back(std::to_string(files - rescaled) + " of " + std::to_string(files) +
                  " files without rescale slope and intercept");
  }
  if (orientations.size() > 1) {
    why.push_back("images in " + std::to_string(orientations.size()) +
                  " orientations");
  }
  if (series.sorted.images_at_one_place > 1) {
    const double* p = series.sorted.place;
    std::string apart;
    if (series.sorted.told_apart_by != nullptr) {
      apart = std::string(", one per ") + series.sorted.told_apart_by->title;
    } else {
      const std::vector<Part_Attribute>& all = Part_Attributes();
      apart = " that no ";
      for (std::size_t i = 0; i < all.size(); ++i) {
        apart += i == 0 ? "" : i + 1 == all.size() ? " or " : ", ";
        apart += all[i].title;
      }
      apart += " tells apart";
    }
    why.push_back(std::to_string(series.sorted.images_at_one_place) +
                  " different images at one position (" + Decimal(p[0]) + ", " +
                  Decimal(p[1]) + ", " + Decimal(p[2]) + ") mm" + apart);
  }
  return why;
}

}  // namespace

std::string Set_Aside_Line(std::size_t copies) {
  return "Duplicate slices set aside: " + std::to_string(copies);
}

std::string Set_Aside_Note(std::size_t copies) {
  return std::to_string(copies) + " duplicate slice" + (copies == 1 ? "" : "s") +
         " set aside";
}

std::string Series_Summary::Notes() const {
  std::vector<std::string> notes;
  if (!not_volume.empty()) {
    std::string text = "not a volume: ";
    for (const std::string& why : not_volume) {
      text += (&why == &not_volume.front() ? "" : "; ") + why;
    }
    notes.push_back(text);
  } else if (slices < 2) {
    notes.push_back(std::to_string(slices) + " slice: not a volume");
  }
  if (sorted.attribute != nullptr) {
    notes.push_back(std::string(sorted.attribute->title) + " " +
                    sorted.part.substr(sorted.part.find('=') + 1) + ", one of " +
                    std::to_string(parts) + " in its Series Instance UID");
  }
  if (!sorted.set_aside.empty()) {
    notes.push_back(Set_Aside_Note(sorted.set_aside.size()));
  }
  std::string line;
  for (const std::string& note : notes) line += (line.empty() ? "" : "; ") + note;
  return line;
}

std::vector<Series_Summary> Summarize_Series(
    const std::vector<Folder_Entry>& scan) {
  // The slices of each UID, in the order of their first.
  std::vector<std::pair<std::string, std::vector<std::size_t>>> by_uid;
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < scan.size(); ++i) {
    if (scan[i].kind != Entry_Kind::kSlice) continue;
    const std::string& uid = scan[i].header.series_uid;
    const auto [at, added] = index.try_emplace(uid, by_uid.size());
    if (added) by_uid.emplace_back(uid, std::vector<std::size_t>());
    by_uid[at->second].second.push_back(i);
  }
  std::vector<Series_Summary> list;
  for (const auto& [uid, files] : by_uid) {
    std::vector<Series_Part> parts = Sort_Slices(scan, files);
    for (Series_Part& part : parts) {
      list.emplace_back();
      Series_Summary& series = list.back();
      series.uid = uid;
      series.selector = part.part.empty() ? uid : uid + ":" + part.part;
      series.parts = static_cast<int>(parts.size());
      series.sorted = std::move(part);
    }
  }
  // Parts of one UID follow one another; the list is in the order of each
  // entry's first slice.
  std::stable_sort(list.begin(), list.end(),
                   [](const Series_Summary& a, const Series_Summary& b) {
                     return a.members().front() < b.members().front();
                   });

  // The default: the entry with the most files, of equal ones the first.
  std::vector<std::string> keys;
  std::vector<const Series_Summary*> owner(scan.size(), nullptr);
  for (const Series_Summary& series : list) {
    for (std::size_t m : series.members()) owner[m] = &series;
  }
  for (const Series_Summary* series : owner) {
    if (series != nullptr) keys.push_back(series->selector);
  }
  const std::vector<bool> keep = Largest_Series(keys);
  const auto chosen = std::find(keep.begin(), keep.end(), true);
  const std::string default_key =
      chosen == keep.end() ? std::string() : keys[chosen - keep.begin()];

  for (Series_Summary& series : list) {
    const Slice_Fields& f = scan[series.members().front()].header.fields;
    series.first = &f;
    series.has_number = Parse_Number(f.series_number, &series.number);
    series.is_default = !keys.empty() && series.selector == default_key;
    series.hounsfield = true;
    for (std::size_t m : series.members()) {
      const Slice_Fields& g = scan[m].header.fields;
      series.slices += g.frames;
      series.hounsfield = series.hounsfield && g.modality == "CT" && g.rescaled &&
                          (g.rescale_type.empty() || g.rescale_type == "HU");
    }
    series.not_volume = Not_Volume(scan, series);
    Measure_Geometry(scan, series);
  }
  return list;
}

}  // namespace orvex
