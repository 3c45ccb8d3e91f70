// Orientation tests whose sign is always right: a floating-point evaluation
// with an error bound, and exact expansion arithmetic where the bound cannot
// decide (points on or very near the plane or line). The arithmetic is
// adapted from Jonathan Shewchuk's public-domain "Adaptive Precision
// Floating-Point Arithmetic and Fast Robust Geometric Predicates" (1997).
#ifndef ORVEX_MESH_INTERNAL_EXACT_PREDICATES_H
#define ORVEX_MESH_INTERNAL_EXACT_PREDICATES_H

namespace orvex::exact {

// The sign (-1, 0, 1) of ((b - a) x (c - a)) . (d - a): positive when d lies
// on the side of the plane through a, b, c that its counter-clockwise normal
// points to, zero when the four points lie in one plane.
int Orient3d(const float* a, const float* b, const float* c, const float* d);

// The sign of the same for the points projected along `axis` (0, 1 or 2):
// positive when a, b, c turn counter-clockwise in the plane of the other two
// axes (taken in cyclic order: y z, z x, x y), zero when on one line.
int Orient2d(const float* a, const float* b, const float* c, int axis);

// Whether a, b, c lie on one line (a triangle of them has zero area).
// Differences of floats and their products are exact in double, so the
// cross product is zero exactly when the points lie on one line. Inline:
// decimation asks it of every triangle around every collapse it weighs.
inline bool Collinear(const float* a, const float* b, const float* c) {
  const double u[3] = {double{b[0]} - a[0], double{b[1]} - a[1], double{b[2]} - a[2]};
  const double v[3] = {double{c[0]} - a[0], double{c[1]} - a[1], double{c[2]} - a[2]};
  return u[1] * v[2] == u[2] * v[1] && u[2] * v[0] == u[0] * v[2] &&
         u[0] * v[1] == u[1] * v[0];
}

}  // namespace orvex::exact

#endif  // ORVEX_MESH_INTERNAL_EXACT_PREDICATES_H
