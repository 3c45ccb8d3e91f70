// Segmentations in: a label map's structures as one closed, named, coloured
// model each, where their voxels lie in the CT series they were made from;
// outputs read back with independent readers.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include <Model/COM/NMR_DLLInterfaces.h>
#include <gdcmImageReader.h>
#include <gdcmReader.h>
#include <nifti2_io.h>
#include <nlohmann/json.hpp>
#include <vtkPolyData.h>
#include <vtkSTLReader.h>
#include <vtkSmartPointer.h>

#include "mesh/distance.h"
#include "mesh/measure.h"
#include "mesh/poly_data.h"
#include "orvex/convert.h"
#include "phantom_folder.h"
#include "support.h"

namespace orvex::test {
namespace {

// The paths come from a build-time definition. Tests that need these files check for them and skip
// when they are missing, so a machine without the data still runs the rest.
const std::string kData = ORVEX_SHARED_DATA;
const std::string kLabels = kData + "/ct-abdomen-j2k-20-labels.nii.gz";
const std::string kCt = kData + "/ct-abdomen-j2k-20";

// An object whose base material cannot be read keeps the colour 0, 0, 0, so comparing it with the
// expected colour fails unless black was expected.
struct Object {
  std::string name;
  std::array<uint8_t, 3> color{};
  Mesh mesh;
};

// The mesh objects of a 3MF file, with their names and base-material colours.
std::vector<Object> Read_Objects(const std::string& path) {
  using namespace NMR;
  // A model that cannot be created or a file that cannot be read gives an empty vector, not an
  // error. Callers therefore assert the object count before they index the result.
  std::vector<Object> out;
  PLib3MFModel* model = nullptr;
  PLib3MFModelReader* reader = nullptr;
  if (lib3mf_createmodel(&model) != LIB3MF_OK) return out;
  if (lib3mf_model_queryreader(model, "3mf", &reader) == LIB3MF_OK &&
      lib3mf_reader_readfromfileutf8(reader, path.c_str()) == LIB3MF_OK) {
    PLib3MFModelResourceIterator* meshes = nullptr;
    lib3mf_model_getmeshobjects(model, &meshes);
    // The iterator starts before the first mesh object, so it has to be moved once before
    // getcurrent. The loop ends when the move fails or `more` comes back false.
    for (BOOL more = false;
         lib3mf_resourceiterator_movenext(meshes, &more) == LIB3MF_OK && more;) {
      PLib3MFModelResource* mesh = nullptr;
      lib3mf_resourceiterator_getcurrent(meshes, &mesh);
      Object o;
      // Zero-filled, so a name call that writes nothing leaves an empty name rather than stray
      // bytes.
      char name[256] = {0};
      ULONG needed = 0;
      lib3mf_object_getnameutf8(mesh, name, sizeof name, &needed);
      o.name = name;
      // The handler can exist although the object has no base material. That is why it is released
      // after the block on its own null check and not inside the branch that reads the colour.
      PLib3MFDefaultPropertyHandler* look = nullptr;
      DWORD group = 0, index = 0;
      if (lib3mf_object_createdefaultpropertyhandler(mesh, &look) == LIB3MF_OK &&
          lib3mf_defaultpropertyhandler_getbasematerial(look, &group, &index) == LIB3MF_OK) {
        PLib3MFModelBaseMaterial* materials = nullptr;
        BYTE a = 0;
        if (lib3mf_model_getbasematerialbyid(model, group, &materials) == LIB3MF_OK) {
          // The handler gave a material group and an index within it; both are needed to find the
          // colour. The alpha value has no place in Object and is dropped.
          lib3mf_basematerial_getdisplaycolor(materials, index, &o.color[0], &o.color[1],
                                              &o.color[2], &a);
          lib3mf_release(materials);
        }
      }
      if (look != nullptr) lib3mf_release(look);
      // The counts come first because the two vectors must have their full size before the library
      // writes into them.
      DWORD vertices = 0, triangles = 0;
      lib3mf_meshobject_getvertexcount(mesh, &vertices);
      lib3mf_meshobject_gettrianglecount(mesh, &triangles);
      std::vector<MODELMESHVERTEX> v(vertices);
      std::vector<MODELMESHTRIANGLE> t(triangles);
      lib3mf_meshobject_getvertices(mesh, v.data(), vertices, nullptr);
      lib3mf_meshobject_gettriangleindices(mesh, t.data(), triangles, nullptr);
      // Mesh keeps flat arrays: vertex i fills points[3i] to points[3i + 2], and triangle t fills
      // triangles[3t] to triangles[3t + 2]. Appending in file order keeps the indices valid
      // without renumbering.
      for (const auto& p : v) o.mesh.points.insert(o.mesh.points.end(), p.m_fPosition, p.m_fPosition + 3);
      for (const auto& c : t) {
        for (int k = 0; k < 3; ++k) o.mesh.triangles.push_back(int32_t(c.m_nIndices[k]));
      }
      out.push_back(std::move(o));
      // The coordinates and indices have been copied out by now, so the handle can go before the
      // next object is fetched.
      lib3mf_release(mesh);
    }
    lib3mf_release(meshes);
  }
  if (reader != nullptr) lib3mf_release(reader);
  lib3mf_release(model);
  return out;
}

// The volume centroid of a closed mesh (divergence theorem), moved by -shift.
std::array<double, 3> Centroid(const Mesh& mesh, const double* shift) {
  // Each triangle spans a signed tetrahedron with the origin, and the parts outside the mesh
  // cancel when it is closed. `volume` gathers six times the volume; the factor cancels in the
  // final division, as does the sign if all triangles wind the other way. A mesh of zero volume
  // has no centroid here, since the division is by zero.
  double volume = 0, c[3] = {0, 0, 0};
  for (size_t t = 0; t < mesh.Triangle_Count(); ++t) {
    double p[3][3];
    for (int k = 0; k < 3; ++k) {
      for (int a = 0; a < 3; ++a) p[k][a] = mesh.points[3 * size_t(mesh.triangles[3 * t + k]) + a] - shift[a];
    }
    const double six = p[0][0] * (p[1][1] * p[2][2] - p[1][2] * p[2][1]) -
                       p[0][1] * (p[1][0] * p[2][2] - p[1][2] * p[2][0]) +
                       p[0][2] * (p[1][0] * p[2][1] - p[1][1] * p[2][0]);
    volume += six;
    // A tetrahedron's centroid is a quarter of the sum of its four corners, and the fourth corner
    // is the origin. For corners (1,0,0), (0,1,0) and (0,0,1), six is 1 and each sum grows by 1/4,
    // so that tetrahedron alone gives (0.25, 0.25, 0.25).
    for (int a = 0; a < 3; ++a) c[a] += six * (p[0][a] + p[1][a] + p[2][a]) / 4;
  }
  return {c[0] / volume, c[1] / volume, c[2] / volume};
}

// The CT series' own geometry and voxels (HU), slices from the feet up.
struct Ct {
  std::vector<std::array<double, 3>> position;  // of each slice's first pixel
  // The first three numbers are the direction in which the column index grows, the last three the
  // direction in which the row index grows.
  std::array<double, 6> orientation{};
  double spacing[2] = {0, 0};  // between rows, between columns
  int rows = 0, columns = 0;
  // Parallel to `position` when the voxels were read, each slice stored row by row. Left empty by
  // Read_Ct(false), in which case Sample returns -2000 for every point.
  std::vector<std::vector<float>> hu;

  std::array<double, 3> At(double column, double row, int slice) const {
    std::array<double, 3> p{};
    for (int a = 0; a < 3; ++a) {
      // A column step moves by the distance between columns, a row step by the distance between
      // rows. With orientation (1,0,0,0,1,0), both spacings 0.8 and a slice at (-200, -150, z),
      // column 10 and row 20 give (-192, -134, z).
      p[a] = position[size_t(slice)][a] + column * spacing[1] * orientation[a] +
             row * spacing[0] * orientation[3 + a];
    }
    return p;
  }
  // Nearest-voxel HU at a patient point (axial series), or -2000 outside.
  float Sample(const std::array<double, 3>& p) const {
    // Inverts At for the orientation (1,0,0,0,1,0); the stored orientation is not consulted.
    // Rounding makes a point up to half a voxel before the first centre count as index 0.
    const int c = int(std::lround((p[0] - position[0][0]) / spacing[1]));
    const int r = int(std::lround((p[1] - position[0][1]) / spacing[0]));
    // The distance between the first two slices stands for all of them, so the series needs at
    // least two slices and even spacing.
    const double step = position[1][2] - position[0][2];
    const int s = int(std::lround((p[2] - position[0][2]) / step));
    // -2000 lies well below air at about -1000 HU, so a caller can tell a point outside the volume
    // from a measured value.
    if (c < 0 || r < 0 || s < 0 || c >= columns || r >= rows || s >= int(hu.size())) return -2000;
    return hu[size_t(s)][size_t(r) * columns + c];
  }
};

Ct Read_Ct(bool voxels) {
  Ct ct;
  // The directory gives its entries in no set order, so a first pass collects each slice's z and
  // path. Sorting the pairs puts the slices from low z to high z, and the second pass reads them
  // in that order.
  std::vector<std::pair<double, std::string>> files;
  for (const auto& entry : std::filesystem::directory_iterator(kCt)) {
    gdcm::ImageReader reader;
    reader.SetFileName(entry.path().c_str());
    // A file that GDCM cannot read as an image is passed over; the test that relies on the slice
    // count asserts it.
    if (!reader.Read()) continue;
    const gdcm::Image& image = reader.GetImage();
    files.push_back({image.GetOrigin()[2], entry.path()});
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    gdcm::ImageReader reader;
    reader.SetFileName(f.second.c_str());
    reader.Read();
    const gdcm::Image& image = reader.GetImage();
    ct.position.push_back({image.GetOrigin()[0], image.GetOrigin()[1], image.GetOrigin()[2]});
    for (int a = 0; a < 6; ++a) ct.orientation[a] = image.GetDirectionCosines()[a];
    // GDCM gives the spacing along x first, which is the distance between columns, while `spacing`
    // holds the distance between rows first. Hence the crossed indices.
    ct.spacing[1] = image.GetSpacing()[0];
    ct.spacing[0] = image.GetSpacing()[1];
    ct.columns = int(image.GetDimension(0));
    ct.rows = int(image.GetDimension(1));
    // The geometry is complete at this point, so a caller that does not sample HU is spared the
    // pixel data.
    if (!voxels) continue;
    std::vector<char> buffer(image.GetBufferLength());
    image.GetBuffer(buffer.data());
    // Reads the buffer as signed 16-bit samples, one per pixel. They are stored values, which
    // become HU through the slope and intercept below.
    const auto* stored = reinterpret_cast<const int16_t*>(buffer.data());
    std::vector<float> hu(size_t(ct.rows) * ct.columns);
    for (size_t i = 0; i < hu.size(); ++i) {
      hu[i] = float(stored[i] * image.GetSlope() + image.GetIntercept());
    }
    ct.hu.push_back(std::move(hu));
  }
  return ct;
}

orvex_status Convert(const std::string& input, const std::string& output, double smooth,
                     orvex_report* report, const char* structures = nullptr) {
  // The defaults are filled in first and then overwritten; the other way round they would erase
  // the two settings. Null `structures` leaves the choice open, and the label map's structures are
  // then all converted. The caller frees the report.
  orvex_convert_options options;
  orvex_convert_options_init(&options);
  options.smooth = smooth;
  options.structures = structures;
  orvex_report_init(report);
  return orvex_convert(input.c_str(), output.c_str(), &options, report);
}

TEST(Structures, RealLabelMapLiesWhereItsVoxelsLieInTheCt) {
  if (!std::ifstream(kLabels) || !std::filesystem::is_directory(kCt)) {
    GTEST_SKIP() << "no " << kLabels << " or " << kCt;
  }
  // The label voxels' centroids in the CT's own geometry: the map lines up
  // voxel for voxel with the series, its rows running the other way.
  const Ct ct = Read_Ct(false);
  // The loop below asks for slices 0 to 19, so a shorter series has to stop the test here.
  ASSERT_EQ(ct.position.size(), 20u);
  // The second argument has the voxels loaded along with the header.
  nifti_image* map = nifti_image_read(kLabels.c_str(), 1);
  ASSERT_NE(map, nullptr);
  // A label met for the first time starts from four zeros, because the map value-initialises a new
  // entry.
  std::map<int, std::array<double, 4>> sums;  // value: x, y, z, count
  const auto* labels = static_cast<const uint8_t*>(map->data);
  for (int k = 0; k < 20; ++k) {
    for (int j = 0; j < 512; ++j) {
      for (int i = 0; i < 512; ++i) {
        const int value = labels[size_t(i) + 512 * (size_t(j) + 512 * size_t(k))];
        if (value == 0) continue;
        // Row j of the map is row 511 - j of the CT: j = 0 is the CT's last row and j = 511 its
        // first. Columns and slices run the same way in both.
        const std::array<double, 3> p = ct.At(i, 511 - j, k);
        auto& s = sums[value];
        for (int a = 0; a < 3; ++a) s[a] += p[a];
        s[3] += 1;
      }
    }
  }
  nifti_image_free(map);
  // Half a voxel along x, y and z, the tolerance for the centroids. x runs along the columns, so
  // it takes the spacing between columns.
  const double half[3] = {ct.spacing[1] / 2, ct.spacing[0] / 2,
                          (ct.position[1][2] - ct.position[0][2]) / 2};

  TempDir dir;
  for (const double smooth : {0.0}) {
    orvex_report report;
    ASSERT_EQ(Convert(kLabels, dir / "organs.3mf", smooth, &report), ORVEX_OK) << report.message;
    ASSERT_EQ(orvex_structure_count(report.structures), 31u);
    const std::vector<Object> objects = Read_Objects(dir / "organs.3mf");
    ASSERT_EQ(objects.size(), 31u);
    for (size_t i = 0; i < objects.size(); ++i) {
      // The report and the 3MF file list the structures in the same order, so one index serves
      // both.
      const orvex_structure& s = *orvex_structure_at(report.structures, i);
      const Object& o = objects[i];
      SCOPED_TRACE(o.name + " smooth " + std::to_string(smooth));
      EXPECT_EQ(o.name, s.name);
      EXPECT_EQ(o.color, (std::array<uint8_t, 3>{s.color[0], s.color[1], s.color[2]}));
      const Mesh_Measures m = Measure(o.mesh);
      EXPECT_EQ(m.reason, "");
      EXPECT_EQ(m.triangles, s.triangles);
      const auto& sum = sums[int(s.value)];
      // The report's count must equal the count made here exactly; with any other label under this
      // value the centroid comparison would mean nothing.
      ASSERT_EQ(sum[3], double(s.voxels));
      // Before smoothing the volume is the voxels'; smoothing keeps it.
      const double slack = s.voxels >= 10000 ? 0.02 : 0.05;
      // A structure of 4000 voxels of 2 mm³ measures 8000 mm³ and may be off by 5%, 400 mm³. One
      // of 10000 such voxels measures 20000 mm³ and may be off by 2%, again 400 mm³.
      EXPECT_NEAR(m.volume_mm3, s.voxel_volume_mm3, slack * s.voxel_volume_mm3);
      // The written mesh has been moved by the reported translation. Taking it off brings the
      // centroid back to patient coordinates, where the voxel sums were made.
      const std::array<double, 3> c = Centroid(o.mesh, report.translation_mm);
      for (int a = 0; a < 3; ++a) EXPECT_NEAR(c[a], sum[a] / sum[3], half[a]) << "axis " << a;
    }
    orvex_report_free(&report);
    // Freeing also clears the pointer, so a report that has been freed does not keep a dangling
    // list.
    EXPECT_EQ(report.structures, nullptr);
  }
  // The names and colours are the file's label table's.
  orvex_report report;
  // A selection may mix names and label values; the 5 here is the structure named liver.
  ASSERT_EQ(Convert(kLabels, dir / "two.3mf", 0, &report, "spleen,5"), ORVEX_OK);
  const std::vector<Object> two = Read_Objects(dir / "two.3mf");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].name, "spleen");
  EXPECT_EQ(two[0].color, (std::array<uint8_t, 3>{0, 255, 0}));
  EXPECT_EQ(two[1].name, "liver");
  EXPECT_EQ(two[1].color, (std::array<uint8_t, 3>{0, 255, 255}));
  orvex_report_free(&report);
}

TEST(Structures, VertebraModelLiesOnTheCtsBoneSurface) {
  if (!std::ifstream(kLabels) || !std::filesystem::is_directory(kCt)) {
    GTEST_SKIP() << "no " << kLabels << " or " << kCt;
  }
  const Ct ct = Read_Ct(true);
  TempDir dir;
  orvex_report report;
  ASSERT_EQ(Convert(kLabels, dir / "t12.3mf", 0.5, &report, "vertebrae_T12"), ORVEX_OK)
      << report.message;
  const std::vector<Object> objects = Read_Objects(dir / "t12.3mf");
  ASSERT_EQ(objects.size(), 1u);
  const Mesh& mesh = objects[0].mesh;
  // Along each vertex's normal: bone just inside, softer tissue outside.
  std::vector<double> normal(mesh.points.size(), 0);
  // Each cross product is twice its triangle's area long, so adding it unscaled to the three
  // corners weighs large triangles more. It points outward when the corners run counterclockwise
  // seen from outside: u = (1,0,0) and v = (0,1,0) give (0,0,1).
  for (size_t t = 0; t < mesh.Triangle_Count(); ++t) {
    const int32_t* c = &mesh.triangles[3 * t];
    double u[3], v[3];
    for (int a = 0; a < 3; ++a) {
      u[a] = mesh.points[3 * size_t(c[1]) + a] - mesh.points[3 * size_t(c[0]) + a];
      v[a] = mesh.points[3 * size_t(c[2]) + a] - mesh.points[3 * size_t(c[0]) + a];
    }
    const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    for (int k = 0; k < 3; ++k) {
      for (int a = 0; a < 3; ++a) normal[3 * size_t(c[k]) + a] += n[a];
    }
  }
  double inside = 0, outside = 0;
  int count = 0;
  for (size_t v = 0; v < mesh.Vertex_Count(); ++v) {
    const double* n = &normal[3 * v];
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    std::array<double, 3> in{}, out{};
    for (int a = 0; a < 3; ++a) {
      // The normals are unaffected by the translation, but the point must return to patient
      // coordinates before the CT is sampled 1.5 mm to either side of it.
      const double p = mesh.points[3 * v + a] - report.translation_mm[a];
      in[a] = p - 1.5 * n[a] / length;
      out[a] = p + 1.5 * n[a] / length;
    }
    const float hu_in = ct.Sample(in), hu_out = ct.Sample(out);
    // If either probe leaves the CT, the vertex is dropped from both sums, so the two means cover
    // the same vertices.
    if (hu_in < -1500 || hu_out < -1500) continue;
    inside += hu_in;
    outside += hu_out;
    ++count;
  }
  // Guards the divisions below and makes sure the means rest on a good part of the surface.
  ASSERT_GT(count, 1000);
  inside /= count;
  outside /= count;
  // The means are tested, not single vertices, since noise and neighbouring bone can upset any one
  // probe.
  EXPECT_GT(inside, 200) << "mean HU just inside the model";
  EXPECT_GT(inside - outside, 100) << "inside " << inside << ", outside " << outside;
  orvex_report_free(&report);
}

// Smoothed, every model stays closed, keeps its volume and moves at most
// half a voxel along each axis (thin vessels shorten a little at their free
// ends: the portal and splenic vein's centroid moves by 1.2 mm), and a
// slicer takes every one as it is.
TEST(Structures, SmoothedRealModelsNeedNoRepair) {
  if (!std::ifstream(kLabels)) GTEST_SKIP() << "no " << kLabels;
  TempDir dir;
  orvex_report report;
  ASSERT_EQ(Convert(kLabels, dir / "organs.3mf", 0.5, &report), ORVEX_OK) << report.message;
  EXPECT_TRUE(report.closed);
  for (size_t i = 0; i < orvex_structure_count(report.structures); ++i) {
    const orvex_structure& s = *orvex_structure_at(report.structures, i);
    EXPECT_TRUE(s.closed) << s.name;
    EXPECT_NEAR(s.volume_mm3, s.voxel_volume_mm3, 0.01 * s.voxel_volume_mm3) << s.name;
    EXPECT_LT(s.max_error_mm, 1.5) << s.name;  // half a voxel along each axis at most
  }
  orvex_report_free(&report);
  // Asking for the help text tells whether the slicer can be run. The geometric checks and the
  // freeing of the report come before it, because a skip leaves the test at once.
  if (std::system("prusa-slicer --help >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "prusa-slicer is not installed";
  }
  const std::string command = "prusa-slicer --info " + (dir / "organs.3mf") + " 2>/dev/null >" +
                              (dir / "info");
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string info = Read_File(dir / "info");
  size_t manifold = 0;
  // Searching on from one character past the last hit counts each occurrence once. There should be
  // one such line for each of the 31 structures.
  for (size_t at = info.find("manifold = yes"); at != std::string::npos;
       at = info.find("manifold = yes", at + 1)) {
    ++manifold;
  }
  EXPECT_EQ(manifold, 31u) << info;
  EXPECT_EQ(info.find("manifold = no"), std::string::npos);
}

struct Outcome {
  // The tool's exit code, or -1 if it did not exit by itself, for example when a signal ended it.
  int status;
  std::string out, err;
};

Outcome Run_Tool(const TempDir& dir, const std::string& arguments) {
  // The command goes through the shell, so spaces separate arguments. Each run overwrites the same
  // two output files; their text is copied into the Outcome before the next run.
  const std::string command = std::string(ORVEX_TOOL) + " " + arguments + " >" +
                              (dir / "stdout") + " 2>" + (dir / "stderr");
  const int raw = std::system(command.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Read_File(dir / "stdout"),
          Read_File(dir / "stderr")};
}

// A small label map written with libnifti: two blocks that share a face,
// a hollow cube, and a slab running off the volume, in a mirrored frame.
std::string Write_Label_Map(const TempDir& dir) {
  // The first number is how many dimensions are in use, followed by the sizes along x, y and z;
  // unused dimensions are 1.
  const int64_t dims[8] = {3, 20, 16, 12, 1, 1, 1, 1};
  nifti_image* image = nifti_make_new_nim(dims, NIFTI_TYPE_UINT8, 1);
  auto* v = static_cast<uint8_t*>(image->data);
  for (int z = 0; z < 12; ++z) {
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 20; ++x) {
        uint8_t label = 0;
        // 4 x 6 x 6 = 144 voxels. The next block, 3 x 4 x 4 = 48 voxels, starts at x = 6, directly
        // against this one's last layer at x = 5.
        if (x >= 2 && x < 6 && y >= 2 && y < 8 && z >= 2 && z < 8) label = 1;
        if (x >= 6 && x < 9 && y >= 3 && y < 7 && z >= 3 && z < 7) label = 2;
        // A cube of 7 voxels a side around a cavity of 3, which leaves walls two voxels thick and
        // 343 - 27 = 316 labelled voxels. The cavity stays background.
        const bool cube = x >= 11 && x < 18 && y >= 4 && y < 11 && z >= 2 && z < 9;
        const bool cavity = x >= 13 && x < 16 && y >= 6 && y < 9 && z >= 4 && z < 7;
        if (cube && !cavity) label = 4;
        if (y >= 13 && z >= 9) label = 9;  // off the faces y = 15 and z = 11
        v[size_t(x) + 20 * (size_t(y) + 16 * size_t(z))] = label;
      }
    }
  }
  image->sform_code = 1;
  // The negative x step mirrors the frame: voxel x = 10 lies at 20 - 8 = 12 mm. A reader that
  // ignored the mirroring would turn the surfaces inside out. The steps make a voxel 0.8 x 0.7 x
  // 1.5 = 0.84 mm³. The nonzero sform_code above is what marks this matrix as valid.
  const double m[3][4] = {{-0.8, 0, 0, 20}, {0, 0.7, 0, -10}, {0, 0, 1.5, 30}};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) image->sto_xyz.m[r][c] = m[r][c];
  }
  image->sto_xyz.m[3][3] = 1;
  const std::string path = dir / "map.nii.gz";
  nifti_set_filenames(image, path.c_str(), 0, 1);
  nifti_image_write(image);
  nifti_image_free(image);
  return path;
}

TEST(Structures, SplitFilesReadBackClosedWithTheirColours) {
  TempDir dir;
  const std::string map = Write_Label_Map(dir);
  std::ofstream(dir / "table.txt") << "1 left block 200 10 10\n2 right_block 10 200 10\n"
                                      "4 hollow 10 10 200\n";
  // The table has no line for label 9, which therefore takes the name label-9. The space in "left
  // block" becomes a hyphen in the file name, while the underscore in right_block is kept.
  Outcome o = Run_Tool(dir, "convert " + map + " " + (dir / "stl") + " --split --smooth 0.5 "
                            "--label-table " + (dir / "table.txt") + " --report -");
  ASSERT_EQ(o.status, 0) << o.err;
  const auto report = nlohmann::json::parse(o.out);
  ASSERT_EQ(report["structures"].size(), 4u);
  const char* names[] = {"left-block", "right_block", "hollow", "label-9"};
  for (int i = 0; i < 4; ++i) {
    const auto& s = report["structures"][i];
    const std::string file = dir / ("stl/" + std::string(names[i]) + ".stl");
    EXPECT_EQ(s["file"], file);
    vtkNew<vtkSTLReader> reader;
    reader->SetFileName(file.c_str());
    reader->Update();
    // STL stores three separate corners for each triangle. Without welding equal points no two
    // triangles would share an edge, and the mesh could not be found closed.
    const Mesh mesh = Mesh_From_Poly_Data(reader->GetOutput(), /*weld=*/true);
    const Mesh_Measures m = Measure(mesh);
    EXPECT_EQ(m.reason, "") << file;
    EXPECT_EQ(m.triangles, s["triangles"].get<int64_t>());
    EXPECT_NEAR(m.volume_mm3, s["voxel_volume_mm3"].get<double>(),
                0.05 * s["voxel_volume_mm3"].get<double>());
  }
  EXPECT_EQ(report["structures"][2]["components"], 1);  // hollow, one solid
  EXPECT_EQ(report["structures"][0]["color"], nlohmann::json::parse("[200, 10, 10]"));
  // OBJ carries its colour in an MTL file beside it.
  o = Run_Tool(dir, "convert " + map + " " + (dir / "obj") + " --split --format obj "
                    "--structures 2 --label-table " + (dir / "table.txt"));
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string obj = Read_File(dir / "obj/right_block.obj");
  // Position 0 means that both material lines stand at the very start of the file, ahead of the
  // geometry they colour.
  EXPECT_EQ(obj.find("mtllib right_block.mtl\nusemtl right_block\n"), 0u) << obj.substr(0, 80);
  // MTL colours run from 0 to 1: 10 / 255 = 0.039216 and 200 / 255 = 0.784314.
  EXPECT_NE(Read_File(dir / "obj/right_block.mtl").find("Kd 0.039216 0.784314 0.039216"),
            std::string::npos);
  // The map also holds the hollow cube, but just structure 2 was asked for.
  EXPECT_FALSE(std::filesystem::exists(dir / "obj/hollow.obj"));
}

// Decimated sheet by sheet, every structure stays closed and keeps about
// its volume (a block of 48 voxels pressed against a larger one loses most,
// 18%), and the error is measured.
TEST(Structures, DecimationKeepsEveryStructureClosed) {
  TempDir dir;
  const std::string map = Write_Label_Map(dir);
  const Outcome o = Run_Tool(dir, "convert " + map + " " + (dir / "d.3mf") +
                                      " --smooth 0.5 --decimate 0.3 --report -");
  ASSERT_EQ(o.status, 0) << o.err;
  const auto report = nlohmann::json::parse(o.out);
  EXPECT_LT(report["triangles"].get<int64_t>(), report["triangles_before"].get<int64_t>() / 2);
  EXPECT_GT(report["max_error_mm"].get<double>(), 0);
  const std::vector<Object> objects = Read_Objects(dir / "d.3mf");
  ASSERT_EQ(objects.size(), 4u);
  for (size_t i = 0; i < objects.size(); ++i) {
    const Mesh_Measures m = Measure(objects[i].mesh);
    EXPECT_EQ(m.reason, "") << objects[i].name;
    const double voxels = report["structures"][i]["voxel_volume_mm3"].get<double>();
    // For the block of 48 voxels, 40.32 mm³, this allows 10.08 mm³; a loss of 18% is about 7.3
    // mm³.
    EXPECT_NEAR(m.volume_mm3, voxels, 0.25 * voxels) << objects[i].name;
  }
}

TEST(Structures, WrongRequestsAreRefusedWithOneLine) {
  TempDir dir;
  const std::string map = Write_Label_Map(dir);
  std::filesystem::create_directory(dir / "series");
  Write_Series(Small_Series(), dir / "series");
  // `says` is a part of the message that must appear on stderr. Exit status 2 goes with requests
  // that do not fit their input, 1 with an input that is no segmentation file.
  struct Case {
    std::string arguments;
    int status;
    std::string says;
  } cases[] = {
      {"convert " + map + " " + (dir / "all.stl"), 2,
       "4 structures were chosen: write a .3mf file"},
      {"convert " + map + " " + (dir / "x.3mf") + " --structures 1,kidney", 2,
       "no structure 'kidney' in " + map + "; it holds 1 label-1, 2 label-2, 4 label-4, 9 label-9"},
      {"convert " + map + " " + (dir / "x.3mf") + " --iso 300", 2, "is a label map (4 structures)"},
      {"convert " + map + " " + (dir / "x.3mf") + " --hollow 2", 2,
       "is a label map: filling cavities, hollowing and drain holes work on CT intensities"},
      {"convert " + (dir / "series") + " " + (dir / "x") + " --split", 2, "is not one"},
      {"structures " + (dir / "series"), 1, "is not a segmentation file Orvex reads"},
  };
  for (const Case& c : cases) {
    const Outcome o = Run_Tool(dir, c.arguments);
    EXPECT_EQ(o.status, c.status) << c.arguments << "\n" << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    // One newline means one line of message, with no usage text or library warnings around it.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  }
  // A refused request must leave no output behind, not even an empty file.
  EXPECT_FALSE(std::filesystem::exists(dir / "all.stl"));
  EXPECT_FALSE(std::filesystem::exists(dir / "x.3mf"));
  // The listing: value, name, colour, voxels and volume.
  const Outcome o = Run_Tool(dir, "structures " + map + " --json");
  ASSERT_EQ(o.status, 0) << o.err;
  const auto list = nlohmann::json::parse(o.out);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[1]["value"], 2);
  EXPECT_EQ(list[1]["voxels"], 3 * 4 * 4);
  // NIfTI-1 holds its frame in single precision.
  EXPECT_NEAR(list[1]["voxel_volume_mm3"].get<double>(), 48 * 0.8 * 0.7 * 1.5, 1e-5);
}

// A NIfTI volume of the phantom's own voxels, in the series' frame, gives
// the model the series gives.
TEST(Structures, NiftiVolumeGivesTheSeriesModel) {
  TempDir dir;
  phantom::Options options = Small_Series("slice", 10, 32);
  Write_Series(options, dir / "series");
  const int64_t dims[8] = {3, 32, 32, 10, 1, 1, 1, 1};
  nifti_image* image = nifti_make_new_nim(dims, NIFTI_TYPE_INT16, 1);
  auto* hu = static_cast<int16_t*>(image->data);
  for (int k = 0; k < 10; ++k) {
    gdcm::ImageReader reader;
    const std::string file = dir / ("series/" + phantom::File_Name(options, k));
    reader.SetFileName(file.c_str());
    ASSERT_TRUE(reader.Read());
    std::vector<char> buffer(reader.GetImage().GetBufferLength());
    reader.GetImage().GetBuffer(buffer.data());
    // The phantom stores unsigned values 1024 above HU, so the offset comes off before they go
    // into the signed volume.
    const auto* stored = reinterpret_cast<const uint16_t*>(buffer.data());
    // Rows from the bottom up and slices from the top down, in the order the
    // series' grid is traced (marching cubes cuts ambiguous cubes by the
    // grid's order, so another order gives another, equally good, surface).
    for (int row = 0; row < 32; ++row) {
      for (int column = 0; column < 32; ++column) {
        // Both the slice and the row are reversed: k = 0, row = 0, column = 5 goes to 9 * 1024 +
        // 31 * 32 + 5 = 10213.
        hu[size_t(9 - k) * 32 * 32 + size_t(31 - row) * 32 + column] =
            int16_t(stored[row * 32 + column] - 1024);
      }
    }
  }
  // Column i, row 31 - j, slice 9 - k at Voxel_Position, in RAS.
  const phantom::Point o0 = phantom::Voxel_Position(options, 0, 31, 9);
  // These three points are one step along i, j and k from the volume's first voxel. Their
  // differences from it are the first three columns of the matrix, and the first voxel itself is
  // the last column.
  const phantom::Point ci = phantom::Voxel_Position(options, 1, 31, 9);
  const phantom::Point rj = phantom::Voxel_Position(options, 0, 30, 9);
  const phantom::Point sk = phantom::Voxel_Position(options, 0, 31, 8);
  image->sform_code = 1;
  for (int r = 0; r < 3; ++r) {
    // DICOM's x and y grow towards the patient's left and back, NIfTI's towards the right and
    // front. Both the steps and the origin change sign on those axes; z is the same in both.
    const double flip = r < 2 ? -1 : 1;
    image->sto_xyz.m[r][0] = flip * (ci[r] - o0[r]);
    image->sto_xyz.m[r][1] = flip * (rj[r] - o0[r]);
    image->sto_xyz.m[r][2] = flip * (sk[r] - o0[r]);
    image->sto_xyz.m[r][3] = flip * o0[r];
  }
  image->sto_xyz.m[3][3] = 1;
  const std::string volume = dir / "ct.nii";
  nifti_set_filenames(image, volume.c_str(), 0, 1);
  nifti_image_write(image);
  nifti_image_free(image);

  // A range of intensities and a single threshold are both tried, as each has to give the same
  // surface from either kind of input.
  for (const char* extract : {"--range 226..3071", "--iso 300"}) {
    Outcome a = Run_Tool(dir, "convert " + (dir / "series") + " " + (dir / "a.stl") + " " + extract + " --quiet");
    ASSERT_EQ(a.status, 0) << a.err;
    Outcome b = Run_Tool(dir, "convert " + volume + " " + (dir / "b.stl") + " " + extract + " --quiet");
    ASSERT_EQ(b.status, 0) << b.err;
    const auto read = [](const std::string& path) {
      vtkNew<vtkSTLReader> reader;
      reader->SetFileName(path.c_str());
      reader->Update();
      return Mesh_From_Poly_Data(reader->GetOutput(), true);
    };
    const Mesh ma = read(dir / "a.stl"), mb = read(dir / "b.stl");
    // Equal triangle counts show that both grids were cut the same way. The volume and distance
    // limits then leave room for rounding in the single-precision frame and coordinates.
    EXPECT_EQ(ma.Triangle_Count(), mb.Triangle_Count()) << extract;
    EXPECT_NEAR(Measure(ma).volume_mm3, Measure(mb).volume_mm3, 1e-4 * Measure(ma).volume_mm3);
    EXPECT_LT(Measure_Distance(ma, mb).max_mm, 1e-3) << extract;
  }
  // Labels given for intensities, or the reverse, are refused.
  const Outcome refused =
      Run_Tool(dir, "convert " + volume + " " + (dir / "c.3mf") + " --structures 1");
  // The volume holds intensities, so there is no label 1 to choose, and the request gets the
  // status of a wrong request.
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("holds CT intensities"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace orvex::test
