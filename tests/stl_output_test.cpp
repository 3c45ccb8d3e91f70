// The model file: the encoder must write vtkSTLWriter's bytes exactly, and
// the Orvex call's STL writer must put a whole new file in place of an old
// one and leave nothing else behind.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <vtkCellArray.h>
#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkImageData.h>
#include <vtkMarchingCubes.h>
#include <vtkNew.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkSTLWriter.h>
#include <vtkSmartPointer.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support.h"
#include "surface/iso_surface.h"
#include "formats/model_file.h"
#include "formats/stl_binary.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::Read_File;
using test::TempDir;

// The bytes to compare against, written by VTK itself. The file stays in `dir`, so a test that
// also checks what its folder holds must pass another one here.
std::string Stock_Bytes(vtkPolyData* surface, const TempDir& dir) {
  const std::string path = dir / "stock.stl";
  vtkNew<vtkSTLWriter> writer;
  writer->SetInputData(surface);
  writer->SetFileName(path.c_str());
  // The writer's default is ASCII, which could never match the encoder's binary output.
  writer->SetFileTypeToBinary();
  writer->Write();
  return Read_File(path);
}

// What the encoder returned, and what it left in the file.
struct Encoded {
  int64_t result;
  std::string bytes;
};

// The file is created, or emptied, before the encoder runs, so an encoder that declines the
// surface shows as empty bytes and not as a missing file.
Encoded Encode(vtkPolyData* surface, const TempDir& dir) {
  const std::string path = dir / "encoded.stl";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int64_t result = Encode_Binary_Stl(surface, fd);
  ::close(fd);
  return {result, Read_File(path)};
}

// A rounded solid whose values fall by 90 per unit of distance from its centre at (8.5, 7, 6), in
// voxels with k stretched by 1.4. Level 400 lies about 6.7 from the centre, inside the image, and
// level 700 about 3.3. The uneven origin and spacing give coordinates that need rounding as
// floats.
vtkSmartPointer<vtkImageData> Blob() {
  auto image = vtkSmartPointer<vtkImageData>::New();
  image->SetDimensions(18, 16, 14);
  image->SetOrigin(-37.1, 12.9, -4.4);
  image->SetSpacing(0.7, 0.45, 1.3);
  image->AllocateScalars(VTK_SHORT, 1);
  // The pointer just steps forward, so the loops must keep VTK's order: i fastest, k slowest.
  auto* v = static_cast<short*>(image->GetScalarPointer());
  for (int k = 0; k < 14; ++k) {
    for (int j = 0; j < 16; ++j) {
      for (int i = 0; i < 18; ++i) {
        // The last term adds 0 to 4, so the surface is not symmetric.
        const double r = std::hypot(std::hypot(i - 8.5, j - 7.0), (k - 6.0) * 1.4);
        *v++ = static_cast<short>(1000 - 90 * r + (i * j % 5));
      }
    }
  }
  return image;
}

// Returned as a smart pointer because the filter goes at the end of the function and its output
// must outlive it.
vtkSmartPointer<vtkPolyData> Cubes_Of(vtkImageData* image, double value) {
  vtkNew<vtkMarchingCubes> cubes;
  cubes->SetInputData(image);
  cubes->SetValue(0, value);
  cubes->Update();
  return cubes->GetOutput();
}

vtkSmartPointer<vtkPolyData> Iso_Surface_Of(vtkImageData* image, double value) {
  vtkNew<IsoSurface> surface;
  surface->SetInputData(image);
  surface->SetValue(value);
  surface->Update();
  return surface->GetOutput();
}

// Random triangles over a wide range of magnitudes, with repeated vertices
// (zero normals) and collinear ones among them.
template <typename Coordinates>
vtkSmartPointer<vtkPolyData> Soup(unsigned seed, bool wide_ids) {
  // A fixed seed repeats the same soup on each run, so a failure can be reproduced.
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-12, 12);
  vtkNew<Coordinates> xyz;
  xyz->SetNumberOfComponents(3);
  for (int p = 0; p < 300; ++p) {
    // x and y range from about 1e-12 to 1e12 in size while z stays within 1, which strains the
    // rounding of the normals.
    const double scale = std::pow(10.0, exponent(random));
    xyz->InsertNextTuple3(unit(random) * scale, unit(random) * scale, unit(random));
  }
  xyz->InsertNextTuple3(1, 2, 3);
  xyz->InsertNextTuple3(2, 4, 6);
  xyz->InsertNextTuple3(3, 6, 9);
  vtkNew<vtkPoints> points;
  points->SetData(xyz);
  vtkNew<vtkCellArray> polys;
  // Must come before the first cell is inserted, since switching the storage clears the array.
  if (!wide_ids) polys->Use32BitStorage();
  std::uniform_int_distribution<vtkIdType> id(0, 299);
  for (int t = 0; t < 2000; ++t) {
    const vtkIdType a = id(random);
    // Every seventh triangle, from t = 0, uses its first point twice and so has no area.
    const vtkIdType tri[3] = {a, t % 7 == 0 ? a : id(random), id(random)};
    polys->InsertNextCell(3, tri);
  }
  // The three points added last, all multiples of (1, 2, 3): distinct corners on one line. The
  // random ids stop at 299 and never reach them.
  const vtkIdType line[3] = {300, 301, 302};
  polys->InsertNextCell(3, line);
  auto surface = vtkSmartPointer<vtkPolyData>::New();
  surface->SetPoints(points);
  surface->SetPolys(polys);
  return surface;
}

TEST(StlEncoder, WritesTheStockWritersBytes) {
  const auto blob = Blob();
  const struct {
    const char* name;
    vtkSmartPointer<vtkPolyData> surface;
  } cases[] = {
      {"marching cubes surface", Cubes_Of(blob, 400)},
      {"extracted surface", Iso_Surface_Of(blob, 400)},
      {"float soup, 32-bit ids", Soup<vtkFloatArray>(1, false)},
      {"float soup, 64-bit ids", Soup<vtkFloatArray>(2, true)},
      {"double soup", Soup<vtkDoubleArray>(3, true)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // An empty surface would let the comparison pass without testing any facet.
    ASSERT_GT(c.surface->GetNumberOfPolys(), 0) << c.name;
    const Encoded encoded = Encode(c.surface, dir);
    EXPECT_EQ(encoded.result, c.surface->GetNumberOfPolys()) << c.name;
    // Compared as a plain bool, so a mismatch does not print two binary files.
    EXPECT_TRUE(encoded.bytes == Stock_Bytes(c.surface, dir)) << c.name;
  }
}

// Polygons other than triangles and strips are triangulated by the stock
// writer; the encoder leaves them to it and writes nothing.
TEST(StlEncoder, LeavesOtherCellsToTheStockWriter) {
  vtkNew<vtkPoints> points;
  for (int p = 0; p < 6; ++p) points->InsertNextPoint(p % 3, p / 3, p * 0.5);
  // Corners in order around one cell of the 3 by 2 grid of points.
  const vtkIdType quad[4] = {0, 1, 4, 3};
  const vtkIdType triangle[3] = {1, 2, 5};
  vtkNew<vtkPolyData> with_quad;
  with_quad->SetPoints(points);
  with_quad->SetPolys(vtkNew<vtkCellArray>());
  with_quad->GetPolys()->InsertNextCell(4, quad);
  // A real triangle beside the quad: one other cell is enough for the encoder to decline the whole
  // surface.
  with_quad->GetPolys()->InsertNextCell(3, triangle);
  vtkNew<vtkPolyData> with_strip;
  with_strip->SetPoints(points);
  with_strip->SetStrips(vtkNew<vtkCellArray>());
  // The same four ids, read here as a strip of two triangles.
  with_strip->GetStrips()->InsertNextCell(4, quad);
  for (vtkPolyData* surface : {with_quad.Get(), with_strip.Get()}) {
    TempDir dir;
    const Encoded encoded = Encode(surface, dir);
    EXPECT_EQ(encoded.result, kNotCovered);
    EXPECT_TRUE(encoded.bytes.empty());
  }
}

// Sorted because a directory iterator gives no fixed order.
std::vector<std::string> Names_In(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The triangles in the file written, as its header counts them; 0 when the
// writer wrote none.
int64_t Write_Model(vtkPolyData* surface, const TempDir& dir) {
  std::string error;
  if (!Write_Stl_File(surface, dir / "model.stl", &error)) return 0;
  const std::string bytes = Read_File(dir / "model.stl");
  // Too short for the 80-byte header and the count; -1 matches neither a real count nor the 0 of a
  // refused write.
  if (bytes.size() < 84) return -1;
  uint32_t count = 0;
  std::memcpy(&count, bytes.data() + 80, sizeof count);
  return count;
}

// Both models go to the same path. The second surface is the smaller one, so any tail left from
// the first would show in the byte comparison.
TEST(WriteStl, ReplacesAnOldModelWholeAndLeavesNothingElse) {
  TempDir dir, stock;
  const auto first = Iso_Surface_Of(Blob(), 400);
  const auto second = Iso_Surface_Of(Blob(), 700);
  // With equal counts, the count check could not tell a stale first model from the second.
  ASSERT_NE(first->GetNumberOfPolys(), second->GetNumberOfPolys());

  EXPECT_EQ(Write_Model(first, dir), first->GetNumberOfPolys());
  EXPECT_TRUE(Read_File(dir / "model.stl") == Stock_Bytes(first, stock));
  EXPECT_EQ(Write_Model(second, dir), second->GetNumberOfPolys());
  EXPECT_TRUE(Read_File(dir / "model.stl") == Stock_Bytes(second, stock));
  // A temporary file left behind would appear here.
  EXPECT_EQ(Names_In(dir.path()), std::vector<std::string>{"model.stl"});
}

// The encoder declines a quad, yet the caller must still get a complete model, the same as VTK's
// own.
TEST(WriteStl, SurfaceTheEncoderLeavesIsWrittenByTheStockWriter) {
  TempDir dir, stock;
  vtkNew<vtkPoints> points;
  for (int p = 0; p < 6; ++p) points->InsertNextPoint(p % 3, p / 3, p * 0.5);
  const vtkIdType quad[4] = {0, 1, 4, 3};
  vtkNew<vtkPolyData> surface;
  surface->SetPoints(points);
  surface->SetPolys(vtkNew<vtkCellArray>());
  surface->GetPolys()->InsertNextCell(4, quad);
  EXPECT_EQ(Write_Model(surface, dir), 2);  // the quad as two triangles
  EXPECT_TRUE(Read_File(dir / "model.stl") == Stock_Bytes(surface, stock));
}

// In both halves the write must fail and leave the folder as it was: first with a directory
// holding the model's name, then with no triangles to write.
TEST(WriteStl, NothingReplacesAFolderInTheWayOrAnEmptySurface) {
  TempDir dir;
  fs::create_directory(dir / "model.stl");
  // The stream is a temporary, so it is closed and the text is on file before the writer runs.
  std::ofstream(dir / "model.stl/inside") << "kept";
  EXPECT_EQ(Write_Model(Iso_Surface_Of(Blob(), 400), dir), 0);
  EXPECT_EQ(Read_File(dir / "model.stl/inside"), "kept");
  EXPECT_EQ(Names_In(dir.path()), std::vector<std::string>{"model.stl"});

  TempDir empty_dir;
  // The blob's values stay below 1004, so level 5000 gives no surface.
  EXPECT_EQ(Write_Model(Iso_Surface_Of(Blob(), 5000), empty_dir), 0);
  EXPECT_TRUE(Names_In(empty_dir.path()).empty());
}

}  // namespace
}  // namespace orvex
