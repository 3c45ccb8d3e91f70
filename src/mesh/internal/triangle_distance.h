// The distance from a point to a triangle, in the floats of the mesh, for
// the measures that look for the nearest triangle.
#ifndef ORVEX_MESH_INTERNAL_TRIANGLE_DISTANCE_H
#define ORVEX_MESH_INTERNAL_TRIANGLE_DISTANCE_H

namespace orvex::triangle_distance {

struct Vec {
  float x, y, z;
};
inline Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec operator*(float s, Vec a) { return {s * a.x, s * a.y, s * a.z}; }
inline float Dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Squared distance from p to triangle abc (closest-point by Voronoi regions).
inline float Squared_Distance(Vec p, Vec a, Vec b, Vec c) {
  const Vec ab = b - a, ac = c - a, ap = p - a;
  const float d1 = Dot(ab, ap), d2 = Dot(ac, ap);
  Vec q;
  if (d1 <= 0 && d2 <= 0) {
    q = a;
  } else {
    const Vec bp = p - b;
    const float d3 = Dot(ab, bp), d4 = Dot(ac, bp);
    if (d3 >= 0 && d4 <= d3) {
      q = b;
    } else {
      const float vc = d1 * d4 - d3 * d2;
      if (vc <= 0 && d1 >= 0 && d3 <= 0) {
        q = a + (d1 / (d1 - d3)) * ab;
      } else {
        const Vec cp = p - c;
        const float d5 = Dot(ab, cp), d6 = Dot(ac, cp);
        if (d6 >= 0 && d5 <= d6) {
          q = c;
        } else {
          const float vb = d5 * d2 - d1 * d6;
          if (vb <= 0 && d2 >= 0 && d6 <= 0) {
            q = a + (d2 / (d2 - d6)) * ac;
          } else {
            const float va = d3 * d6 - d5 * d4;
            if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
              q = b + ((d4 - d3) / ((d4 - d3) + (d5 - d6))) * (c - b);
            } else {
              const float denom = 1 / (va + vb + vc);
              q = a + (vb * denom) * ab + (vc * denom) * ac;
            }
          }
        }
      }
    }
  }
  const Vec d = p - q;
  return Dot(d, d);
}

}  // namespace orvex::triangle_distance

#endif  // ORVEX_MESH_INTERNAL_TRIANGLE_DISTANCE_H
