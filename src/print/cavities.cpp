#include "print/cavities.h"

#include <algorithm>
#include <numeric>

#include <vtkSMPTools.h>

namespace orvex {
namespace {

struct Run {
  int32_t i0, i1;
};

// The runs of outside voxels of every row: runs[row_start[r] ..
// row_start[r + 1]).
struct Row_Runs {
  std::vector<int64_t> row_start;
  std::vector<Run> runs;
};

// The runs of the voxels that are negative in `field` (or, with `inside`,
// zero or more).
Row_Runs Runs_Of(const Box_Field& field, bool inside) {
  const Voxel_Box& box = field.box;
  const int nx = box.Size(0), ny = box.Size(1), nz = box.Size(2);
  std::vector<std::vector<Run>> per_slice(static_cast<size_t>(nz));
  std::vector<std::vector<int32_t>> per_row(static_cast<size_t>(nz));
  vtkSMPTools::For(0, nz, [&](int begin, int end) {
    for (int k = begin; k < end; ++k) {
      std::vector<Run>& runs = per_slice[k];
      std::vector<int32_t>& counts = per_row[k];
      counts.assign(static_cast<size_t>(ny), 0);
      for (int j = 0; j < ny; ++j) {
        const float* row = &field.values[box.Index(0, j, k)];
        const auto in_run = [&](int i) { return (row[i] < 0) != inside; };
        for (int i = 0; i < nx;) {
          if (!in_run(i)) {
            ++i;
            continue;
          }
          const int first = i;
          while (i < nx && in_run(i)) ++i;
          runs.push_back({first, i - 1});
          ++counts[j];
        }
      }
    }
  });
  Row_Runs all;
  all.row_start.assign(static_cast<size_t>(ny) * nz + 1, 0);
  for (int k = 0; k < nz; ++k) {
    for (int j = 0; j < ny; ++j) {
      const size_t r = size_t(k) * ny + j;
      all.row_start[r + 1] = all.row_start[r] + per_row[k][j];
    }
  }
  all.runs.reserve(static_cast<size_t>(all.row_start.back()));
  for (std::vector<Run>& runs : per_slice) {
    all.runs.insert(all.runs.end(), runs.begin(), runs.end());
    runs = std::vector<Run>();
  }
  return all;
}

int64_t Root(std::vector<int64_t>& parent, int64_t i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

void Join(std::vector<int64_t>& parent, int64_t a, int64_t b) {
  a = Root(parent, a);
  b = Root(parent, b);
  if (a != b) parent[std::max(a, b)] = std::min(a, b);
}

// The regions of the runs: joined through faces and, with `by_edges`,
// edges too; with `enclosed`, those that reach beyond the box are left out.
Voxel_Regions Regions(const Box_Field& field, bool inside, bool by_edges,
                      bool enclosed) {
  const Voxel_Box& box = field.box;
  const int nx = box.Size(0), ny = box.Size(1), nz = box.Size(2);
  const Row_Runs rows = Runs_Of(field, inside);
  const int64_t count = static_cast<int64_t>(rows.runs.size());
  // One node per run, and the last for everything beyond the box.
  const int64_t beyond = count;
  std::vector<int64_t> parent(static_cast<size_t>(count) + 1);
  std::iota(parent.begin(), parent.end(), 0);

  // The runs of rows a and b joined where they overlap, or where they come
  // within `reach` voxels of it (1: the rows are neighbours in one slice or
  // in one column of slices, so with edges, voxels one step apart along x
  // share an edge). Both lists are sorted by i0 and disjoint.
  const auto join_rows = [&](int64_t a, int64_t b, int reach) {
    int64_t p = rows.row_start[a], q = rows.row_start[b];
    const int64_t p_end = rows.row_start[a + 1], q_end = rows.row_start[b + 1];
    while (p < p_end && q < q_end) {
      const Run& u = rows.runs[p];
      const Run& v = rows.runs[q];
      if (u.i0 <= v.i1 + reach && v.i0 <= u.i1 + reach) Join(parent, p, q);
      if (u.i1 < v.i1) {
        ++p;
      } else {
        ++q;
      }
    }
  };
  const int reach = by_edges ? 1 : 0;
  for (int k = 0; k < nz; ++k) {
    for (int j = 0; j < ny; ++j) {
      const int64_t r = int64_t{k} * ny + j;
      const bool face = j == 0 || j == ny - 1 || k == 0 || k == nz - 1;
      for (int64_t p = rows.row_start[r]; enclosed && p < rows.row_start[r + 1]; ++p) {
        const Run& u = rows.runs[p];
        if (face || u.i0 == 0 || u.i1 == nx - 1) Join(parent, p, beyond);
      }
      if (j > 0) join_rows(r, r - 1, reach);
      if (k > 0) {
        join_rows(r, r - ny, reach);
        if (by_edges && j > 0) join_rows(r, r - ny - 1, 0);
        if (by_edges && j + 1 < ny) join_rows(r, r - ny + 1, 0);
      }
    }
  }

  Voxel_Regions regions;
  const int64_t outside = Root(parent, beyond);
  std::vector<int32_t> region_of_root(static_cast<size_t>(count) + 1, -1);
  for (int64_t r = 0; r < int64_t{ny} * nz; ++r) {
    for (int64_t p = rows.row_start[r]; p < rows.row_start[r + 1]; ++p) {
      const int64_t root = Root(parent, p);
      if (enclosed && root == outside) continue;
      if (region_of_root[root] < 0) {
        region_of_root[root] = static_cast<int32_t>(regions.count++);
      }
      regions.runs.push_back({r, rows.runs[p].i0, rows.runs[p].i1, region_of_root[root]});
    }
  }
  return regions;
}

}  // namespace

int32_t Voxel_Regions::Region_At(const Voxel_Box& box, int i, int j, int k) const {
  const int64_t row = int64_t{k} * box.Size(1) + j;
  const auto after = std::upper_bound(
      runs.begin(), runs.end(), std::make_pair(row, i),
      [](const std::pair<int64_t, int>& key, const Region_Run& run) {
        return key.first < run.row || (key.first == run.row && key.second < run.i0);
      });
  if (after == runs.begin()) return -1;
  const Region_Run& run = *(after - 1);
  return run.row == row && i <= run.i1 ? run.region : -1;
}

int32_t Voxel_Regions::Region_At(const Voxel_Box& box, int64_t index) const {
  const int64_t nx = box.Size(0), ny = box.Size(1);
  return Region_At(box, static_cast<int>(index % nx), static_cast<int>(index / nx % ny),
                   static_cast<int>(index / (nx * ny)));
}

Voxel_Regions Find_Enclosed(const Box_Field& field) {
  return Regions(field, /*inside=*/false, /*by_edges=*/true, /*enclosed=*/true);
}

Voxel_Regions Find_Solid_Regions(const Box_Field& field) {
  return Regions(field, /*inside=*/true, /*by_edges=*/false, /*enclosed=*/false);
}

int64_t Fill_Enclosed(Box_Field& field, float inside) {
  const Voxel_Regions enclosed = Find_Enclosed(field);
  for (const Region_Run& run : enclosed.runs) {
    std::fill(&field.values[run.Voxel(field.box, run.i0)],
              &field.values[run.Voxel(field.box, run.i1)] + 1, inside);
  }
  return enclosed.count;
}

}  // namespace orvex
