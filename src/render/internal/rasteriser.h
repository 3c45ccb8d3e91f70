// The z-buffer under the previews: every triangle of every part scanned
// into a grid of samples, each sample keeping the shaded colour of the
// surface nearest the viewer at its centre.
#ifndef ORVEX_RENDER_INTERNAL_RASTERISER_H
#define ORVEX_RENDER_INTERNAL_RASTERISER_H

#include <array>
#include <cstdint>
#include <vector>

#include "render/preview.h"

namespace orvex::render::internal {

// An orthographic camera. A point p (model coordinates, mm) lands on the
// sample grid at
//   x = (p . right - centre[0]) * scale + width / 2
//   y = (centre[1] - p . up) * scale + height / 2      (rows from the top)
// and lies nearer the viewer the larger p . toward is. The three vectors
// are orthonormal with right x up = toward.
struct Camera {
  std::array<double, 3> right, up, toward;
  std::array<double, 2> centre;
  double scale;  // samples per mm
};

// 0x00RRGGBB.
using Packed = uint32_t;

inline Packed Pack(const Colour& c) {
  return (Packed{c[0]} << 16) | (Packed{c[1]} << 8) | Packed{c[2]};
}

// Fills `samples` (width x height) with the nearest surface's colour at
// each sample's centre, or `background` where there is none. Lambert
// shading with a soft ambient and a small highlight, one shade per
// triangle, from a key light fixed to the camera (upper left, in front);
// back faces darker. Every point must project inside the grid (the caller
// frames the model) and every index must be valid. The result does not
// depend on the number of threads: rows are cut into fixed bands, each
// band scans its triangles in the parts' order, and a sample keeps the
// first of equally near surfaces.
void Rasterise(const std::vector<Part>& parts, const Camera& camera, int width,
               int height, Packed background, std::vector<Packed>& samples);

}  // namespace orvex::render::internal

#endif  // ORVEX_RENDER_INTERNAL_RASTERISER_H
