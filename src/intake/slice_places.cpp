/*
 * Groups a series' files by orientation and by location along the slice normal, then sets aside
 * those that repeat an image already held at the same place. Where different images still share a
 * place, it tries to split the series into parts by one header attribute. Sort_Slices runs these
 * stages in a fixed order: the split looks only at the images left once the copies are out. Files
 * are handled throughout as indices into the scan.
 */
#include "intake/slice_places.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <utility>

#include <vtkSMPTools.h>

namespace orvex {
namespace {

constexpr double kSameOrientation = 1e-3;  // per direction cosine

// A file with a place: its orientation (an index into the series' distinct
// orientations) and its location along that orientation's normal.
struct Placed {
  std::size_t file;
  std::size_t orientation;
  double location;
};

// The cross product of the row and column directions, scaled to unit length. Parallel or zero
// directions have no normal and give false; the negated test also turns away NaN, which a plain
// length <= 0 would let through.
bool Normal_Of(const Slice_Fields& f, double n[3]) {
  const double* r = f.orientation;
  const double* c = f.orientation + 3;
  n[0] = r[1] * c[2] - r[2] * c[1];
  n[1] = r[2] * c[0] - r[0] * c[2];
  n[2] = r[0] * c[1] - r[1] * c[0];
  const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  if (!(length > 0)) return false;
  for (int a = 0; a < 3; ++a) n[a] /= length;
  return true;
}

double Distance(const double* p, const double* q) {
  return std::sqrt((p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) +
                   (p[2] - q[2]) * (p[2] - q[2]));
}

}  // namespace

// The order matters: Sort_Slices takes the first attribute that yields a split. The list is static
// because the parts returned keep pointers to its elements.
const std::vector<Part_Attribute>& Part_Attributes() {
  static const std::vector<Part_Attribute> attributes = {
      {"acquisition", "acquisition number", &Slice_Fields::acquisition},
      {"temporal", "temporal position", &Slice_Fields::temporal_position},
      {"echo", "echo number", &Slice_Fields::echo},
  };
  return attributes;
}

std::vector<Series_Part> Sort_Slices(const std::vector<Folder_Entry>& scan,
                                     const std::vector<std::size_t>& files) {
  const auto fields = [&](std::size_t file) -> const Slice_Fields& {
    return scan[file].header.fields;
  };
  std::vector<std::array<double, 6>> orientations;
  std::vector<std::array<double, 3>> normals;
  std::vector<Placed> placed;
  for (std::size_t file : files) {
    const Slice_Fields& f = fields(file);
    double n[3];
    // A file skipped here has no place to compare, so it can't be found to be a copy and stays
    // among the members.
    if (!f.has_position || !f.has_orientation || f.frames != 1 ||
        !Normal_Of(f, n)) {
      continue;
    }
    std::size_t o = 0;
    // Each file is compared with the first file of an orientation, so small deviations don't add
    // up from file to file.
    while (o < orientations.size() &&
           !std::equal(f.orientation, f.orientation + 6, orientations[o].begin(),
                       [](double a, double b) {
                         return std::fabs(a - b) <= kSameOrientation;
                       })) {
      ++o;
    }
    if (o == orientations.size()) {
      orientations.emplace_back();
      std::copy(f.orientation, f.orientation + 6, orientations.back().begin());
      normals.push_back({n[0], n[1], n[2]});
    }
    const double* p = f.position;
    // The location uses the normal of the orientation's first file, not the file's own, so that
    // all locations of a group are measured along one axis. With normal (0, 0, 1), position (-120,
    // -120, 35.5) lies at 35.5.
    placed.push_back({file, o, normals[o][0] * p[0] + normals[o][1] * p[1] +
                                   normals[o][2] * p[2]});
  }
  std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    return a.orientation != b.orientation ? a.orientation < b.orientation
                                          : a.location < b.location;
  });

  // Places that several files share, as ranges of `placed`, each range in
  // scan order so that an image's first file holds it.
  std::vector<std::pair<std::size_t, std::size_t>> shared;
  for (std::size_t i = 0; i < placed.size();) {
    std::size_t j = i + 1;
    // Each location is compared with its neighbour's, not with the first of the range, so a chain
    // of small gaps can span more than kSamePlaceMm.
    while (j < placed.size() && placed[j].orientation == placed[i].orientation &&
           placed[j].location - placed[j - 1].location <= kSamePlaceMm) {
      ++j;
    }
    if (j - i > 1) {
      shared.emplace_back(i, j);
      std::sort(placed.begin() + i, placed.begin() + j,
                [](const Placed& a, const Placed& b) { return a.file < b.file; });
    }
    i = j;
  }

  // Per file of a shared place, the entry of `placed` whose image it holds
  // (itself for an image's first file).
  std::vector<std::size_t> image_of(placed.size());
  for (std::size_t i = 0; i < placed.size(); ++i) image_of[i] = i;
  // The ranges don't overlap, so each thread writes its own elements of image_of and no lock is
  // needed.
  vtkSMPTools::For(0, static_cast<vtkIdType>(shared.size()), 1,
                   [&](vtkIdType begin, vtkIdType end) {
    for (vtkIdType s = begin; s < end; ++s) {
      const auto [first, last] = shared[static_cast<std::size_t>(s)];
      // The first file of each image found so far, with its pixels.
      std::vector<std::pair<std::size_t, std::unique_ptr<Slice_Pixels>>> images;
      for (std::size_t k = first; k < last; ++k) {
        auto pixels = std::make_unique<Slice_Pixels>(scan[placed[k].file]);
        const double* at = pixels->Entry().header.fields.position;
        const auto same = std::find_if(images.begin(), images.end(), [&](auto& image) {
          // Being in one range only means close along the normal. The full distance keeps apart
          // slices shifted within the plane, and is tested first so that their pixels aren't
          // compared.
          return Distance(at, image.second->Entry().header.fields.position) <=
                     kSamePlaceMm &&
                 Same_Image(*pixels, *image.second);
        });
        if (same != images.end()) {
          image_of[k] = same->first;
        } else {
          images.emplace_back(k, std::move(pixels));
        }
      }
    }
  });

  std::vector<bool> copy(scan.size(), false);
  std::map<std::size_t, std::size_t> original;  // a copy's file: its image's file
  for (std::size_t k = 0; k < placed.size(); ++k) {
    if (image_of[k] == k) continue;
    copy[placed[k].file] = true;
    original[placed[k].file] = placed[image_of[k]].file;
  }
  Series_Part whole;
  for (std::size_t file : files) {
    (copy[file] ? whole.set_aside : whole.members).push_back(file);
  }
  // The images of each place where there are several.
  std::vector<std::vector<std::size_t>> crowded;
  // A place holding one image and its copies isn't crowded. If files 4, 9 and 12 share a place and
  // 9 repeats 4, the images are 4 and 12.
  for (const auto& [first, last] : shared) {
    std::vector<std::size_t> images;
    for (std::size_t k = first; k < last; ++k) {
      if (image_of[k] == k) images.push_back(placed[k].file);
    }
    if (images.size() > 1) crowded.push_back(std::move(images));
  }
  if (crowded.empty()) return {std::move(whole)};

  // An attribute that every image carries and that differs among the images
  // of each crowded place separates the series, when each part is a volume.
  for (const Part_Attribute& attribute : Part_Attributes()) {
    const auto value = [&](std::size_t file) -> const std::string& {
      return fields(file).*attribute.field;
    };
    if (std::any_of(whole.members.begin(), whole.members.end(),
                    [&](std::size_t file) { return value(file).empty(); })) {
      continue;
    }
    // The images are taken by value, so sorting them leaves crowded as it was. Values 1, 2, 1 sort
    // to 1, 1, 2, and the equal neighbours show that the attribute doesn't separate this place.
    const bool apart = std::all_of(crowded.begin(), crowded.end(), [&](auto images) {
      std::sort(images.begin(), images.end(), [&](std::size_t a, std::size_t b) {
        return value(a) < value(b);
      });
      return std::adjacent_find(images.begin(), images.end(),
                                [&](std::size_t a, std::size_t b) {
                                  return value(a) == value(b);
                                }) == images.end();
    });
    if (!apart) continue;
    // Set before the parts are checked for size, so the undivided series still names the first
    // attribute that told the images apart if no split is accepted.
    if (whole.told_apart_by == nullptr) whole.told_apart_by = &attribute;
    std::vector<Series_Part> parts;
    std::map<std::string, std::size_t> by_value;
    for (std::size_t file : whole.members) {
      // A new value gets the next part's index, so parts follow the order in which their values
      // first appear among the members.
      const auto [at, added] = by_value.try_emplace(value(file), parts.size());
      if (added) {
        parts.emplace_back();
        parts.back().part = std::string(attribute.name) + "=" + value(file);
        parts.back().attribute = &attribute;
      }
      parts[at->second].members.push_back(file);
    }
    if (std::any_of(parts.begin(), parts.end(),
                    [](const Series_Part& p) { return p.members.size() < 2; })) {
      continue;  // parts of one slice are no volumes: nothing gained
    }
    for (std::size_t file : whole.set_aside) {
      // A copy goes with the image it repeats, whatever its own attribute says. That image is a
      // member, so its value is in by_value.
      parts[by_value.at(value(original.at(file)))].set_aside.push_back(file);
    }
    return parts;
  }

  // No split was accepted: the series stays whole and reports its first crowded place, in order of
  // orientation and then location, with the position of that place's first file.
  const std::vector<std::size_t>& first = crowded.front();
  whole.images_at_one_place = static_cast<int>(first.size());
  std::copy(fields(first.front()).position, fields(first.front()).position + 3,
            whole.place);
  return {std::move(whole)};
}

}  // namespace orvex
