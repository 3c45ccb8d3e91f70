#include "labels/label_surfaces.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include <vtkSMPThreadLocal.h>
#include <vtkSMPTools.h>

namespace orvex {
namespace {

// The six tetrahedra of a cube: the paths from corner 0 to corner 7 along
// its edges, one axis after another. Corner c is (c & 1, c >> 1 & 1, c >> 2).
constexpr int kPaths[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2},
                              {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
// The tetrahedra's edges from a voxel centre: the three axes, the three face
// diagonals and the body diagonal of the cube above it, as corner offsets.
constexpr int kDirections[7] = {1, 2, 4, 3, 5, 6, 7};
// How far a split cube's points lie from its centre: this share of the way
// to its tetrahedra's centroids (a quarter voxel off along two axes), so an
// eighth of a voxel.
constexpr double kSpread = 0.5;
// Planes of voxels a task takes in the face pass; fixed, so the triangles'
// order does not depend on the threads.
constexpr int kPlanesPerTask = 2;

enum : uint8_t { kNone = 0, kOne = 1, kSplit = 2 };

struct Ring_Entry {
  int offset[3];  // of the cube's lowest corner from the edge's start, 0 or -1
  int path;
};

struct Tables {
  // Per set of a cube's corners: whether the voxel faces around the cube's
  // centre bound it in one disc (the set and the rest each connected through
  // faces, and no two of its corners diagonal on a face of the cube with the
  // other two outside).
  bool one_disc[256];
  uint8_t path_corners[6][4];
  std::vector<Ring_Entry> ring[7];  // around each direction, counter-clockwise
  // A split cube's points relative to its lowest corner, per path.
  double point[6][3];
};

bool Connected(int set) {
  if (set == 0) return true;
  int seen = set & -set;
  for (int grown = 0; grown != seen;) {
    grown = seen;
    for (int c = 0; c < 8; ++c) {
      if (seen >> c & 1) {
        for (int axis = 0; axis < 3; ++axis) seen |= (1 << (c ^ (1 << axis))) & set;
      }
    }
  }
  return seen == set;
}

bool Diagonal_On_A_Face(int set) {
  for (int axis = 0; axis < 3; ++axis) {
    const int b1 = 1 << ((axis + 1) % 3), b2 = 1 << ((axis + 2) % 3);
    for (int side = 0; side < 2; ++side) {
      const int base = side << axis;
      const bool q00 = set >> base & 1, q11 = set >> (base | b1 | b2) & 1;
      const bool q10 = set >> (base | b1) & 1, q01 = set >> (base | b2) & 1;
      if ((q00 && q11 && !q10 && !q01) || (q10 && q01 && !q00 && !q11)) return true;
    }
  }
  return false;
}

Tables Make_Tables() {
  Tables t;
  for (int set = 0; set < 256; ++set) {
    t.one_disc[set] = Connected(set) && Connected(~set & 255) && !Diagonal_On_A_Face(set);
  }
  double centroid[6][3];
  for (int p = 0; p < 6; ++p) {
    const int* axes = kPaths[p];
    t.path_corners[p][0] = 0;
    t.path_corners[p][1] = static_cast<uint8_t>(1 << axes[0]);
    t.path_corners[p][2] = static_cast<uint8_t>((1 << axes[0]) | (1 << axes[1]));
    t.path_corners[p][3] = 7;
    centroid[p][axes[0]] = 0.75;
    centroid[p][axes[1]] = 0.5;
    centroid[p][axes[2]] = 0.25;
    for (int k = 0; k < 3; ++k) t.point[p][k] = 0.5 + kSpread * (centroid[p][k] - 0.5);
  }
  for (int di = 0; di < 7; ++di) {
    const int d = kDirections[di];
    double axis[3];
    for (int k = 0; k < 3; ++k) axis[k] = d >> k & 1;
    const double length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    for (double& a : axis) a /= length;
    // A right-handed frame (u, v, axis) to order the ring by angle.
    double u[3] = {axis[1] == 0 && axis[2] == 0 ? 0.0 : 1.0, axis[1] == 0 && axis[2] == 0 ? 1.0 : 0.0, 0};
    const double along = u[0] * axis[0] + u[1] * axis[1] + u[2] * axis[2];
    for (int k = 0; k < 3; ++k) u[k] -= along * axis[k];
    const double ul = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    for (double& x : u) x /= ul;
    const double v[3] = {axis[1] * u[2] - axis[2] * u[1], axis[2] * u[0] - axis[0] * u[2],
                         axis[0] * u[1] - axis[1] * u[0]};
    std::vector<std::pair<double, Ring_Entry>> entries;
    for (int o = 0; o < 8; ++o) {
      if (o & d) continue;  // along the edge the cube starts where the edge does
      const int start = o, end = o | d;  // the edge's corners in the cube
      for (int p = 0; p < 6; ++p) {
        const uint8_t* c = t.path_corners[p];
        if (std::find(c, c + 4, start) == c + 4 || std::find(c, c + 4, end) == c + 4) continue;
        Ring_Entry entry{{-(o & 1), -(o >> 1 & 1), -(o >> 2 & 1)}, p};
        double x[3];
        for (int k = 0; k < 3; ++k) x[k] = entry.offset[k] + centroid[p][k] - 0.5 * axis[k] * length;
        const double angle = std::atan2(x[0] * v[0] + x[1] * v[1] + x[2] * v[2],
                                        x[0] * u[0] + x[1] * u[1] + x[2] * u[2]);
        entries.push_back({angle, entry});
      }
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& e : entries) t.ring[di].push_back(e.second);
  }
  return t;
}

const Tables& The_Tables() {
  static const Tables tables = Make_Tables();
  return tables;
}

struct Cube {
  int32_t base = 0;  // its first point
  uint8_t kind = kNone;
  uint8_t paths = 0;  // kSplit: the tetrahedra that have a point
};

// The columns and rows of a layer's planes that hold a wanted structure:
// voxels [x0, x0 + width) x [y0, y0 + height) of every plane.
struct Window {
  int x0 = 0, y0 = 0, width = 0, height = 0;
};

// The labels of one layer in a window of its planes, padded by a voxel of
// background on every side, for the planes a task needs; a wanted
// structure's voxels keep their code, all others are 0.
class Label_Planes {
 public:
  Label_Planes(const Label_Volume& volume, const Large_Vector<uint16_t>& layer,
               const std::vector<uint16_t>& kept, const Window& window)
      : volume_(volume), layer_(layer), kept_(kept), window_(window),
        width_(window.width + 2), height_(window.height + 2) {}

  // The padded plane of voxel plane z (-1 to dims[2]); valid until a plane
  // three planes away is asked for.
  const uint16_t* Plane(int z) {
    const int k = ((z % 3) + 3) % 3;
    uint16_t*& slot = slot_[k];
    int& held = held_[k];
    if (slot == nullptr) {
      if (storage_.empty()) storage_.resize(3 * size_t(width_) * height_);
      span_[k].assign(size_t(height_), {width_, -1});
      slot = storage_.data() + size_t(k) * width_ * height_;
      held = -2;
    }
    if (held == z) return slot;
    held = z;
    std::fill(slot, slot + size_t(width_) * height_, uint16_t{0});
    std::fill(span_[k].begin(), span_[k].end(), std::pair<int, int>{width_, -1});
    if (z < 0 || z >= volume_.dims[2]) return slot;
    const int nx = volume_.dims[0], ny = volume_.dims[1];
    const uint16_t* from = layer_.data() + size_t(z) * nx * ny +
                           size_t(window_.y0) * nx + size_t(window_.x0);
    for (int y = 0; y < window_.height; ++y) {
      uint16_t* row = slot + size_t(y + 1) * width_ + 1;
      int first = window_.width, last = -1;
      for (int x = 0; x < window_.width; ++x) {
        row[x] = kept_[from[size_t(y) * nx + x]];
        if (row[x] != 0) first = std::min(first, x), last = x;
      }
      if (last >= 0) span_[k][size_t(y) + 1] = {first + 1, last + 1};
    }
    return slot;
  }
  int Width() const { return width_; }

  // The cubes of cube row y (padded) between planes z and z + 1, both held,
  // that may hold a label besides background: [first, last). The others
  // have background at all eight corners.
  std::pair<int, int> Cubes(int z, int y) const {
    int low = width_, high = -1;
    for (const int plane : {z, z + 1}) {
      const std::vector<std::pair<int, int>>& span = span_[((plane % 3) + 3) % 3];
      for (const int row : {y, y + 1}) {
        low = std::min(low, span[size_t(row)].first);
        high = std::max(high, span[size_t(row)].second);
      }
    }
    // Cube x has corners in columns x and x + 1.
    return high < 0 ? std::pair<int, int>{0, 0}
                    : std::pair<int, int>{std::max(0, low - 1), std::min(width_ - 1, high + 1)};
  }

 private:
  const Label_Volume& volume_;
  const Large_Vector<uint16_t>& layer_;
  const std::vector<uint16_t>& kept_;
  const Window window_;
  int width_, height_;
  std::vector<uint16_t> storage_;  // the three planes
  // Per padded row: its first and last column of a label (first > last
  // when none).
  std::vector<std::pair<int, int>> span_[3];
  uint16_t* slot_[3] = {nullptr, nullptr, nullptr};
  int held_[3] = {-2, -2, -2};
};

// What a thread of the passes works in, kept for the whole layer (made
// for each task, it cost as much as the passes on a small map).
struct Scratch {
  std::shared_ptr<Label_Planes> planes;  // copied only while empty
  std::vector<Cube> below, here;
  Label_Planes& Planes(const Label_Volume& volume, const Large_Vector<uint16_t>& layer,
                       const std::vector<uint16_t>& kept, const Window& window) {
    if (!planes) planes = std::make_shared<Label_Planes>(volume, layer, kept, window);
    return *planes;
  }
};

// The eight labels of the cube whose lowest corner is voxel (x, y) of the
// planes below (`low`) and above (`high`), in padded coordinates.
inline void Corners(const uint16_t* low, const uint16_t* high, int width, int x, int y,
                    uint16_t v[8]) {
  const size_t at = size_t(y) * width + x;
  v[0] = low[at], v[1] = low[at + 1], v[2] = low[at + width], v[3] = low[at + width + 1];
  v[4] = high[at], v[5] = high[at + 1], v[6] = high[at + width], v[7] = high[at + width + 1];
}

// How many points the cube has, and its kind and tetrahedra.
inline int Classify(const uint16_t v[8], const Tables& t, Cube* cube) {
  bool uniform = true;
  for (int c = 1; c < 8; ++c) uniform &= v[c] == v[0];
  if (uniform) {
    cube->kind = kNone;
    return 0;
  }
  int done = 0;
  bool split = false;
  for (int c = 0; c < 8 && !split; ++c) {
    if (v[c] == 0 || (done >> c & 1)) continue;
    int set = 0;
    for (int k = c; k < 8; ++k) set |= (v[k] == v[c]) << k;
    done |= set;
    split = !t.one_disc[set];
  }
  if (!split) {
    cube->kind = kOne;
    return 1;
  }
  cube->kind = kSplit;
  cube->paths = 0;
  for (int p = 0; p < 6; ++p) {
    const uint8_t* c = t.path_corners[p];
    if (v[c[0]] != v[c[1]] || v[c[0]] != v[c[2]] || v[c[0]] != v[c[3]]) {
      cube->paths |= uint8_t(1 << p);
    }
  }
  return __builtin_popcount(cube->paths);
}

// The index-space position of a cube's point: its centre, or for a split
// cube the point of path `p`.
inline void Point_Of(int x, int y, int z, const Cube& cube, int p, const Tables& t,
                     double out[3]) {
  const double base[3] = {double(x), double(y), double(z)};
  for (int k = 0; k < 3; ++k) {
    out[k] = base[k] + (cube.kind == kOne ? 0.5 : t.point[p][k]);
  }
}

struct Transform {
  const std::array<std::array<double, 4>, 4>& m;
  void Apply(const double p[3], float* out) const {
    for (int r = 0; r < 3; ++r) {
      out[r] = static_cast<float>(m[r][0] * p[0] + m[r][1] * p[1] + m[r][2] * p[2] + m[r][3]);
    }
  }
};

// What the tasks of the face pass make, in buffers of their threads kept
// for the whole pass (no task allocates its own), and the part of one that
// a task made.
// Their memory is mapped (see Large_Vector), so it goes back whole when
// the pass ends: the heaps of the threads would keep it.
struct Face_Buffer {
  Large_Vector<int32_t> triangles;  // negative: -(1 + an extra point of the task)
  Large_Vector<int32_t> inner, outer;
  Large_Vector<float> extra;  // centres of polygons of five or more points
};
struct Task_Output {
  const Face_Buffer* buffer = nullptr;
  size_t triangles = 0, triangles_end = 0;  // in buffer->inner, outer
  size_t extra = 0, extra_end = 0;
};

void Extract_Layer(const Label_Volume& volume, size_t layer_index,
                   const std::vector<char>& wanted, Label_Surfaces& out) {
  const Tables& t = The_Tables();
  const Large_Vector<uint16_t>& layer = volume.layers[layer_index];
  std::vector<uint16_t> kept(65536, 0);
  std::vector<int32_t> structure_of(65536, kBackground);
  bool any = false;
  for (size_t s = 0; s < volume.structures.size(); ++s) {
    const Structure& st = volume.structures[s];
    if (st.layer != int32_t(layer_index) || !wanted[s] || st.code == 0) continue;
    kept[st.code] = st.code;
    structure_of[st.code] = static_cast<int32_t>(s);
    any = true;
  }
  if (!any) return;
  const int nx = volume.dims[0], ny = volume.dims[1], nz = volume.dims[2];
  // The window of the wanted structures' voxels: a segmentation's organs
  // fill a part of each plane, and every pass below works in the window.
  std::vector<std::array<int, 4>> boxes(size_t(nz), {nx, -1, ny, -1});
  vtkSMPTools::For(0, nz, 1, [&](int first, int last) {
    for (int z = first; z < last; ++z) {
      std::array<int, 4>& box = boxes[size_t(z)];
      const uint16_t* plane = layer.data() + size_t(z) * nx * ny;
      for (int y = 0; y < ny; ++y) {
        const uint16_t* row = plane + size_t(y) * nx;
        int x = 0;
        while (x < nx && kept[row[x]] == 0) ++x;
        if (x == nx) continue;
        int end = nx - 1;
        while (kept[row[end]] == 0) --end;
        box = {std::min(box[0], x), std::max(box[1], end), std::min(box[2], y), y};
      }
    }
  });
  std::array<int, 4> box{nx, -1, ny, -1};
  for (const std::array<int, 4>& b : boxes) {
    box = {std::min(box[0], b[0]), std::max(box[1], b[1]), std::min(box[2], b[2]),
           std::max(box[3], b[3])};
  }
  if (box[1] < 0) return;  // no voxel of a wanted structure
  const Window window{box[0], box[2], box[1] - box[0] + 1, box[3] - box[2] + 1};
  const int cubes_x = window.width + 1, cubes_y = window.height + 1;
  const size_t plane_cubes = size_t(cubes_x) * cubes_y;
  const Transform place{volume.to_patient};

  vtkSMPThreadLocal<Scratch> scratch;
  // Points per plane of cubes (cube planes -1 .. nz - 1).
  std::vector<int64_t> plane_points(size_t(nz) + 2, 0);
  vtkSMPTools::For(-1, nz, 1, [&](int first, int last) {
    Label_Planes& planes = scratch.Local().Planes(volume, layer, kept, window);
    for (int cz = first; cz < last; ++cz) {
      const uint16_t* low = planes.Plane(cz);
      const uint16_t* high = planes.Plane(cz + 1);
      int64_t count = 0;
      uint16_t v[8];
      Cube cube;
      for (int y = 0; y < cubes_y; ++y) {
        const std::pair<int, int> span = planes.Cubes(cz, y);
        for (int x = span.first; x < span.second; ++x) {
          Corners(low, high, planes.Width(), x, y, v);
          count += Classify(v, t, &cube);
        }
      }
      plane_points[size_t(cz + 1)] = count;
    }
  });
  std::vector<int64_t> plane_base(plane_points.size() + 1, 0);
  for (size_t i = 0; i < plane_points.size(); ++i) {
    plane_base[i + 1] = plane_base[i] + plane_points[i];
  }
  const int64_t first_point = static_cast<int64_t>(out.mesh.Vertex_Count());
  const int64_t cube_points = plane_base.back();
  // Room for the polygons' centres too (a few per hundred points).
  out.mesh.points.reserve(size_t(first_point + cube_points + cube_points / 4) * 3);
  out.mesh.points.resize(size_t(first_point + cube_points) * 3);

  // Faces, in tasks of whole voxel planes (-1 .. nz - 1), a batch of tasks
  // at a time joined as it ends: only a batch's triangles are held twice.
  // A plane's triangles are about twice its points.
  const int tasks = (nz + 1 + kPlanesPerTask - 1) / kPlanesPerTask;
  const int batch = std::max(8, 2 * vtkSMPTools::GetEstimatedNumberOfThreads());
  std::vector<Task_Output> outputs(static_cast<size_t>(tasks));
  vtkSMPThreadLocal<Face_Buffer> buffers;
  const size_t estimate = size_t(cube_points) * 21 / 10 + 1024;
  out.mesh.triangles.reserve(out.mesh.triangles.size() + 3 * estimate);
  out.inner.reserve(out.inner.size() + estimate);
  out.outer.reserve(out.outer.size() + estimate);
  for (int batch_first = 0; batch_first < tasks; batch_first += batch) {
  const int batch_last = std::min(tasks, batch_first + batch);
  vtkSMPTools::For(batch_first, batch_last, 1, [&](int first_task, int last_task) {
    Scratch& mine = scratch.Local();
    Label_Planes& planes = mine.Planes(volume, layer, kept, window);
    std::vector<Cube>& below = mine.below;
    std::vector<Cube>& here = mine.here;
    below.resize(plane_cubes);
    here.resize(plane_cubes);
    // Classifies cube plane cz into `cubes`, numbering its points; writes
    // them when `write`.
    const auto classify_plane = [&](int cz, std::vector<Cube>& cubes, bool write) {
      const uint16_t* low = planes.Plane(cz);
      const uint16_t* high = planes.Plane(cz + 1);
      int64_t next = first_point + plane_base[size_t(cz + 1)];
      uint16_t v[8];
      for (int y = 0; y < cubes_y; ++y) {
        const std::pair<int, int> span = planes.Cubes(cz, y);
        Cube* row = &cubes[size_t(y) * cubes_x];
        for (int x = 0; x < span.first; ++x) row[x].kind = kNone;
        for (int x = span.second; x < cubes_x; ++x) row[x].kind = kNone;
        for (int x = span.first; x < span.second; ++x) {
          Cube& cube = row[x];
          Corners(low, high, planes.Width(), x, y, v);
          const int count = Classify(v, t, &cube);
          cube.base = static_cast<int32_t>(next);
          if (write && count > 0) {
            double p[3];
            int written = 0;
            for (int path = 0; path < (cube.kind == kOne ? 1 : 6); ++path) {
              if (cube.kind == kSplit && !(cube.paths >> path & 1)) continue;
              Point_Of(window.x0 + x - 1, window.y0 + y - 1, cz, cube, path, t, p);
              place.Apply(p, &out.mesh.points[size_t(next + written) * 3]);
              ++written;
            }
          }
          next += count;
        }
      }
    };
    for (int task = first_task; task < last_task; ++task) {
      Face_Buffer& result = buffers.Local();
      Task_Output& made = outputs[size_t(task)];
      made.buffer = &result;
      made.triangles = result.inner.size();
      made.extra = result.extra.size();
      const int z0 = -1 + task * kPlanesPerTask;
      const int z1 = std::min(nz, z0 + kPlanesPerTask);
      if (z0 - 1 >= -1) {
        classify_plane(z0 - 1, below, false);
      } else {
        for (Cube& c : below) c.kind = kNone;
      }
      for (int az = z0; az < z1; ++az) {
        classify_plane(az, here, true);
        const uint16_t* low = planes.Plane(az);
        const uint16_t* high = planes.Plane(az + 1);
        uint16_t v[8];
        int32_t ring[6];
        for (int y = 0; y < cubes_y; ++y) {
          const std::pair<int, int> span = planes.Cubes(az, y);
          for (int x = span.first; x < span.second; ++x) {
            if (here[size_t(y) * cubes_x + x].kind == kNone) continue;
            Corners(low, high, planes.Width(), x, y, v);
            for (int di = 0; di < 7; ++di) {
              const uint16_t la = v[0], lb = v[kDirections[di]];
              if (la == lb) continue;
              int n = 0;
              for (const Ring_Entry& e : t.ring[di]) {
                const int cx = x + e.offset[0], cy = y + e.offset[1];
                const Cube& cube =
                    (e.offset[2] == 0 ? here : below)[size_t(cy) * cubes_x + cx];
                const int32_t id =
                    cube.kind == kOne
                        ? cube.base
                        : cube.base + __builtin_popcount(cube.paths & ((1u << e.path) - 1));
                if (n == 0 || ring[n - 1] != id) ring[n++] = id;
              }
              if (n > 1 && ring[n - 1] == ring[0]) --n;
              if (n < 3) continue;
              const int32_t sa = structure_of[la], sb = structure_of[lb];
              // Inner: the lower structure, so each shared sheet faces one way.
              const bool a_inside = sa != kBackground && (sb == kBackground || sa < sb);
              if (!a_inside) std::reverse(ring, ring + n);
              const int32_t in = a_inside ? sa : sb, outside = a_inside ? sb : sa;
              const auto add = [&](int32_t p, int32_t q, int32_t r) {
                result.triangles.insert(result.triangles.end(), {p, q, r});
                result.inner.push_back(in);
                result.outer.push_back(outside);
              };
              if (n == 3) {
                add(ring[0], ring[1], ring[2]);
              } else if (n == 4) {
                // Cut from the lowest-numbered point, whichever way the quad
                // faces, so that quads of one plane are cut alike (a
                // structure's cavity and outer wall among them).
                const int f = int(std::min_element(ring, ring + 4) - ring);
                add(ring[f], ring[(f + 1) % 4], ring[(f + 2) % 4]);
                add(ring[f], ring[(f + 2) % 4], ring[(f + 3) % 4]);
              } else {
                // A fan around the polygon's centre, which is not flat.
                double centre[3] = {0, 0, 0};
                int k = 0;
                for (const Ring_Entry& e : t.ring[di]) {
                  const int cx = x + e.offset[0], cy = y + e.offset[1];
                  const Cube& cube =
                      (e.offset[2] == 0 ? here : below)[size_t(cy) * cubes_x + cx];
                  double p[3];
                  Point_Of(window.x0 + cx - 1, window.y0 + cy - 1, az + e.offset[2], cube, e.path, t,
                           p);
                  for (int c = 0; c < 3; ++c) centre[c] += p[c];
                  ++k;
                }
                for (double& c : centre) c /= k;
                const int32_t centre_id =
                    -1 - static_cast<int32_t>((result.extra.size() - made.extra) / 3);
                result.extra.resize(result.extra.size() + 3);
                place.Apply(centre, &result.extra[result.extra.size() - 3]);
                for (int i = 0; i < n; ++i) add(centre_id, ring[i], ring[(i + 1) % n]);
              }
            }
          }
        }
        std::swap(below, here);
      }
      made.triangles_end = result.inner.size();
      made.extra_end = result.extra.size();
    }
  });

  // Joined in task order, on all threads; the polygons' centres follow the
  // cubes' points.
  std::vector<size_t> at_triangle(size_t(batch_last - batch_first) + 1, out.inner.size());
  std::vector<size_t> at_extra(at_triangle.size(), out.mesh.points.size());
  for (int task = batch_first; task < batch_last; ++task) {
    const Task_Output& o = outputs[size_t(task)];
    const size_t i = size_t(task - batch_first);
    at_triangle[i + 1] = at_triangle[i] + (o.triangles_end - o.triangles);
    at_extra[i + 1] = at_extra[i] + (o.extra_end - o.extra);
  }
  out.mesh.triangles.resize(3 * at_triangle.back());
  out.inner.resize(at_triangle.back());
  out.outer.resize(at_triangle.back());
  out.mesh.points.resize(at_extra.back());
  vtkSMPTools::For(batch_first, batch_last, 1, [&](int first_task, int last_task) {
    for (int task = first_task; task < last_task; ++task) {
      const Task_Output& o = outputs[size_t(task)];
      const Face_Buffer& b = *o.buffer;
      const size_t i = size_t(task - batch_first);
      const auto centres = static_cast<int32_t>(at_extra[i] / 3);
      int32_t* triangles = &out.mesh.triangles[3 * at_triangle[i]];
      for (size_t c = 3 * o.triangles; c < 3 * o.triangles_end; ++c) {
        const int32_t id = b.triangles[c];
        *triangles++ = id >= 0 ? id : centres + (-1 - id);
      }
      std::copy(b.extra.begin() + o.extra, b.extra.begin() + o.extra_end,
                out.mesh.points.begin() + at_extra[i]);
      std::copy(b.inner.begin() + o.triangles, b.inner.begin() + o.triangles_end,
                out.inner.begin() + at_triangle[i]);
      std::copy(b.outer.begin() + o.triangles, b.outer.begin() + o.triangles_end,
                out.outer.begin() + at_triangle[i]);
    }
  });
  for (Face_Buffer& b : buffers) {
    b.triangles.clear();
    b.inner.clear();
    b.outer.clear();
    b.extra.clear();
  }
  }
}

}  // namespace

Label_Surfaces Extract_Label_Surfaces(const Label_Volume& volume,
                                      const std::vector<char>& wanted) {
  Label_Surfaces out;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) out.axes[c][r] = volume.to_patient[r][c];
  }
  for (size_t layer = 0; layer < volume.layers.size(); ++layer) {
    Extract_Layer(volume, layer, wanted, out);
  }
  // A frame that mirrors turns every polygon inside out: turn them back.
  const auto& m = volume.to_patient;
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  if (det < 0) {
    for (size_t i = 0; i < out.mesh.triangles.size(); i += 3) {
      std::swap(out.mesh.triangles[i + 1], out.mesh.triangles[i + 2]);
    }
  }
  return out;
}

Mesh Structure_Mesh(const Label_Surfaces& surfaces, int32_t s, std::vector<int64_t>* from) {
  Mesh mesh;
  std::vector<int32_t> local;
  const size_t triangles = surfaces.inner.size();
  int64_t count = 0;
  for (size_t t = 0; t < triangles; ++t) {
    count += (surfaces.inner[t] == s) + (surfaces.outer[t] == s);
  }
  if (from != nullptr) from->clear();
  if (count == 0) return mesh;
  local.assign(surfaces.mesh.Vertex_Count(), -1);
  mesh.triangles.reserve(size_t(count) * 3);
  for (size_t t = 0; t < triangles; ++t) {
    const bool in = surfaces.inner[t] == s;
    if (!in && surfaces.outer[t] != s) continue;
    if (from != nullptr) from->push_back(static_cast<int64_t>(t));
    const int32_t* c = &surfaces.mesh.triangles[3 * t];
    const int32_t order[3] = {c[0], in ? c[1] : c[2], in ? c[2] : c[1]};
    for (int32_t v : order) {
      if (local[size_t(v)] < 0) {
        local[size_t(v)] = static_cast<int32_t>(mesh.Vertex_Count());
        const float* p = &surfaces.mesh.points[3 * size_t(v)];
        mesh.points.insert(mesh.points.end(), p, p + 3);
      }
      mesh.triangles.push_back(local[size_t(v)]);
    }
  }
  return mesh;
}

namespace {

// Structure_Meshes; with `spent`, the surfaces' sides go once each
// structure's triangles are listed, and the rest once the meshes are made.
std::vector<Mesh> Make_Structure_Meshes(const Label_Surfaces& surfaces,
                                        const std::vector<char>& wanted,
                                        Label_Surfaces* spent) {
  const size_t count = wanted.size();
  const size_t triangles = surfaces.inner.size();
  // Each structure's triangles: an index, or its complement when turned
  // over (indices are below 2^31); counted and placed per block of
  // triangles on all threads, in the triangles' order.
  constexpr size_t kTriangles = size_t{1} << 16;
  const size_t blocks = (triangles + kTriangles - 1) / kTriangles;
  std::vector<int64_t> at(blocks * count, 0);  // block b's first place for s
  const auto each_side = [&](size_t b, auto&& take) {
    for (size_t t = b * kTriangles; t < std::min(triangles, (b + 1) * kTriangles); ++t) {
      const int32_t in = surfaces.inner[t], out = surfaces.outer[t];
      if (in != kBackground && wanted[size_t(in)]) take(size_t(in), int32_t(t));
      if (out != kBackground && wanted[size_t(out)]) take(size_t(out), ~int32_t(t));
    }
  };
  vtkSMPTools::For(size_t{0}, blocks, size_t{1}, [&](size_t b0, size_t b1) {
    for (size_t b = b0; b < b1; ++b) each_side(b, [&](size_t s, int32_t) { ++at[b * count + s]; });
  });
  std::vector<int64_t> start(count + 1, 0);
  for (size_t s = 0; s < count; ++s) {
    int64_t total = start[s];
    for (size_t b = 0; b < blocks; ++b) {
      const int64_t n = at[b * count + s];
      at[b * count + s] = total;
      total += n;
    }
    start[s + 1] = total;
  }
  Large_Vector<int32_t> member(size_t(start.back()));
  vtkSMPTools::For(size_t{0}, blocks, size_t{1}, [&](size_t b0, size_t b1) {
    for (size_t b = b0; b < b1; ++b) {
      each_side(b, [&](size_t s, int32_t m) { member[size_t(at[b * count + s]++)] = m; });
    }
  });
  if (spent != nullptr) {
    spent->inner = Large_Vector<int32_t>();
    spent->outer = Large_Vector<int32_t>();
  }
  std::vector<Mesh> meshes(count);
  vtkSMPTools::For(size_t{0}, count, size_t{1}, [&](size_t first, size_t last) {
    std::vector<uint64_t> used;
    std::vector<int32_t> rank;
    for (size_t s = first; s < last; ++s) {
      const int64_t n = start[s + 1] - start[s];
      if (n == 0) continue;
      const auto corners = [&](int64_t i) {
        const int32_t m = member[size_t(start[s] + i)];
        return &surfaces.mesh.triangles[3 * size_t(m >= 0 ? m : ~m)];
      };
      // Its vertices, in the order of the whole surface's: a bit each over
      // the span of their indices, numbered by the bits set before.
      int32_t low = std::numeric_limits<int32_t>::max(), high = -1;
      for (int64_t i = 0; i < n; ++i) {
        const int32_t* c = corners(i);
        low = std::min({low, c[0], c[1], c[2]});
        high = std::max({high, c[0], c[1], c[2]});
      }
      const size_t words = size_t(high - low) / 64 + 1;
      used.assign(words, 0);
      for (int64_t i = 0; i < n; ++i) {
        const int32_t* c = corners(i);
        for (int k = 0; k < 3; ++k) {
          const size_t bit = size_t(c[k] - low);
          used[bit / 64] |= uint64_t{1} << (bit % 64);
        }
      }
      rank.resize(words);
      int32_t vertices = 0;
      for (size_t w = 0; w < words; ++w) {
        rank[w] = vertices;
        vertices += __builtin_popcountll(used[w]);
      }
      Mesh& mesh = meshes[s];
      mesh.points.resize(size_t(vertices) * 3);
      for (size_t w = 0, v = 0; w < words; ++w) {
        for (uint64_t bits = used[w]; bits != 0; bits &= bits - 1, ++v) {
          const size_t global = size_t(low) + 64 * w + size_t(__builtin_ctzll(bits));
          std::copy_n(&surfaces.mesh.points[3 * global], 3, &mesh.points[3 * v]);
        }
      }
      mesh.triangles.resize(size_t(n) * 3);
      for (int64_t i = 0; i < n; ++i) {
        const int32_t* c = corners(i);
        const bool turned = member[size_t(start[s] + i)] < 0;
        const int32_t order[3] = {c[0], c[turned ? 2 : 1], c[turned ? 1 : 2]};
        for (int k = 0; k < 3; ++k) {
          const size_t bit = size_t(order[k] - low);
          mesh.triangles[size_t(3 * i + k)] =
              rank[bit / 64] +
              __builtin_popcountll(used[bit / 64] & ((uint64_t{1} << (bit % 64)) - 1));
        }
      }
    }
  });
  if (spent != nullptr) *spent = Label_Surfaces();
  return meshes;
}

}  // namespace

std::vector<Mesh> Structure_Meshes(const Label_Surfaces& surfaces,
                                   const std::vector<char>& wanted) {
  return Make_Structure_Meshes(surfaces, wanted, nullptr);
}

std::vector<Mesh> Take_Structure_Meshes(Label_Surfaces& surfaces,
                                        const std::vector<char>& wanted) {
  return Make_Structure_Meshes(surfaces, wanted, &surfaces);
}

}  // namespace orvex
