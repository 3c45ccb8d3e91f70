#include "mesh/internal/exact_predicates.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace orvex::exact {
namespace {

// Half an ulp of 1, and the splitter that cuts a double into two halves of
// 26 bits each, for products without fused multiply-add.
constexpr double kEpsilon = 1.1102230246251565e-16;  // 2^-53
constexpr double kSplitter = 134217729.0;            // 2^27 + 1
// Bounds on the error of the plain evaluations, relative to the sum of the
// magnitudes of their terms (Shewchuk's ccwerrboundA and o3derrboundA).
constexpr double kBound2d = (3.0 + 16.0 * kEpsilon) * kEpsilon;
constexpr double kBound3d = (7.0 + 56.0 * kEpsilon) * kEpsilon;

// x + y == a + b exactly, x the rounded sum.
inline void Two_Sum(double a, double b, double& x, double& y) {
  x = a + b;
  const double b_virtual = x - a;
  const double a_virtual = x - b_virtual;
  y = (a - a_virtual) + (b - b_virtual);
}

inline void Two_Diff(double a, double b, double& x, double& y) {
  x = a - b;
  const double b_virtual = a - x;
  const double a_virtual = x + b_virtual;
  y = (a - a_virtual) + (b_virtual - b);
}

inline void Split(double a, double& high, double& low) {
  const double c = kSplitter * a;
  const double big = c - a;
  high = c - big;
  low = a - high;
}

// x + y == a * b exactly.
inline void Two_Product(double a, double b, double& x, double& y) {
  x = a * b;
  double a_high, a_low, b_high, b_low;
  Split(a, a_high, a_low);
  Split(b, b_high, b_low);
  const double e1 = x - a_high * b_high;
  const double e2 = e1 - a_low * b_high;
  const double e3 = e2 - a_high * b_low;
  y = a_low * b_low - e3;
}

// Expansions: sums of doubles that do not overlap, smallest first, zeros
// left out (an expansion of zero is one zero). Sizes below are the most
// components each step can make.
constexpr int kMax = 256;

struct Expansion {
  double c[kMax];
  int n = 0;
  // Copies only the components in use (the exact path makes many).
  Expansion() = default;
  Expansion(const Expansion& o) : n(o.n) { std::copy(o.c, o.c + o.n, c); }
  Expansion& operator=(const Expansion& o) {
    n = o.n;
    std::copy(o.c, o.c + o.n, c);
    return *this;
  }
  int Sign() const { return c[n - 1] > 0 ? 1 : (c[n - 1] < 0 ? -1 : 0); }
};

Expansion Difference(double a, double b) {
  Expansion e;
  double x, y;
  Two_Diff(a, b, x, y);
  if (y != 0) e.c[e.n++] = y;
  e.c[e.n++] = x;
  return e;
}

// e + f, merged by magnitude and summed with exact steps.
Expansion Sum(const Expansion& e, const Expansion& f) {
  Expansion h;
  int i = 0, j = 0;
  const auto next = [&]() {
    if (j >= f.n || (i < e.n && ((f.c[j] > e.c[i]) == (f.c[j] > -e.c[i])))) return e.c[i++];
    return f.c[j++];
  };
  double q = next();
  while (i < e.n || j < f.n) {
    double sum, error;
    Two_Sum(q, next(), sum, error);
    if (error != 0) h.c[h.n++] = error;
    q = sum;
  }
  if (q != 0 || h.n == 0) h.c[h.n++] = q;
  return h;
}

// e * b.
Expansion Scale(const Expansion& e, double b) {
  Expansion h;
  double q, low;
  Two_Product(e.c[0], b, q, low);
  if (low != 0) h.c[h.n++] = low;
  for (int i = 1; i < e.n; ++i) {
    double high, product_low, sum, error;
    Two_Product(e.c[i], b, high, product_low);
    Two_Sum(q, product_low, sum, error);
    if (error != 0) h.c[h.n++] = error;
    Two_Sum(high, sum, q, error);
    if (error != 0) h.c[h.n++] = error;
  }
  if (q != 0 || h.n == 0) h.c[h.n++] = q;
  return h;
}

Expansion Product(const Expansion& e, const Expansion& f) {
  Expansion h = Scale(e, f.c[0]);
  for (int j = 1; j < f.n; ++j) h = Sum(h, Scale(e, f.c[j]));
  return h;
}

Expansion Negated(Expansion e) {
  for (int i = 0; i < e.n; ++i) e.c[i] = -e.c[i];
  return e;
}

// u * v - w * z, exactly.
Expansion Cross_Term(const Expansion& u, const Expansion& v, const Expansion& w,
                     const Expansion& z) {
  return Sum(Product(u, v), Negated(Product(w, z)));
}

template <typename T>
int Sign_Of(T value) { return value > 0 ? 1 : (value < 0 ? -1 : 0); }

// The differences x[i] - y[i] as integers of one scale (each difference is
// n[i] * 2^E for one E), when every one of them is exact in double and
// |n[i]| < 2^bits; false otherwise. Differences of nearby floats nearly
// always are, and a determinant of such integers is exact in 128 bits: the
// exact answer far more cheaply than expansions, for the many points a
// marching-cubes surface has in one plane.
template <size_t N>
bool Same_Scale(const double (&x)[N], const double (&y)[N], int bits, int64_t (&n)[N]) {
  double d[N];
  int lowest = std::numeric_limits<int>::max();
  for (size_t i = 0; i < N; ++i) {
    double tail;
    Two_Diff(x[i], y[i], d[i], tail);
    if (tail != 0) return false;
    if (d[i] == 0) continue;
    int exponent;
    const double mantissa = std::frexp(d[i], &exponent);
    const auto digits = static_cast<uint64_t>(std::abs(std::ldexp(mantissa, 53)));
    lowest = std::min(lowest, exponent - 53 + __builtin_ctzll(digits));
  }
  const double limit = std::ldexp(1.0, bits);
  for (size_t i = 0; i < N; ++i) {
    if (d[i] == 0) {
      n[i] = 0;
      continue;
    }
    const double scaled = std::ldexp(d[i], -lowest);
    if (!(std::abs(scaled) < limit)) return false;
    n[i] = static_cast<int64_t>(scaled);
  }
  return true;
}

}  // namespace

int Orient3d(const float* a, const float* b, const float* c, const float* d) {
  const double adx = double{a[0]} - d[0], ady = double{a[1]} - d[1], adz = double{a[2]} - d[2];
  const double bdx = double{b[0]} - d[0], bdy = double{b[1]} - d[1], bdz = double{b[2]} - d[2];
  const double cdx = double{c[0]} - d[0], cdy = double{c[1]} - d[1], cdz = double{c[2]} - d[2];
  const double bdxcdy = bdx * cdy, cdxbdy = cdx * bdy;
  const double cdxady = cdx * ady, adxcdy = adx * cdy;
  const double adxbdy = adx * bdy, bdxady = bdx * ady;
  // det[a - d; b - d; c - d], the negative of the sign wanted.
  const double det = adz * (bdxcdy - cdxbdy) + bdz * (cdxady - adxcdy) + cdz * (adxbdy - bdxady);
  const double permanent = (std::abs(bdxcdy) + std::abs(cdxbdy)) * std::abs(adz) +
                           (std::abs(cdxady) + std::abs(adxcdy)) * std::abs(bdz) +
                           (std::abs(adxbdy) + std::abs(bdxady)) * std::abs(cdz);
  const double bound = kBound3d * permanent;
  if (det > bound || -det > bound) return -Sign_Of(det);

  // Products of three 41-bit integers and their sum of six fit in 126 bits.
  int64_t n[9];
  if (Same_Scale({double{a[0]}, double{a[1]}, double{a[2]}, double{b[0]}, double{b[1]},
                  double{b[2]}, double{c[0]}, double{c[1]}, double{c[2]}},
                 {double{d[0]}, double{d[1]}, double{d[2]}, double{d[0]}, double{d[1]},
                  double{d[2]}, double{d[0]}, double{d[1]}, double{d[2]}},
                 41, n)) {
    using Wide = __int128;
    const Wide ax = n[0], ay = n[1], az = n[2], bx = n[3], by = n[4], bz = n[5], cx = n[6],
               cy = n[7], cz = n[8];
    const Wide exact = az * (bx * cy - cx * by) + bz * (cx * ay - ax * cy) +
                       cz * (ax * by - bx * ay);
    return -Sign_Of(exact);
  }

  const Expansion ax = Difference(a[0], d[0]), ay = Difference(a[1], d[1]),
                  az = Difference(a[2], d[2]);
  const Expansion bx = Difference(b[0], d[0]), by = Difference(b[1], d[1]),
                  bz = Difference(b[2], d[2]);
  const Expansion cx = Difference(c[0], d[0]), cy = Difference(c[1], d[1]),
                  cz = Difference(c[2], d[2]);
  const Expansion exact =
      Sum(Sum(Product(az, Cross_Term(bx, cy, cx, by)), Product(bz, Cross_Term(cx, ay, ax, cy))),
          Product(cz, Cross_Term(ax, by, bx, ay)));
  return -exact.Sign();
}

int Orient2d(const float* a, const float* b, const float* c, int axis) {
  const int u = (axis + 1) % 3, v = (axis + 2) % 3;
  const double left = (double{a[u]} - c[u]) * (double{b[v]} - c[v]);
  const double right = (double{a[v]} - c[v]) * (double{b[u]} - c[u]);
  const double det = left - right;
  const double bound = kBound2d * (std::abs(left) + std::abs(right));
  if (det > bound || -det > bound) return Sign_Of(det);
  int64_t n[4];
  if (Same_Scale({double{a[u]}, double{b[v]}, double{a[v]}, double{b[u]}},
                 {double{c[u]}, double{c[v]}, double{c[v]}, double{c[u]}}, 62, n)) {
    using Wide = __int128;
    return Sign_Of(Wide{n[0]} * n[1] - Wide{n[2]} * n[3]);
  }
  const Expansion exact = Cross_Term(Difference(a[u], c[u]), Difference(b[v], c[v]),
                                     Difference(a[v], c[v]), Difference(b[u], c[u]));
  return exact.Sign();
}

}  // namespace orvex::exact
