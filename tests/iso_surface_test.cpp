// The extraction must give marching cubes' triangle list exactly: the same
// triangles in the same order with the same float vertex coordinates, and
// the same bounds. The volumes are built to put voxels exactly on the
// iso-value, where flying edges keeps triangles that marching cubes merges
// away, and to cut the image into slabs at every slice.
#include <gtest/gtest.h>
#include <vtkCellArray.h>
#include <vtkCellArrayIterator.h>
#include <vtkDataArray.h>
#include <vtkFlyingEdges3D.h>
#include <vtkImageData.h>
#include <vtkMarchingCubes.h>
#include <vtkNew.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkSmartPointer.h>
#include <vtkUnsignedCharArray.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "surface/iso_surface.h"

namespace orvex {
namespace {

using Triangle = std::array<float, 9>;
using Voxel_Rule = std::function<double(int i, int j, int k)>;

struct Grid {
  int dims[3];
  double origin[3];
  double spacing[3];
};

vtkSmartPointer<vtkImageData> Volume(const Grid& grid, int scalar_type,
                                     const Voxel_Rule& rule) {
  auto image = vtkSmartPointer<vtkImageData>::New();
  image->SetDimensions(grid.dims[0], grid.dims[1], grid.dims[2]);
  image->SetOrigin(grid.origin[0], grid.origin[1], grid.origin[2]);
  image->SetSpacing(grid.spacing[0], grid.spacing[1], grid.spacing[2]);
  image->AllocateScalars(scalar_type, 1);
  vtkDataArray* scalars = image->GetPointData()->GetScalars();
  vtkIdType id = 0;
  for (int k = 0; k < grid.dims[2]; ++k) {
    for (int j = 0; j < grid.dims[1]; ++j) {
      for (int i = 0; i < grid.dims[0]; ++i) scalars->SetComponent(id++, 0, rule(i, j, k));
    }
  }
  return image;
}

// Triangles as the STL file would hold them: three float vertices each.
std::vector<Triangle> Triangles(vtkPolyData* surface) {
  std::vector<Triangle> triangles;
  vtkPoints* points = surface->GetPoints();
  auto cells = vtk::TakeSmartPointer(surface->GetPolys()->NewIterator());
  for (cells->GoToFirstCell(); !cells->IsDoneWithTraversal(); cells->GoToNextCell()) {
    vtkIdType count;
    const vtkIdType* ids;
    cells->GetCurrentCell(count, ids);
    EXPECT_EQ(count, 3);
    Triangle t;
    for (int v = 0; v < 3; ++v) {
      double p[3];
      points->GetPoint(ids[v], p);
      for (int a = 0; a < 3; ++a) t[3 * v + a] = static_cast<float>(p[a]);
    }
    triangles.push_back(t);
  }
  return triangles;
}

vtkSmartPointer<vtkPolyData> Marching_Cubes(vtkImageData* image, double value) {
  vtkNew<vtkMarchingCubes> cubes;
  cubes->SetInputData(image);
  cubes->SetValue(0, value);
  cubes->Update();
  return cubes->GetOutput();
}

vtkSmartPointer<vtkPolyData> Iso_Surface(vtkImageData* image, double value,
                                         vtkIdType slab_voxels) {
  vtkNew<IsoSurface> surface;
  surface->SetInputData(image);
  surface->SetValue(value);
  surface->SetSlabVoxels(slab_voxels);
  surface->Update();
  return surface->GetOutput();
}

// What flying edges alone makes: more triangles wherever a voxel is on the
// value, which is what the volumes below are built to provoke.
vtkIdType Flying_Edges_Triangles(vtkImageData* image, double value) {
  vtkNew<vtkFlyingEdges3D> edges;
  edges->SetInputData(image);
  edges->SetValue(0, value);
  edges->Update();
  return edges->GetOutput()->GetNumberOfPolys();
}

// The first triangle where the lists part, for a readable failure.
std::string First_Difference(const std::vector<Triangle>& expected,
                             const std::vector<Triangle>& actual) {
  for (size_t t = 0; t < std::min(expected.size(), actual.size()); ++t) {
    if (expected[t] != actual[t]) return "triangle " + std::to_string(t);
  }
  return expected.size() == actual.size() ? "" : "length";
}

void Expect_Same_Surface(vtkImageData* image, double value,
                         const std::string& what) {
  const vtkSmartPointer<vtkPolyData> reference = Marching_Cubes(image, value);
  const std::vector<Triangle> expected = Triangles(reference);
  double expected_bounds[6];
  reference->GetBounds(expected_bounds);
  // Whole image in one slab, a slab per slice, and a few slices per slab.
  int dims[3];
  image->GetDimensions(dims);
  const vtkIdType slice = vtkIdType{dims[0]} * dims[1];
  for (const vtkIdType slab_voxels : {vtkIdType{1} << 40, vtkIdType{1}, 3 * slice}) {
    const vtkSmartPointer<vtkPolyData> surface = Iso_Surface(image, value, slab_voxels);
    const std::vector<Triangle> actual = Triangles(surface);
    EXPECT_EQ(actual.size(), expected.size()) << what << ", slab " << slab_voxels;
    EXPECT_EQ(First_Difference(expected, actual), "")
        << what << ", slab " << slab_voxels;
    double bounds[6];
    surface->GetBounds(bounds);
    for (int b = 0; b < 6; ++b) {
      EXPECT_EQ(bounds[b], expected_bounds[b]) << what << ", bound " << b;
    }
    EXPECT_EQ(surface->GetPointData()->GetNumberOfArrays(), 0) << what;
  }
}

const Grid kSmall{{12, 11, 9}, {0, 0, 0}, {1, 1, 1}};
// Spacings and an origin whose sums round differently in double.
const Grid kOdd{{13, 10, 11}, {-101.3, 17.7, 3.3}, {0.7, 0.3, 1.1}};
const Grid kScanner{{24, 20, 14}, {0, 0, 0}, {0.451171875, 0.451171875, 5}};

// Voxels on the iso-value (300 here) in the shapes that make flying edges
// repeat a vertex: single voxels, plateaus, plateau edges against higher and
// lower values, steps of one through the value.
TEST(IsoSurface, VoxelsOnTheIsoValueGiveMarchingCubesTriangles) {
  const struct {
    const char* name;
    Voxel_Rule rule;
  } shapes[] = {
      {"single voxels on the value",
       [](int i, int j, int k) { return (i * 7 + j * 3 + k) % 11 == 0 ? 300 : 100; }},
      {"plateau on the value inside higher values",
       [](int i, int j, int k) {
         const int r = std::abs(i - 6) + std::abs(j - 5) + std::abs(k - 4);
         return r < 3 ? 900 : r < 6 ? 300 : 20;
       }},
      {"plateau on the value as the highest level",
       [](int i, int j, int k) { return (i > 2 && i < 9 && j > 1 && k > 1 && k < 7) ? 300 : 0; }},
      {"ramp in steps of one through the value",
       [](int i, int j, int k) { return 294 + i + (j % 3) - (k % 2); }},
      {"checkerboard of the value and its neighbours",
       [](int i, int j, int k) { return 299 + (i + j + k) % 3; }},
  };
  const struct {
    const char* name;
    Grid grid;
    int type;
  } grids[] = {
      {"short", kSmall, VTK_SHORT},
      {"unsigned short, odd spacing", kOdd, VTK_UNSIGNED_SHORT},
      {"int, scanner spacing", kScanner, VTK_INT},
      {"float, odd spacing", kOdd, VTK_FLOAT},
  };
  for (const auto& grid : grids) {
    for (const auto& shape : shapes) {
      const auto image = Volume(grid.grid, grid.type, shape.rule);
      const std::string what = std::string(shape.name) + ", " + grid.name;
      EXPECT_GT(Flying_Edges_Triangles(image, 300),
                Marching_Cubes(image, 300)->GetNumberOfPolys())
          << what << " no longer puts a vertex twice in a triangle";
      Expect_Same_Surface(image, 300, what);
    }
  }
}

// Integers drawn from a few values around the iso-value: many voxels hit it.
TEST(IsoSurface, RandomIntegerVolumesGiveMarchingCubesTriangles) {
  std::mt19937 random(20240611);
  const Grid grids[] = {kSmall, kOdd, kScanner};
  for (int trial = 0; trial < 12; ++trial) {
    const int spread = 1 + trial % 4;
    std::uniform_int_distribution<int> value(-spread, spread);
    const Grid& grid = grids[trial % 3];
    const auto image = Volume(grid, VTK_SHORT, [&](int, int, int) { return 1500 + value(random); });
    Expect_Same_Surface(image, 1500, "trial " + std::to_string(trial));
  }
}

TEST(IsoSurface, ValueOutsideTheImageGivesAnEmptySurface) {
  const auto image = Volume(kSmall, VTK_SHORT, [](int i, int, int) { return i; });
  for (const double value : {-5.0, 100.0}) {
    Expect_Same_Surface(image, value, "value " + std::to_string(value));
    EXPECT_EQ(Iso_Surface(image, value, 1)->GetNumberOfPolys(), 0);
  }
}

// A closed or range surface traces a field made from the voxels, which the
// extraction keeps in 16 bits where its values allow (voxels of 16 bits,
// ends in half units) and in floats otherwise. The same voxels stored in 16
// and in 32 bits give the same triangles, whichever way the field was kept:
// voxels on the value (lifted off it), voxels too far from the value for 16
// bits, and values that are no half unit.
TEST(IsoSurface, ClosedAndRangeFieldsGiveTheSameSurfaceFor16And32BitVoxels) {
  const auto layers = [](int reach) {
    return [reach](int i, int j, int k) {
      const int r = std::abs(i - 6) + std::abs(j - 5) + std::abs(k - 4);
      return r < 2 ? reach : r < 4 ? 1500 : r < 6 ? 300 + (i + j + k) % 3 - 1
                                     : (i + j + k) % 5 == 0 ? 300 : -1000;
    };
  };
  const struct {
    const char* name;
    bool range;
    double value, low, high;
    int reach;
  } cases[] = {
      {"iso 300", false, 300, 0, 0, 2000},
      {"iso 300.5", false, 300.5, 0, 0, 2000},
      {"iso 300.25, no half unit", false, 300.25, 0, 0, 2000},
      {"iso 300.5, voxels beyond 16 bits of half units", false, 300.5, 0, 0, 30000},
      {"range 300.5..1500", true, 0, 300.5, 1500, 2000},
      {"range 300..1500, voxels beyond 16 bits", true, 0, 300, 1500, 30000},
  };
  for (const auto& c : cases) {
    for (const bool closed : {true, false}) {
      if (!closed && !c.range) continue;  // a plain value: the voxels themselves
      std::vector<Triangle> surfaces[2];
      const int types[2] = {VTK_SHORT, VTK_INT};
      for (int t = 0; t < 2; ++t) {
        vtkNew<IsoSurface> surface;
        surface->SetInputData(Volume(kOdd, types[t], layers(c.reach)));
        if (c.range) {
          surface->SetRange(c.low, c.high);
        } else {
          surface->SetValue(c.value);
        }
        surface->SetClosed(closed);
        surface->SetSlabVoxels(3 * 13 * 10);
        surface->Update();
        surfaces[t] = Triangles(surface->GetOutput());
      }
      const std::string what = std::string(c.name) + (closed ? ", closed" : ", open");
      EXPECT_FALSE(surfaces[0].empty()) << what;
      EXPECT_EQ(First_Difference(surfaces[1], surfaces[0]), "") << what;
    }
  }
}

// A body far from most faces, in outside voxels that vary: the field's
// surface must be flying edges' on the whole field, however the image is
// cut into slabs and whatever air there is around the body.
TEST(IsoSurface, RangeAndClosedSurfacesAreTheWholeFieldsInAnySlabs) {
  const Grid grid{{30, 26, 24}, {-50.3, 12.1, 7.7}, {0.7, 0.45, 1.3}};
  // Some voxels on the iso-value (300) and on the range's ends, also alone
  // out in the air.
  const auto body = [](int i, int j, int k) {
    const int r = std::abs(i - 18) + std::abs(j - 9) + std::abs(k - 13);
    const int hash = 13 * i + 7 * j + 3 * k;
    if (r < 3) return hash % 7 == 0 ? 1500 : 1600;
    if (r < 6) return hash % 5 == 0 ? 300 : 700 + (7 * i + 3 * j + k) % 200;
    return hash % 89 == 0 ? 300 : hash % 97 == 0 ? 226 : -1000 + hash % 900;
  };
  const vtkSmartPointer<vtkImageData> volume = Volume(grid, VTK_SHORT, body);
  const auto extract = [&](bool closed, vtkIdType slab_voxels) {
    vtkNew<IsoSurface> surface;
    surface->SetInputData(volume);
    if (closed) {
      surface->SetValue(300);
    } else {
      surface->SetRange(226, 1500);
    }
    surface->SetClosed(closed);
    surface->SetSlabVoxels(slab_voxels);
    surface->Update();
    return Triangles(surface->GetOutput());
  };

  // The open range in one slab: flying edges on the field min(v - low,
  // high - v) over the whole image, less triangles with a repeated vertex.
  const vtkSmartPointer<vtkImageData> field = Volume(grid, VTK_FLOAT, [&](int i, int j, int k) {
    const double v = body(i, j, k);
    return static_cast<float>(std::min(v - 226, 1500 - v));
  });
  std::vector<Triangle> expected;
  {
    vtkNew<vtkFlyingEdges3D> edges;
    edges->SetInputData(field);
    edges->SetValue(0, 0.0);
    edges->Update();
    for (const Triangle& t : Triangles(edges->GetOutput())) {
      const auto same = [&](int a, int b) {
        return std::equal(&t[3 * a], &t[3 * a] + 3, &t[3 * b]);
      };
      if (!same(0, 1) && !same(0, 2) && !same(1, 2)) expected.push_back(t);
    }
  }
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(First_Difference(expected, extract(false, vtkIdType{1} << 40)), "");

  // Slabs of one slice, most of them empty, hold the same triangles as one.
  const vtkIdType slice = vtkIdType{grid.dims[0]} * grid.dims[1];
  for (const bool closed : {false, true}) {
    std::vector<Triangle> whole = extract(closed, vtkIdType{1} << 40);
    std::vector<Triangle> sliced = extract(closed, slice);
    std::sort(whole.begin(), whole.end());
    std::sort(sliced.begin(), sliced.end());
    EXPECT_FALSE(whole.empty());
    EXPECT_EQ(First_Difference(whole, sliced), "") << (closed ? "closed" : "range");
  }
}

// Images flying edges does not take go to marching cubes, with the result
// that had (here marching cubes refuses them all: no triangles).
TEST(IsoSurface, ImagesOutsideFlyingEdgesGoToMarchingCubes) {
  vtkObject::GlobalWarningDisplayOff();  // the refusals are expected
  const auto sphere = [](int i, int j, int k) {
    return 100.0 * std::sqrt((i - 5) * (i - 5) + (j - 5) * (j - 5) + k * k);
  };
  const Grid flat{{12, 12, 1}, {0, 0, 0}, {1, 1, 1}};
  const Grid thin{{12, 1, 12}, {0, 0, 0}, {1, 1, 1}};
  for (const Grid& grid : {flat, thin}) {
    const auto image = Volume(grid, VTK_SHORT, sphere);
    Expect_Same_Surface(image, 300, "a single layer");
  }

  // Two components: marching cubes contours the first.
  const auto image = Volume(kSmall, VTK_SHORT, sphere);
  vtkNew<vtkUnsignedCharArray> pairs;
  pairs->SetNumberOfComponents(2);
  pairs->SetNumberOfTuples(image->GetNumberOfPoints());
  vtkDataArray* scalars = image->GetPointData()->GetScalars();
  for (vtkIdType p = 0; p < image->GetNumberOfPoints(); ++p) {
    pairs->SetComponent(p, 0, std::min(255.0, scalars->GetComponent(p, 0) / 4));
    pairs->SetComponent(p, 1, 7);
  }
  image->GetPointData()->SetScalars(pairs);
  const std::vector<Triangle> expected = Triangles(Marching_Cubes(image, 75));
  EXPECT_EQ(Triangles(Iso_Surface(image, 75, 1)), expected);
  vtkObject::GlobalWarningDisplayOn();
}

}  // namespace
}  // namespace orvex
